#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "app/desktop.h"
#include "app/loop_window.h"
#include "app/message_loop.h"
#include "app/step_watch.h"
#include "platform/event.h"

namespace qtc::app {

// The sheet on the portable loop, for the terminal front end and the tests: a subclass
// makes the window that shows the page and shows the boxes that have no owner.
class LoopDesktop : public Desktop {
  public:
    explicit LoopDesktop(MessageLoop& loop);

    void RunSheet(CUpdatePage& page) override;
    void PostQuit(int exit_code) override { loop_.PostQuit(exit_code); }
    bool WaitUnlessClosed(platform::Millis ms) override;

    // The operator closes the window; safe from any thread. The run ends once what runs
    // now (a stage, say) has returned, and nothing queued behind it is handled.
    void RequestClose();
    bool ClosedByOperator() const { return closed_by_operator_.load(); }
    // The window while the sheet runs.
    LoopWindow* Window() const { return window_.get(); }
    MessageLoop& Loop() { return loop_; }

  protected:
    virtual std::unique_ptr<LoopWindow> MakeWindow(MessageLoop& loop) = 0;
    // The page has been initialised; its first step is posted, not yet run.
    virtual void SheetReady(CUpdatePage&) {}

  private:
    MessageLoop& loop_;
    std::unique_ptr<LoopWindow> window_;
    std::atomic<bool> closed_by_operator_{false};
    std::unique_ptr<platform::Event> closed_;  // set with closed_by_operator_
    std::mutex watch_mutex_;                   // the close may come from any thread
    StepWatch* watch_ = nullptr;
};

}  // namespace qtc::app
