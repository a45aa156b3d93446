#include "platform/linux/journal_linux.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace qtc::platform {

void SystemdJournal::Send(std::string_view message, int priority,
                          const std::vector<JournalField>& fields) {
    std::vector<std::string> texts;
    texts.reserve(fields.size() + 3);
    texts.push_back("MESSAGE=" + std::string(message));
    texts.push_back("PRIORITY=" + std::to_string(priority));
    texts.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
    for (const auto& field : fields) texts.push_back(field.name + "=" + field.value);
    std::vector<iovec> parts;
    parts.reserve(texts.size());
    for (auto& text : texts) parts.push_back({text.data(), text.size()});
    // The pages of --all end on threads of their own; libsystemd opens its one socket on the
    // first send, so sends go one at a time. The answer is not looked at: without a
    // journal there is nobody to tell.
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    (void)sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

Journal* LinkedSystemdJournal() {
    static SystemdJournal journal;
    return &journal;
}

}  // namespace qtc::platform
