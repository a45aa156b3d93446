#include <string>

#include "platform/trace.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

class MutexHandles : public InstanceHandle {
  public:
    MutexHandles(HANDLE session, HANDLE machine) : session_(session), machine_(machine) {}
    ~MutexHandles() override {
        if (session_ != nullptr) ::CloseHandle(session_);
        if (machine_ != nullptr) ::CloseHandle(machine_);
    }
    MutexHandles(const MutexHandles&) = delete;
    MutexHandles& operator=(const MutexHandles&) = delete;

  private:
    HANDLE session_;
    HANDLE machine_;
};

struct Made {
    HANDLE mutex = nullptr;
    bool existed = false;
    DWORD error = 0;  // when no mutex could be made
};

// Not owned: only its existence marks a running copy.
Made MakeMutex(const std::string& name) {
    Made made;
    made.mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
    if (made.mutex == nullptr) {
        made.error = ::GetLastError();
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              "single-instance guard: CreateMutexA(" + name + ") failed, error " +
                  std::to_string(made.error));
    } else {
        made.existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    }
    return made;
}

}  // namespace

std::unique_ptr<InstanceHandle> WindowsInstanceGuard::Create(std::string_view name,
                                                             bool& already_existed) {
    const std::string text(name);
    const Made session = MakeMutex(text);
    const Made machine = MakeMutex("Global\\" + text);
    // Whoever keeps this copy from a name (an elevated copy's mutex, an object of another
    // kind under it) is taken for a running copy.
    std::string told;
    if (session.mutex == nullptr) {
        told = "its guard in this session cannot be made, error " + std::to_string(session.error);
    } else if (session.existed) {
        told = "in this session";
    } else if (machine.mutex == nullptr) {
        told = "the machine-wide guard cannot be made, error " + std::to_string(machine.error);
    } else if (machine.existed) {
        told = "in another session";
    }
    already_existed = !told.empty();
    {
        std::lock_guard lock(mutex_);
        if (already_existed) {
            told_.insert_or_assign(text, told);
        } else {
            told_.erase(text);
        }
    }
    return std::make_unique<MutexHandles>(session.mutex, machine.mutex);
}

std::optional<InstanceHolder> WindowsInstanceGuard::Holder(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto found = told_.find(name);
    if (found == told_.end()) return std::nullopt;
    return InstanceHolder{0, {}, found->second};
}

}  // namespace qtc::platform
