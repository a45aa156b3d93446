#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/page_window.h"
#include "platform/hid.h"
#include "platform/time.h"

namespace qtc::app {

// The portable message loop of the page's thread: page messages, device notices and tasks
// posted from any thread, handled in the order posted; timers on the time seam, each
// tick synthesised when nothing is queued (ticks that fall due while a handler runs come
// once, afterwards); a quit request, from any thread, that ends the loop as soon as the
// handler running has returned: nothing queued is handled after it, so a close means
// close. Nested runs (a modal box) keep handling everything until then.
class MessageLoop {
  public:
    MessageLoop();
    // Posts made afterwards through a kept NoticeSink are dropped.
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    void SetHandlers(PageHandlers* handlers) { handlers_ = handlers; }

    // Safe from any thread. False when the queue is full or the loop has gone.
    bool Post(std::uint32_t message);
    bool PostNotice(const platform::DeviceNotice& notice);
    bool PostTask(std::function<void()> task);
    // Safe from any thread, at any time.
    platform::NoticeSink NoticeSink();
    void PostQuit(int exit_code);

    // Page thread only.
    bool SetTimer(unsigned id, platform::Millis period);
    bool KillTimer(unsigned id);
    bool TimerRunning(unsigned id) const;

    // Runs until the quit request; returns its exit code. The request stays pending.
    int Run();
    // Runs until `done()` holds (true) or the quit request arrives (false).
    bool RunUntil(const std::function<bool()>& done);
    // Handles what is due now, then returns how many items it handled.
    std::size_t RunPending();
    // Waits up to `limit` (real time) for the next item, handles it: false when none came.
    bool RunOne(std::chrono::nanoseconds limit);

    bool QuitPending() const;
    int ExitCode() const;
    std::size_t Queued() const;

    // Most items the queue holds, as a platform's message queue does.
    static constexpr std::size_t kQueueLimit = 10000;

  private:
    struct Item {
        enum class Kind { kMessage, kNotice, kTask } kind;
        std::uint32_t message = 0;
        platform::DeviceNotice notice{};
        std::function<void()> task;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Item> queue;
        bool closed = false;
        bool quit = false;
        int exit_code = 0;
        bool Push(Item item);
    };
    struct Timer {
        std::chrono::nanoseconds period;
        std::chrono::steady_clock::time_point due;
    };
    using Clock = std::chrono::steady_clock;

    // Handles one item; when none is due, waits until `deadline` for one. False when
    // nothing was handled (deadline reached, or the quit request stands).
    bool Step(Clock::time_point deadline);
    void Dispatch(Item& item);

    std::shared_ptr<Shared> shared_;
    std::map<unsigned, Timer> timers_;
    PageHandlers* handlers_ = nullptr;
};

}  // namespace qtc::app
