#include <new>

#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

// A system thread created suspended; its body runs once it is resumed.
class WindowsThread : public Thread {
  public:
    explicit WindowsThread(std::function<void()> body) : body_(std::move(body)) {}
    ~WindowsThread() override {
        WindowsThread::Join();
        ::CloseHandle(handle_);
    }
    WindowsThread(const WindowsThread&) = delete;
    WindowsThread& operator=(const WindowsThread&) = delete;

    bool Start() {
        handle_ = ::CreateThread(nullptr, 0, &WindowsThread::Run, this, CREATE_SUSPENDED, nullptr);
        return handle_ != nullptr;
    }

    void Resume() override {
        if (!resumed_) {
            resumed_ = true;
            ::ResumeThread(handle_);
        }
    }

    void Join() override {
        // A thread never resumed would never end, so joining it starts it first; the body
        // therefore runs even if the owner only destroys the object.
        Resume();
        ::WaitForSingleObject(handle_, INFINITE);
    }

  private:
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<WindowsThread*>(self)->body_();
        return 0;
    }

    std::function<void()> body_;
    HANDLE handle_ = nullptr;
    bool resumed_ = false;  // Resume and Join come from the owning thread only
};

}  // namespace

std::unique_ptr<Thread> WindowsThreadFactory::CreateSuspended(std::function<void()> body) {
    // Failed allocation of the object gives null here, like a failed thread creation.
    std::unique_ptr<WindowsThread> thread(new (std::nothrow) WindowsThread(std::move(body)));
    if (!thread || !thread->Start()) return nullptr;
    return thread;
}

}  // namespace qtc::platform
