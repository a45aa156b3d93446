#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtc::ui::cli {

// What the page window shows, kept by the terminal window and drawn by a Screen.
struct PageModel {
    struct Label {
        std::string text;
        bool visible = true;
        std::optional<std::uint32_t> color;  // 0x00BBGGRR
        bool large = false;                  // a font of its own
    };
    struct Bar {
        std::uint16_t low = 0;
        std::uint16_t high = 100;  // a new bar's range, as the platform's
        int position = 0;
    };
    std::map<int, Label> labels;
    std::map<int, Bar> bars;
    std::string title;
    bool extended_groups = false;  // the download is writing the extended groups

    // Where the update is and how long it has taken, for the live view.
    struct Course {
        std::string step;  // what runs or is waited for; empty when nothing does
        long blocks_done = 0;
        long blocks_total = 0;       // 0 before the image is loaded
        int elapsed = -1;            // seconds since the page opened; -1 unknown
        std::optional<int> left;     // seconds the step has left, when they can be told
        bool left_is_limit = false;  // `left` is a wait's limit, not an estimate
    };
    Course course;

    // Labels and bars of the update page's template, with the template's texts.
    static PageModel FromTemplate();
};

struct BoxText {
    std::string caption;
    std::string text;
    bool owned = false;  // owned by the page's window; otherwise a start-up box
};

// One controller's line of the summary at the end of a run that updates several.
struct SummaryRow {
    std::string place;
    std::string version_before;
    std::string version_after;
    std::string outcome;  // "updated", "current", "failed" or "closed"
    std::optional<std::string> result_file;
};

// How the course of the program reaches standard output. Every call comes from the
// program's thread.
class Screen {
  public:
    virtual ~Screen() = default;
    // The page's refresh or repaint: what the window shows now.
    virtual void Show(const PageModel& page) = 0;
    // A line of the error log, as it was appended.
    virtual void LogLine(std::string_view line) = 0;
    // A modal box; `waits`: it stays until Enter is pressed.
    virtual void ShowBox(const BoxText& box, bool waits) = 0;
    virtual void HideBox() = 0;
    // A note of the front end's own (not a text of the page).
    virtual void Note(std::string_view text) = 0;
    // The terminal's size changed; from any thread.
    virtual void Resized() {}
    // The last line: how the program ended; the result file when one was written, or why
    // the one due could not be.
    virtual void Outcome(int status, std::string_view outcome, std::string_view text,
                         const std::optional<std::string>& result_file,
                         const std::optional<std::string>& result_file_error) = 0;
    // Before the last line of a run that updated several controllers: one row each.
    virtual void Summary(const std::vector<SummaryRow>& rows) { (void)rows; }
    // Before the last line of a failed run: what state the controller is in and what to
    // do now, in lines of its own.
    virtual void Guidance(std::string_view text) { (void)text; }
};

// How the screens write their texts: colours and other attributes (off with NO_COLOR), and
// UTF-8 punctuation (as ASCII where the locale is not UTF-8). Set once, before any output.
struct TextStyle {
    bool colors = true;
    bool utf8 = true;
};
void SetTextStyle(TextStyle style);

enum class ScreenKind { kLive, kPlain, kJson };

std::unique_ptr<Screen> MakeScreen(ScreenKind kind);

// The screens of a run that updates several controllers at once, all calls serialised:
// one per controller, whose texts carry its place (first in each plain line, a "place"
// member in each JSON line, the heading of its block in the live view), and one for the
// run's own texts (start-up boxes, notes, the summary and the last line). A controller's
// boxes never wait, and show as notes of that controller.
class SeveralScreens {
  public:
    virtual ~SeveralScreens() = default;
    virtual Screen& Run() = 0;
    // Valid as long as this object; from the program's thread, before the controllers run.
    virtual Screen& Add(const std::string& place) = 0;
};

std::unique_ptr<SeveralScreens> MakeSeveralScreens(ScreenKind kind);

// What the summary's outcome column shows.
std::string OutcomeWords(std::string_view outcome);

// Helpers, shared with the tests of the layout.
std::vector<std::string> WrapText(std::string_view text, std::size_t width);
std::string JsonString(std::string_view text);

}  // namespace qtc::ui::cli
