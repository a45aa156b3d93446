#include "platform/linux/records_linux.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/file.h"

namespace qtc::platform {
namespace {

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> Home() {
    if (auto home = Variable("HOME"); home && !home->empty()) return home;
    // The reentrant call: the pages of --all find their folders on threads of their own.
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::int64_t UnixSecondsNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

LinuxRecordFolder::LinuxRecordFolder()
    : inputs_{Variable("XDG_STATE_HOME"), Home(), ::geteuid() == 0} {}

// Each folder ends in a slash, so a file name can be appended directly.
std::optional<std::string> LinuxRecordFolder::Path() const {
    // Root's records are the machine's, not those of whoever's environment it runs in.
    if (inputs_.root) return inputs_.system_folder + "/";
    // A relative XDG_STATE_HOME is to be ignored.
    if (inputs_.xdg_state_home && inputs_.xdg_state_home->starts_with('/'))
        return *inputs_.xdg_state_home + "/qtc3300-fwupdate/";
    if (!inputs_.home || !inputs_.home->starts_with('/')) return std::nullopt;
    return *inputs_.home + "/.local/state/qtc3300-fwupdate/";
}

std::optional<std::string> LinuxRecordFolder::Prepare(std::string* why) {
    auto folder = Path();
    if (!folder) {
        if (why) *why = "the home folder is not known (HOME is not set)";
        return std::nullopt;
    }
    if (!PrepareFolder(*folder, !inputs_.root, why)) return std::nullopt;
    return folder;
}

}  // namespace qtc::platform
