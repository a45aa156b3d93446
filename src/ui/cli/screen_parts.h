#pragma once

// What the screens of screen*.cpp share, and their tests use; not for use elsewhere.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/translation.h"
#include "ui/cli/screen.h"
#include "ui/cli/terminal.h"

namespace qtc::ui::cli::screens {

// Standard output, written and flushed at once; dropped once the terminal or the pipe's
// reader has gone, and while the close's last words are written.
void Write(std::string_view text);

// Columns a UTF-8 text takes: its bytes less the continuation bytes.
std::size_t Columns(std::string_view text);
std::string Repeat(char c, std::size_t n);
std::string Fit(std::string_view text, std::size_t width);
// A line of the error log with its line ends dropped and other control characters as '?'.
std::string CleanLine(std::string_view line);
// A label's text with every control character (C0, DEL, or C1 in UTF-8) as '?'.
std::string Printable(std::string_view text);
// A bar in brackets, `inside` columns between them, filled with `mark` as far as it goes.
std::string BarCells(const PageModel::Bar& bar, std::size_t inside, char mark);
// A framed box, `width` columns wide.
std::vector<std::string> FrameBox(const BoxText& box, std::size_t width, std::string_view footer);
std::string SummaryTable(const std::vector<SummaryRow>& rows);

// Whether colours and other character attributes are written (NO_COLOR turns them off).
bool ColorsOn();
// `sequence` when colours are on, else nothing.
std::string Sgr(std::string_view sequence);

// The page as the live view draws it, `width` columns wide; the last frame drops what is
// over.
std::vector<std::string> RenderPage(const PageModel& page, std::size_t width, bool final_frame);
// The line below the page: the step, the block count, the time taken and left.
std::vector<std::string> CourseLines(const PageModel::Course& course, std::size_t width,
                                     bool final_frame);
// The width the live view draws at on the terminal as it is now.
std::size_t LiveWidth();

constexpr const char* kWaitCaption = QTC_TR_NOOP("Wait :");
constexpr std::string_view kDownloadCaption = "Download :";
// The download bar's range changes for the extended groups: without a word, its
// percentage going from 100 back to 33 reads as a restart.
constexpr std::string_view kGroupsCaption = QTC_TR_NOOP("Download, extended groups :");

// Serialises every call: the operator's close is acknowledged from the input thread while
// the page's thread may be drawing.
class LockedScreen : public Screen {
  public:
    explicit LockedScreen(std::unique_ptr<Screen> inner,
                          std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>())
        : mutex_(std::move(mutex)), inner_(std::move(inner)) {}
    void Show(const PageModel& page) override {
        std::lock_guard lock(*mutex_);
        inner_->Show(page);
    }
    void LogLine(std::string_view line) override {
        std::lock_guard lock(*mutex_);
        inner_->LogLine(line);
    }
    void ShowBox(const BoxText& box, bool waits) override {
        std::lock_guard lock(*mutex_);
        inner_->ShowBox(box, waits);
    }
    void HideBox() override {
        std::lock_guard lock(*mutex_);
        inner_->HideBox();
    }
    void Note(std::string_view text) override {
        std::lock_guard lock(*mutex_);
        inner_->Note(text);
    }
    void Resized() override {
        std::lock_guard lock(*mutex_);
        inner_->Resized();
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        std::lock_guard lock(*mutex_);
        inner_->Outcome(status, outcome, text, result_file, result_file_error);
    }
    void Summary(const std::vector<SummaryRow>& rows) override {
        std::lock_guard lock(*mutex_);
        inner_->Summary(rows);
    }
    void Guidance(std::string_view text) override {
        std::lock_guard lock(*mutex_);
        inner_->Guidance(text);
    }

  private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_ptr<Screen> inner_;
};

// Plain lines, each marked with `prefix` when there is one.
class PlainScreen : public Screen {
  public:
    explicit PlainScreen(std::string prefix = {}) : prefix_(std::move(prefix)) {}
    // Quiet: keeps track of the texts, writes nothing (the live view shows them).
    bool quiet = false;
    void Show(const PageModel& page) override;
    void LogLine(std::string_view line) override;
    void ShowBox(const BoxText& box, bool waits) override;
    void HideBox() override {}
    void Note(std::string_view text) override;
    void Outcome(int, std::string_view, std::string_view text, const std::optional<std::string>&,
                 const std::optional<std::string>&) override;
    void Summary(const std::vector<SummaryRow>& rows) override;
    void Guidance(std::string_view text) override;

  private:
    void Changed(std::string& last, const PageModel& page, int id, std::string_view caption);
    void Out(std::string_view text);
    std::string prefix_;
    std::string erase_, download_, status_;
};

// JSON lines; with a place, each line has it as its first member.
std::unique_ptr<Screen> MakeJsonScreen(std::string place = {});
std::unique_ptr<Screen> MakeLiveScreen();

// A box as a live view draws it, at most `width` columns wide.
std::vector<std::string> LiveBox(const BoxText& box, bool waits, std::size_t width);

// What a live view draws in its frame.
class LiveView {
  public:
    virtual ~LiveView() = default;
    // The frame's lines, `width` columns wide, for a terminal of `rows` rows.
    virtual std::vector<std::string> Lines(std::size_t width, std::size_t rows) const = 0;
    // The rows the view needs at the least: fewer make the terminal too small for it.
    virtual std::size_t Rows(std::size_t width) const = 0;
    // Whether the plain screens behind the view write their lines (the frame is not drawn).
    virtual void Quiet(bool quiet) = 0;
    // What was drawn stays where it is: the notes it showed are not drawn again.
    virtual void Committed() = 0;
};

// The frame a live view is drawn in, redrawn in place. The cursor is hidden while it
// lives; a terminal too small for the view gets the plain lines until it is large enough
// again.
class LiveFrame {
  public:
    explicit LiveFrame(LiveView& view);
    ~LiveFrame();
    LiveFrame(const LiveFrame&) = delete;
    LiveFrame& operator=(const LiveFrame&) = delete;

    static constexpr std::size_t kMinColumns = 40;
    bool small() const { return small_; }
    // Looks at the terminal's size, and goes over to plain lines or back to the frame.
    void CheckSize();
    void Redraw();
    // What is drawn stays on the screen, above what follows.
    void Commit();

    static std::size_t WidthOf(const TermSize& size);

  private:
    LiveView& view_;
    std::string last_frame_;
    std::size_t drawn_ = 0;
    TermSize size_;
    bool small_ = false;
};

}  // namespace qtc::ui::cli::screens
