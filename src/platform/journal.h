#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qtc::platform {

// One field of a journal entry: its name (upper-case letters, digits and underscores) and
// its value.
struct JournalField {
    std::string name;
    std::string value;
};

// The machine's system journal, which a fleet's log collection already gathers.
class Journal {
  public:
    virtual ~Journal() = default;
    // Sends one entry: its MESSAGE, its priority as syslog counts it (3 an error, 4 a
    // warning, 5 a notice, 6 information) and its fields. Nothing, and no error, where the
    // machine keeps no journal: the record must never stand in the update's way.
    virtual void Send(std::string_view message, int priority,
                      const std::vector<JournalField>& fields) = 0;
};

// Keeps nothing: Windows, and the programs that do not link the systemd journal.
class NoJournal final : public Journal {
  public:
    void Send(std::string_view, int, const std::vector<JournalField>&) override {}
};

}  // namespace qtc::platform
