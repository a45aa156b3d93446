#pragma once

#include <optional>
#include <string>

#include "platform/records.h"

namespace qtc::platform {

// Linux: $XDG_STATE_HOME/qtc3300-fwupdate/ (~/.local/state/... when unset or not absolute),
// private to the user, or /var/log/qtc3300-fwupdate/ for root.
class LinuxRecordFolder : public RecordFolder {
  public:
    struct Inputs {
        std::optional<std::string> xdg_state_home;
        std::optional<std::string> home;
        bool root = false;
        std::string system_folder = "/var/log/qtc3300-fwupdate";
    };
    // The process's own environment and user.
    LinuxRecordFolder();
    explicit LinuxRecordFolder(Inputs inputs) : inputs_(std::move(inputs)) {}
    std::optional<std::string> Prepare(std::string* why = nullptr) override;
    std::optional<std::string> Path() const override;

  private:
    Inputs inputs_;
};

}  // namespace qtc::platform
