/*
 * Draws the page as a text frame that is rewritten in place on the terminal. The live screen
 * stores an update and asks its frame to redraw; the frame calls back for the lines, compares them
 * with the last ones and writes them over the old frame. The lines come from the dialog template,
 * scaled to columns, with the course, box, log and notes below. When the terminal is too small,
 * the frame leaves what is drawn and lets a plain screen write instead. So updates that may draw
 * check the size first, then tell the plain screen, then redraw.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "app/update_page.h"
#include "dialog_template.h"
#include "firmware/stage_host.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli::screens {
namespace {

using resources::ControlKind;
using resources::DialogControl;

// The result is longer in bytes than the columns it takes, because of the escape sequences;
// callers must pad by the length of the uncoloured text.
std::string Colored(std::string_view text, const PageModel::Label& label) {
    if ((!label.color && !label.large) || !ColorsOn()) return std::string(text);
    std::string out;
    if (label.large) out += "\x1b[1m";
    if (label.color) {
        const std::uint32_t c = *label.color;
        char code[32];
        // The lowest byte is red, then green, then blue: 0x0000FF gives 255;0;0.
        std::snprintf(code, sizeof code, "\x1b[38;2;%u;%u;%um", c & 0xFF, (c >> 8) & 0xFF,
                      (c >> 16) & 0xFF);
        out += code;
    }
    return out + std::string(text) + "\x1b[0m";
}

// "1:05": minutes and seconds.
std::string Clock(int seconds) {
    char text[16];
    // Minutes do not carry over into hours: 3725 seconds read "62:05".
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

// The page's template scaled to the terminal's columns.
class PageLayout {
  public:
    // Keeps a reference to the page, so a layout must not outlive it; RenderPage uses one as a
    // temporary.
    PageLayout(const PageModel& page, std::size_t width, bool final_frame)
        : page_(page),
          width_(width),
          scale_(static_cast<double>(width) / resources::UpdatePageTemplate().width),
          final_(final_frame) {}

    std::vector<std::string> Lines() {
        Title();
        const auto& controls = resources::UpdatePageTemplate().controls;
        // Neighbouring controls with the same y form one row: y values of 10, 10, 24 give a row of
        // two and a row of one. Controls of one row must therefore stand together in the template.
        for (std::size_t i = 0; i < controls.size();) {
            std::size_t end = i;
            while (end < controls.size() && controls[end].y == controls[i].y) ++end;
            Row(std::span(controls).subspan(i, end - i));
            i = end;
        }
        for (auto& line : CourseLines(page_.course, width_, final_)) lines_.push_back(line);
        // Moves the lines out of the member, so a layout is good for one call.
        return std::move(lines_);
    }

  private:
    // Rounds to the nearest column, halves upwards: at a scale of 0.25, 14 units are 3.5 and
    // become column 4, and 82 units are 20.5 and become 21.
    std::size_t Col(int du) const { return static_cast<std::size_t>(std::lround(du * scale_)); }

    void Title() {
        lines_.push_back(Sgr("\x1b[1m") + Fit(" " + page_.title, width_) + Sgr("\x1b[0m"));
        lines_.push_back(Repeat('=', width_));
    }

    // One template row of single-line controls, or a framed block for a tall label.
    void Row(std::span<const DialogControl> row_controls) {
        std::string row(width_, ' ');
        bool drawn = false;
        // A text never starts over the one before it: a narrow terminal rounds the
        // template's columns, and a caption must keep its colon.
        std::size_t free_from = 0;
        for (const DialogControl& c : row_controls) {
            // Both values are clamped so that x + w stays within the row, which the replace calls
            // rely on.
            const std::size_t x = std::min(Col(c.x), width_ - 1);
            const std::size_t w = std::max<std::size_t>(1, std::min(Col(c.width), width_ - x));
            if (c.kind == ControlKind::kProgress) {
                // The call stands before the ||: the other way round, a row with something drawn
                // already would skip the bar.
                drawn = Bar(c, x, w, row) || drawn;
                continue;
            }
            const PageModel::Label* label = LabelOf(c);
            // A control with an id takes its text from the page and is left out when the label is
            // missing or hidden. One with a negative id shows the template's own text.
            if (c.id >= 0 && !label) continue;
            std::string_view text = label ? std::string_view(label->text) : c.text;
            if (!label && page_.extended_groups && text == kDownloadCaption) text = kGroupsCaption;
            // A tall label, like the wait bar's caption, adds its lines at once, so they come out
            // above the row being put together here, which is kept last.
            if (c.height > 16) {
                TallLabel(c, label, text, x, w);
                continue;
            }
            drawn = Place(row, free_from, c, Printable(text), x, w) || drawn;
        }
        Keep(std::move(row), drawn);
    }

    const PageModel::Label* LabelOf(const DialogControl& c) const {
        if (c.id < 0) return nullptr;
        const auto it = page_.labels.find(c.id);
        if (it == page_.labels.end() || !it->second.visible) return nullptr;
        return &it->second;
    }

    void Keep(std::string row, bool drawn) {
        // A row without any visible text is dropped, not kept as a blank line, which closes the
        // gaps of hidden controls. It also makes sure that the search below finds a character.
        if (!drawn || row.find_first_not_of(' ') == std::string::npos) return;
        row.erase(row.find_last_not_of(' ') + 1);
        lines_.push_back(std::move(row));
    }

    bool Bar(const DialogControl& c, std::size_t x, std::size_t w, std::string& row) {
        const auto it = page_.bars.find(c.id);
        // Two columns go to the brackets, so fewer than three would leave no cell, and w - 2 could
        // wrap.
        if (it == page_.bars.end() || w < 3) return false;
        if (c.id == firmware::kWaitBar) {
            // A wait that is over has nothing to say in the last frame.
            if (final_) return false;
            WaitCaption(it->second);
        }
        const char mark = (c.style & resources::kStyleSmooth) ? '=' : '#';
        row.replace(x, w, BarCells(it->second, w - 2, mark));
        return true;
    }

    // The wait bar's caption, in the columns of the other bars' captions.
    void WaitCaption(const PageModel::Bar& bar) {
        std::string row(width_, ' ');
        std::size_t free_from = 0;
        const DialogControl caption{-1, ControlKind::kStatic, "", 14, 0, 64, 8, 0};
        const DialogControl value{-1, ControlKind::kStatic, "", 82, 0, 30, 8, 0};
        bool drawn =
            Place(row, free_from, caption, std::string(QTC_TR(kWaitCaption)), Col(14), Col(64));
        // The seconds appear once the wait has moved on from its start: position 12 of a bar up to
        // 30 reads "12 of 30 s".
        if (bar.position > bar.low) {
            const std::string secs = platform::Fill(
                QTC_TR("{1} of {2} s"), {std::to_string(bar.position), std::to_string(bar.high)});
            drawn = Place(row, free_from, value, secs, Col(82), Col(30)) || drawn;
        }
        Keep(std::move(row), drawn);
    }

    // A single-line text at its column, as its style aligns it; false when nothing shows.
    bool Place(std::string& row, std::size_t& free_from, const DialogControl& c,
               const std::string& text, std::size_t x, std::size_t w) const {
        // The text starts at its own column or after the text before it, whichever is further
        // right, and may run on past `w` up to the row's end.
        std::size_t at = std::max(x, free_from);
        if (at >= width_) return false;
        std::string shown = Fit(text, width_ - at);
        if (shown.size() < w) {
            // With x 10, w 8 and a text of 3, right-aligned starts at column 15 and centred at 12.
            if (c.style & resources::kStyleRightAligned) at = std::max(at, x + w - shown.size());
            if (c.style & resources::kStyleCentered) at = std::max(at, x + (w - shown.size()) / 2);
            // Cut again, since the alignment may have moved the start and left less room.
            shown = Fit(shown, width_ - at);
        }
        row.replace(at, shown.size(), shown);
        // Leaves one blank column: a text of 3 at column 10 lets the next one start at 14.
        if (!shown.empty()) free_from = at + shown.size() + 1;
        return !shown.empty();
    }

    // A tall label: its own framed block, drawn with its colours.
    void TallLabel(const DialogControl& c, const PageModel::Label* label, std::string_view text,
                   std::size_t x, std::size_t w) {
        // A side and a blank on both ends take four columns: a width of 20 leaves 16 for the text,
        // and the edge has 18 dashes between its corners.
        const std::size_t inner = w >= 4 ? w - 4 : 1;
        const bool sunken = (c.style & resources::kStyleSunken) != 0;
        const std::string indent = Repeat(' ', x);
        const std::string edge = indent + "+" + Repeat('-', w - 2) + "+";
        const std::string side = sunken ? "|" : " ";
        const std::string blank = indent + side + Repeat(' ', w - 2) + side;
        if (sunken) lines_.push_back(edge);
        lines_.push_back(blank);
        for (const auto& wrapped : WrapText(text, inner)) {
            const std::string line = Printable(wrapped);
            std::size_t pad = 0;
            if (c.style & resources::kStyleCentered) pad = (inner - line.size()) / 2;
            if (c.style & resources::kStyleRightAligned) pad = inner - line.size();
            const std::string body = Repeat(' ', pad) + line;
            const std::string shown = label ? Colored(body, *label) : body;
            std::string row = indent;
            row += sunken ? "| " : "  ";
            row += shown;
            // Measured on `body`, not on `shown`, whose colour sequences take no columns.
            row += Repeat(' ', inner - body.size());
            row += sunken ? " |" : "  ";
            lines_.push_back(std::move(row));
        }
        lines_.push_back(blank);
        if (sunken) lines_.push_back(edge);
    }

    const PageModel& page_;
    std::size_t width_;
    double scale_;
    bool final_;
    std::vector<std::string> lines_;
};

}  // namespace

// Below the page: what runs, the block count, the time taken and the time left.
std::vector<std::string> CourseLines(const PageModel::Course& course, std::size_t width,
                                     bool final_frame) {
    std::string line;
    auto add = [&line](const std::string& part) {
        if (part.empty()) return;
        line += line.empty() ? part : "  " + part;
    };
    if (!final_frame) add(course.step);
    // Compared with the translated word, so whoever fills in the step must translate it the same
    // way. While writing, the count shows from block 0; in other steps it shows once a block is
    // done.
    const bool writing = course.step == QTC_TR("Writing");
    if (course.blocks_total > 0 && (writing || course.blocks_done > 0)) {
        add(platform::Fill(QTC_TR("block {1}/{2}"), {std::to_string(course.blocks_done),
                                                     std::to_string(course.blocks_total)}));
    }
    // A negative time means there is none to show; 0 is shown as "0:00".
    if (course.elapsed >= 0)
        add(platform::Fill(final_frame ? QTC_TR("took {1}") : QTC_TR("{1} elapsed"),
                           {Clock(course.elapsed)}));
    if (!final_frame && course.left) {
        add(platform::Fill(
            course.left_is_limit ? QTC_TR("at most {1} s left") : QTC_TR("about {1} s left"),
            {std::to_string(*course.left)}));
    }
    // No line at all, not a blank one, when there is nothing to tell.
    if (line.empty()) return {};
    return {Fit(" " + line, width)};
}

// The page laid out as its template places it, scaled to `width` columns: one row per
// template row of single-line controls, a framed block for a tall label, the wait bar under
// a caption of its own and the course of the update below. The last frame drops what is
// over: the wait bar.
std::vector<std::string> RenderPage(const PageModel& page, std::size_t width, bool final_frame) {
    return PageLayout(page, width, final_frame).Lines();
}

namespace {

// Holds what the frame shows and serves the frame as its view. It takes no lock of its own;
// LockedScreen keeps calls from different threads apart.
class LiveScreen : public Screen, LiveView {
  public:
    LiveScreen() { plain_.quiet = true; }

    void Show(const PageModel& page) override {
        // Before the plain screen is told: if the terminal has become too small, this switches the
        // plain screen on in time to write this very update.
        frame_.CheckSize();
        plain_.Show(page);
        page_ = page;
        have_page_ = true;
        frame_.Redraw();
    }
    void LogLine(std::string_view line) override {
        frame_.CheckSize();
        plain_.LogLine(line);
        log_.push_back(CleanLine(line));
        // The log is drawn beneath a page, so without one there is nothing new to draw; the line
        // is kept until a page comes.
        if (have_page_) frame_.Redraw();
    }
    void ShowBox(const BoxText& box, bool waits) override {
        frame_.CheckSize();
        plain_.ShowBox(box, waits);
        box_ = box;
        box_waits_ = waits;
        frame_.Redraw();
    }
    void Resized() override {
        frame_.CheckSize();
        frame_.Redraw();
    }
    void HideBox() override {
        if (!box_) return;
        if (frame_.small()) {
            box_.reset();
            return;
        }
        // A box without an owner counts as a start-up box.
        const bool startup = !box_->owned;
        if (startup) {
            // A start-up box stays on the screen, above what follows.
            box_waits_ = false;
            // Drawn once more without the prompt to press Enter, then committed while box_ is
            // still set, so that the box is part of what stays.
            frame_.Redraw();
            frame_.Commit();
        }
        box_.reset();
        if (!startup) frame_.Redraw();
    }
    void Note(std::string_view text) override {
        frame_.CheckSize();
        plain_.Note(text);
        // On a small terminal the plain screen has just written the note; keeping it too would
        // show it again when the frame comes back.
        if (!frame_.small()) notes_.emplace_back(text);
        frame_.Redraw();
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        frame_.CheckSize();
        plain_.Outcome(status, outcome, text, result_file, result_file_error);
        // The plain screen has written the text already, and there is no frame to finish.
        if (frame_.small()) return;
        final_ = true;
        // After a success the controller has been let go on purpose: no link is no news.
        if (status == 0 && page_.title.ends_with(app::kNoLinkSuffix))
            page_.title.resize(page_.title.size() - app::kNoLinkSuffix.size());
        // The order counts: the last frame is drawn, then committed, and the cursor is left below
        // it, where the guidance and the outcome follow as ordinary lines.
        frame_.Redraw();
        frame_.Commit();
        std::string out;
        if (!guidance_.empty()) {
            for (const auto& line : WrapText(guidance_, LiveWidth())) out += line + "\n";
        }
        Write(out + std::string(text) + "\n");
    }
    void Guidance(std::string_view text) override {
        plain_.Guidance(text);
        // Kept back while the frame is in use, and written under the last frame by Outcome().
        guidance_ = text;
    }

  private:
    // The page, its box and notes, without the error log, as drawn `width` columns wide.
    std::vector<std::string> Fixed(std::size_t width) const {
        // The notes are not among these lines: Rows() adds their number, and Lines() puts them
        // after the log.
        std::vector<std::string> lines;
        if (have_page_) lines = RenderPage(page_, width, final_);
        if (box_) {
            const auto framed = LiveBox(*box_, box_waits_, width);
            if (have_page_) lines.push_back("");
            lines.insert(lines.end(), framed.begin(), framed.end());
        }
        return lines;
    }

    std::size_t Rows(std::size_t width) const override {
        return Fixed(width).size() + notes_.size();
    }
    void Quiet(bool quiet) override { plain_.quiet = quiet; }
    void Committed() override { notes_.clear(); }

    std::vector<std::string> Lines(std::size_t width, std::size_t rows) const override {
        // One row is held back for the cursor, which rests below the frame's last line.
        const std::size_t room = rows > 1 ? rows - 1 : 1;
        std::vector<std::string> lines = Fixed(width);
        std::vector<std::string> tail;
        for (const auto& note : notes_) {
            if (Columns(note) <= width) {
                tail.push_back(note);
                continue;
            }
            for (const auto& line : WrapText(note, width)) tail.push_back(line);
        }
        if (have_page_ && !log_.empty()) {
            // The 2 is for the blank line and the header. With 30 rows, 20 fixed lines and one
            // note, room is 29 and 6 log lines fit; of 10, the last 6 are shown and the header
            // tells of 4 earlier ones.
            const std::size_t fixed = lines.size() + tail.size() + 2;
            const std::size_t fits = room > fixed ? room - fixed : 0;
            const std::size_t shown = std::min(fits, log_.size());
            std::string header = QTC_TR("Error log:");
            if (shown < log_.size()) {
                header += platform::Fill(QTC_TR(" ({1} earlier lines not shown)"),
                                         {std::to_string(log_.size() - shown)});
            }
            lines.push_back("");
            lines.push_back(Fit(header, width));
            for (std::size_t i = log_.size() - shown; i < log_.size(); ++i) {
                lines.push_back(Fit("  " + log_[i], width));
            }
        }
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    }

    PageModel page_;
    bool have_page_ = false;
    bool final_ = false;  // the run has ended: the last frame
    std::string guidance_;
    std::optional<BoxText> box_;
    bool box_waits_ = false;
    std::vector<std::string> log_;
    std::vector<std::string> notes_;
    PlainScreen plain_;
    // Declared last, so it is built after the members it draws from and destroyed before them.
    LiveFrame frame_{*this};
};

}  // namespace

std::vector<std::string> LiveBox(const BoxText& box, bool waits, std::size_t width) {
    return FrameBox(box, std::min<std::size_t>(width, 76),
                    waits ? QTC_TR("[ OK ]  press Enter") : "[ OK ]");
}

// The view is stored but not called: one that holds its frame as a member is still being built at
// this point.
LiveFrame::LiveFrame(LiveView& view) : view_(view) {
    Write("\x1b[?25l");
}

LiveFrame::~LiveFrame() {
    Write("\x1b[?25h");
}

std::size_t LiveWidth() {
    return LiveFrame::WidthOf(QueryTermSize());
}

std::size_t LiveFrame::WidthOf(const TermSize& size) {
    // The last column stays free, so that a full line does not wrap and upset the count in drawn_.
    // 80 columns give 79, 200 give 100, and 30 give 39, a width at which CheckSize() has already
    // chosen the plain lines.
    return std::clamp<std::size_t>(size.columns - 1, kMinColumns - 1, 100);
}

void LiveFrame::CheckSize() {
    const TermSize size = QueryTermSize();
    // Two rows more than the view needs: 20 fixed lines and one note call for 23 rows.
    const bool small = size.columns < kMinColumns || size.rows < view_.Rows(WidthOf(size)) + 2;
    if (small == small_) return;
    if (small) {
        // Commits before the plain lines begin, so they follow below the frame and a later redraw
        // does not climb over them.
        Commit();
        Write("\x1b[?25h");
    } else {
        Write("\x1b[?25l");
        // The plain lines now stand where the frame would begin, so the next Redraw() must start
        // at the cursor. It is left to the caller to make that call.
        drawn_ = 0;
        last_frame_.clear();
    }
    small_ = small;
    view_.Quiet(!small_);
}

void LiveFrame::Commit() {
    // With no height the next frame does not move up, and with no last frame it is written even
    // when its lines are the same.
    drawn_ = 0;
    last_frame_.clear();
    view_.Committed();
}

void LiveFrame::Redraw() {
    if (small_) return;
    const TermSize size = QueryTermSize();
    std::string out;
    if (drawn_ > 0 && (size.columns != size_.columns || size.rows != size_.rows)) {
        // The terminal has reflowed what was drawn: the frame's old height no longer
        // tells where it begins, so the whole screen is drawn again.
        out += "\x1b[H\x1b[2J";
        drawn_ = 0;
        last_frame_.clear();
    }
    size_ = size;
    const auto lines = view_.Lines(WidthOf(size), size.rows);

    // Each line is written over the old one and cleared to its end; only what is left
    // below the frame is cleared at once. A clear from the top-left corner would be a
    // clear of the whole screen, which some terminals keep in their history.
    std::string frame;
    // As each line ends with a line feed, the cursor comes to rest one row below the frame, and
    // drawn_ rows up is its first line. This holds as long as each entry takes exactly one
    // terminal row.
    for (const auto& line : lines) frame += line + "\x1b[K\n";
    if (frame == last_frame_) return;
    // Skipped at 0, because terminals take a move of 0 rows as a move of 1.
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
    // When a frame of 12 lines is followed by one of 10, this clears the two old lines left below.
    out += frame + "\x1b[J";
    Write(out);
    last_frame_ = std::move(frame);
    drawn_ = lines.size();
}

std::unique_ptr<Screen> MakeLiveScreen() {
    return std::make_unique<LiveScreen>();
}

}  // namespace qtc::ui::cli::screens
