#include "app/loop_desktop.h"

#include "app/update_page.h"

namespace qtc::app {

void LoopDesktop::RunSheet(CUpdatePage& page) {
    window_ = MakeWindow(loop_);
    page.AttachWindow(window_.get());
    loop_.SetHandlers(&page);
    page.OnInitDialog();
    SheetReady(page);
    loop_.Run();
    loop_.SetHandlers(nullptr);
    page.AttachWindow(nullptr);
    window_.reset();
}

void LoopDesktop::RequestClose() {
    loop_.PostTask([this] {
        closed_by_operator_ = true;
        loop_.PostQuit(0);
    });
}

}  // namespace qtc::app
