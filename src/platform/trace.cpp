/*
 * Trims the line ends off a trace and hands it to the installed sink.
 */
#include "platform/trace.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/services.h"

namespace qtc::platform {

void StderrTrace::Write(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Text and newline go out in one write, so lines stay whole.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void Trace(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Current().trace->Write(line);
}

}  // namespace qtc::platform
