#include "platform/thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qtc::platform {
namespace {

class StdThread : public Thread {
  public:
    explicit StdThread(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              {
                  std::unique_lock lock(mutex_);
                  resumed_cv_.wait(lock, [this] { return resumed_; });
              }
              body();
          }) {}

    ~StdThread() override { StdThread::Join(); }

    void Resume() override {
        std::lock_guard lock(mutex_);
        resumed_ = true;
        resumed_cv_.notify_all();
    }

    void Join() override {
        // Opens the gate first, or the join would wait forever.
        Resume();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable resumed_cv_;
    bool resumed_ = false;
    std::thread thread_;  // last: starts after the gate above exists
};

}  // namespace

std::unique_ptr<Thread> StdThreadFactory::CreateSuspended(std::function<void()> body) {
    try {
        return std::make_unique<StdThread>(std::move(body));
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace qtc::platform
