#pragma once

#include <functional>
#include <memory>

namespace qtc::platform {

// A thread that is created suspended: its body runs only after Resume.
class Thread {
  public:
    virtual ~Thread() = default;
    virtual void Resume() = 0;
    // Waits without a time limit for the body to end (resuming it first if needed).
    virtual void Join() = 0;
};

class ThreadFactory {
  public:
    virtual ~ThreadFactory() = default;
    // nullptr when no thread can be made.
    virtual std::unique_ptr<Thread> CreateSuspended(std::function<void()> body) = 0;
};

// Standard threads.
class StdThreadFactory : public ThreadFactory {
  public:
    std::unique_ptr<Thread> CreateSuspended(std::function<void()> body) override;
};

}  // namespace qtc::platform
