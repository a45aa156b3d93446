#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/message_loop.h"
#include "app/page_window.h"

namespace qtc::app {

// A page window whose timers, posted messages, notices, modal boxes and quit request run
// on the portable message loop; the terminal front end and the tests show the page
// through subclasses that only draw.
class LoopWindow : public PageWindow {
  public:
    explicit LoopWindow(MessageLoop& loop) : loop_(loop) {}

    bool SetTimer(unsigned id, platform::Millis period) override {
        return loop_.SetTimer(id, period);
    }
    bool KillTimer(unsigned id) override { return loop_.KillTimer(id); }
    bool PostPageMessage(std::uint32_t message) override { return loop_.Post(message); }
    platform::NoticeSink NoticeSink() override { return loop_.NoticeSink(); }
    void PostQuit(int exit_code) override { loop_.PostQuit(exit_code); }

    // Shows the box (ShowBox), then runs the loop until CloseBox is called for it or the
    // quit request arrives.
    int MessageBox(bool owned, std::string_view text, std::string_view caption,
                   std::uint32_t flags) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

    // Ends the innermost open box; called on the page's thread (from ShowBox itself, or a
    // task posted to the loop).
    void CloseBox();
    int OpenBoxes() const { return open_boxes_; }
    int WaitCursorDepth() const { return cursor_depth_; }
    MessageLoop& Loop() { return loop_; }

  protected:
    struct Box {
        bool owned;
        std::string text;
        std::string caption;
        std::uint32_t flags;
    };
    virtual void ShowBox(const Box& box) = 0;
    virtual void HideBox(const Box&) {}
    // The cursor's depth changed (0: the normal cursor).
    virtual void CursorChanged(int) {}

  private:
    MessageLoop& loop_;
    int open_boxes_ = 0;
    int closed_through_ = 0;  // boxes at this depth and above have been closed
    int cursor_depth_ = 0;
};

}  // namespace qtc::app
