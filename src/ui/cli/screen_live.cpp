#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/update_page.h"
#include "dialog_template.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli::screens {
namespace {

using resources::ControlKind;
using resources::DialogControl;

std::string Colored(std::string_view text, const PageModel::Label& label) {
    if (!label.color && !label.large) return std::string(text);
    std::string out;
    if (label.large) out += "\x1b[1m";
    if (label.color) {
        const std::uint32_t c = *label.color;
        char code[32];
        std::snprintf(code, sizeof code, "\x1b[38;2;%u;%u;%um", c & 0xFF, (c >> 8) & 0xFF,
                      (c >> 16) & 0xFF);
        out += code;
    }
    return out + std::string(text) + "\x1b[0m";
}

// The page laid out as its template places it, scaled to `width` columns: one row per
// template row of single-line controls, a framed block for a tall label.
std::vector<std::string> RenderPage(const PageModel& page, std::size_t width) {
    const auto& form = resources::UpdatePageTemplate();
    const double scale = static_cast<double>(width) / form.width;
    auto col = [&](int du) { return static_cast<std::size_t>(std::lround(du * scale)); };

    std::vector<std::string> lines;
    lines.push_back("\x1b[1m" + Fit(" " + page.title, width) + "\x1b[0m");
    lines.push_back(Repeat('=', width));

    const auto& controls = form.controls;
    for (std::size_t i = 0; i < controls.size();) {
        std::size_t end = i;
        while (end < controls.size() && controls[end].y == controls[i].y) ++end;
        std::string row(width, ' ');
        bool drawn = false;
        // A text never starts over the one before it: a narrow terminal rounds the
        // template's columns, and a caption must keep its colon.
        std::size_t free_from = 0;
        for (std::size_t k = i; k < end; ++k) {
            const DialogControl& c = controls[k];
            const std::size_t x = std::min(col(c.x), width - 1);
            const std::size_t w = std::max<std::size_t>(1, std::min(col(c.width), width - x));
            if (c.kind == ControlKind::kProgress) {
                const auto it = page.bars.find(c.id);
                if (it == page.bars.end() || w < 3) continue;
                const char mark = (c.style & resources::kStyleSmooth) ? '=' : '#';
                row.replace(x, w, BarCells(it->second, w - 2, mark));
                drawn = true;
                continue;
            }
            const PageModel::Label* label = nullptr;
            if (c.id >= 0) {
                const auto it = page.labels.find(c.id);
                if (it == page.labels.end() || !it->second.visible) continue;
                label = &it->second;
            }
            std::string_view text = label ? std::string_view(label->text) : c.text;
            if (!label && page.extended_groups && text == kDownloadCaption) text = kGroupsCaption;
            if (c.height > 16) {
                // A tall label: its own framed block, drawn with its colours.
                const std::size_t inner = w >= 4 ? w - 4 : 1;
                std::vector<std::string> block;
                const bool sunken = (c.style & resources::kStyleSunken) != 0;
                if (sunken) block.push_back(Repeat(' ', x) + "+" + Repeat('-', w - 2) + "+");
                block.push_back(Repeat(' ', x) + (sunken ? "|" : " ") + Repeat(' ', w - 2) +
                                (sunken ? "|" : " "));
                for (const auto& wrapped : WrapText(text, inner)) {
                    const std::string line = Printable(wrapped);
                    std::size_t pad = 0;
                    if (c.style & resources::kStyleCentered) pad = (inner - line.size()) / 2;
                    if (c.style & resources::kStyleRightAligned) pad = inner - line.size();
                    const std::string body = Repeat(' ', pad) + line;
                    const std::string shown = label ? Colored(body, *label) : body;
                    block.push_back(Repeat(' ', x) + (sunken ? "| " : "  ") + shown +
                                    Repeat(' ', inner - body.size()) + (sunken ? " |" : "  "));
                }
                block.push_back(block[sunken ? 1 : 0]);
                if (sunken) block.push_back(block[0]);
                lines.insert(lines.end(), block.begin(), block.end());
                continue;
            }
            std::size_t at = std::max(x, free_from);
            if (at >= width) continue;
            std::string shown = Fit(Printable(text), width - at);
            if (shown.size() < w) {
                if (c.style & resources::kStyleRightAligned)
                    at = std::max(at, x + w - shown.size());
                if (c.style & resources::kStyleCentered)
                    at = std::max(at, x + (w - shown.size()) / 2);
                shown = Fit(shown, width - at);
            }
            row.replace(at, shown.size(), shown);
            if (!shown.empty()) free_from = at + shown.size() + 1;
            drawn = drawn || !shown.empty();
        }
        if (drawn && row.find_first_not_of(' ') != std::string::npos) {
            row.erase(row.find_last_not_of(' ') + 1);
            lines.push_back(row);
        }
        i = end;
    }
    return lines;
}

class LiveScreen : public Screen, LiveView {
  public:
    LiveScreen() { plain_.quiet = true; }

    void Show(const PageModel& page) override {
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
        const bool startup = !box_->owned;
        if (startup) {
            // A start-up box stays on the screen, above what follows.
            box_waits_ = false;
            frame_.Redraw();
            frame_.Commit();
        }
        box_.reset();
        if (!startup) frame_.Redraw();
    }
    void Note(std::string_view text) override {
        frame_.CheckSize();
        plain_.Note(text);
        if (!frame_.small()) notes_.emplace_back(text);
        frame_.Redraw();
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        frame_.CheckSize();
        plain_.Outcome(status, outcome, text, result_file, result_file_error);
        if (frame_.small()) return;
        frame_.Redraw();
        frame_.Commit();
        Write(std::string(text) + "\n");
    }

  private:
    // The page, its box and notes, without the error log, as drawn `width` columns wide.
    std::vector<std::string> Fixed(std::size_t width) const {
        std::vector<std::string> lines;
        if (have_page_) lines = RenderPage(page_, width);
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
    std::optional<BoxText> box_;
    bool box_waits_ = false;
    std::vector<std::string> log_;
    std::vector<std::string> notes_;
    PlainScreen plain_;
    LiveFrame frame_{*this};
};

}  // namespace

std::vector<std::string> LiveBox(const BoxText& box, bool waits, std::size_t width) {
    return FrameBox(box, std::min<std::size_t>(width, 76),
                    waits ? QTC_TR("[ OK ]  press Enter") : "[ OK ]");
}

LiveFrame::LiveFrame(LiveView& view) : view_(view) {
    Write("\x1b[?25l");
}

LiveFrame::~LiveFrame() {
    Write("\x1b[?25h");
}

std::size_t LiveFrame::WidthOf(const TermSize& size) {
    return std::clamp<std::size_t>(size.columns - 1, kMinColumns - 1, 100);
}

void LiveFrame::CheckSize() {
    const TermSize size = QueryTermSize();
    const bool small = size.columns < kMinColumns || size.rows < view_.Rows(WidthOf(size)) + 2;
    if (small == small_) return;
    if (small) {
        Commit();
        Write("\x1b[?25h");
    } else {
        Write("\x1b[?25l");
        drawn_ = 0;
        last_frame_.clear();
    }
    small_ = small;
    view_.Quiet(!small_);
}

void LiveFrame::Commit() {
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
    for (const auto& line : lines) frame += line + "\x1b[K\n";
    if (frame == last_frame_) return;
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
    out += frame + "\x1b[J";
    Write(out);
    last_frame_ = std::move(frame);
    drawn_ = lines.size();
}

std::unique_ptr<Screen> MakeLiveScreen() {
    return std::make_unique<LiveScreen>();
}

}  // namespace qtc::ui::cli::screens
