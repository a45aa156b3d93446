#include <string>

#include "platform/trace.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

class MutexHandle : public InstanceHandle {
  public:
    explicit MutexHandle(HANDLE mutex) : mutex_(mutex) {}
    ~MutexHandle() override {
        if (mutex_ != nullptr) ::CloseHandle(mutex_);
    }
    MutexHandle(const MutexHandle&) = delete;
    MutexHandle& operator=(const MutexHandle&) = delete;

  private:
    HANDLE mutex_;
};

}  // namespace

std::unique_ptr<InstanceHandle> WindowsInstanceGuard::Create(std::string_view name,
                                                             bool& already_existed) {
    already_existed = false;
    const std::string text(name);
    // Not owned: only its existence marks a running copy.
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, text.c_str());
    if (mutex == nullptr) {
        // Whoever keeps this copy from the name (an elevated copy's mutex, an object of
        // another kind under it) is taken for a running copy; the handle holds nothing.
        Trace("single-instance guard: CreateMutexA failed, error " +
              std::to_string(::GetLastError()));
        already_existed = true;
        return std::make_unique<MutexHandle>(nullptr);
    }
    already_existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    return std::make_unique<MutexHandle>(mutex);
}

}  // namespace qtc::platform
