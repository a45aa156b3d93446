#include "app/loop_desktop.h"

#include "app/update_page.h"

namespace qtc::app {

LoopDesktop::LoopDesktop(MessageLoop& loop) : loop_(loop), closed_(platform::CreateEvent()) {}

bool LoopDesktop::WaitUnlessClosed(platform::Millis ms) {
    if (!closed_) {
        platform::Sleep(ms);
    } else {
        platform::SleepUnless(ms, *closed_);
    }
    return !ClosedByOperator();
}

void LoopDesktop::RunSheet(CUpdatePage& page) {
    window_ = MakeWindow(loop_);
    page.AttachWindow(window_.get());
    loop_.SetHandlers(&page);
    {
        std::lock_guard lock(watch_mutex_);
        watch_ = &page.Watch();
    }
    page.OnInitDialog();
    SheetReady(page);
    loop_.Run();
    {
        std::lock_guard lock(watch_mutex_);
        watch_ = nullptr;
    }
    loop_.SetHandlers(nullptr);
    page.AttachWindow(nullptr);
    window_.reset();
}

void LoopDesktop::RequestClose() {
    // Not a task: one queued behind the running handler's posts would let them run first.
    {
        std::lock_guard lock(watch_mutex_);
        if (watch_) watch_->NoteClose();
    }
    closed_by_operator_ = true;
    if (closed_) closed_->Set();
    loop_.PostQuit(0);
}

}  // namespace qtc::app
