/*
 * Runs each modal box as a nested run of the message loop, with a depth count so that closing ends
 * only the innermost.
 */
#include "app/loop_window.h"

namespace qtc::app {

int LoopWindow::MessageBox(bool owned, std::string_view text, std::string_view caption,
                           std::uint32_t flags) {
    const Box box{owned, std::string(text), std::string(caption), flags};
    const int depth = ++open_boxes_;
    // Set before ShowBox, which may itself call CloseBox. The first box sets 2 at depth 1;
    // CloseBox lowers it to 1, which ends the wait.
    closed_through_ = depth + 1;
    ShowBox(box);
    loop_.RunUntil([&] { return closed_through_ <= depth; });
    HideBox(box);
    --open_boxes_;
    closed_through_ = depth;
    return kIdOk;
}

void LoopWindow::CloseBox() {
    if (open_boxes_ > 0 && closed_through_ > open_boxes_) closed_through_ = open_boxes_;
}

void LoopWindow::BeginWaitCursor() {
    CursorChanged(++cursor_depth_);
}

void LoopWindow::EndWaitCursor() {
    if (cursor_depth_ > 0) CursorChanged(--cursor_depth_);
}

}  // namespace qtc::app
