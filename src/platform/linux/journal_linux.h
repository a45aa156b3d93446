#pragma once

#include "platform/journal.h"

namespace qtc::platform {

// systemd's journal through sd_journal_sendv, with the program's name as SYSLOG_IDENTIFIER.
// Where no journal listens (no socket, a container), the entry is dropped.
class SystemdJournal : public Journal {
  public:
    void Send(std::string_view message, int priority,
              const std::vector<JournalField>& fields) override;
};

// The programs' journal. Defined only in qtc_platform_logind, which the programs that link
// libsystemd take; the others get one that keeps nothing.
Journal* LinkedSystemdJournal() __attribute__((weak));

}  // namespace qtc::platform
