#include "app/loop_desktop.h"

#include "app/update_page.h"

namespace qtc::app {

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
    loop_.PostQuit(0);
}

}  // namespace qtc::app
