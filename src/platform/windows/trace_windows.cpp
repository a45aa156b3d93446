/*
 * Sends each trace line, newline added, to the debugger output, one at a time under a process-wide
 * lock.
 */
#include <mutex>
#include <string>

#include "platform/windows/windows_services.h"

namespace qtc::platform {

void DebuggerTrace::Write(std::string_view line) {
    static std::mutex mutex;
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(mutex);
    ::OutputDebugStringA(text.c_str());
}

}  // namespace qtc::platform
