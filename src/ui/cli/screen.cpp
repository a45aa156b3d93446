#include "ui/cli/screen.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include "app/update_page.h"
#include "dialog_template.h"
#include "firmware/stage_host.h"
#include "ui/cli/input.h"
#include "ui/cli/terminal.h"

namespace qtc::ui::cli {
namespace {

using resources::ControlKind;
using resources::DialogControl;

// Output to a terminal that has gone (a dropped session) or a pipe whose reader has gone
// is dropped: the update goes on to its end.
bool g_output_gone = false;

void Write(std::string_view text) {
    if (g_output_gone || g_stop_texts.output_frozen.load()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        if (errno == EIO || errno == EPIPE || errno == ENXIO) g_output_gone = true;
        std::clearerr(stdout);
    }
}

// A text of the front end's own, UTF-8: each character as itself or as \uXXXX.
std::string JsonUtf8String(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xE0 && c < 0xF0 && i + 2 < text.size()) {
            const unsigned code = (c & 0x0Fu) << 12 |
                                  (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
            i += 3;
        } else if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
            const unsigned code =
                (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
            i += 2;
        } else {
            const std::string one = JsonString(text.substr(i, 1));
            out += one.substr(1, one.size() - 2);
            ++i;
        }
    }
    return "\"" + out + "\"";
}

// Columns a UTF-8 text takes: its bytes less the continuation bytes.
std::size_t Columns(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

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

  private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_ptr<Screen> inner_;
};

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// The log lines of one appended text: "\r\n" and "\n" end a line.
std::string CleanLine(std::string_view line) {
    std::string out;
    for (const char c : line) {
        if (c == '\r' || c == '\n') continue;
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    return out;
}

// A label's text as the live view draws it: the identification labels hold what the
// controller reports, and a control character there (C0, DEL, or C1 in UTF-8) would be
// obeyed by the terminal. Each is drawn as '?'.
std::string Printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += '?';
            ++i;
        } else {
            out += (c < 0x20 || c == 0x7F) ? '?' : text[i];
        }
    }
    return out;
}

std::string Fit(std::string_view text, std::size_t width) {
    return std::string(text.substr(0, width));
}

// A framed box, `width` columns wide.
std::vector<std::string> FrameBox(const BoxText& box, std::size_t width, std::string_view footer) {
    width = std::max<std::size_t>(width, 20);
    const std::size_t inner = width - 4;
    std::vector<std::string> lines;
    std::string top = "+- " + Fit(box.caption, inner - 2) + " ";
    top += Repeat('-', width - 1 - top.size()) + "+";
    lines.push_back(top);
    for (const auto& line : WrapText(box.text, inner)) {
        lines.push_back("| " + line + Repeat(' ', inner - line.size()) + " |");
    }
    if (!footer.empty()) {
        const std::string text = Fit(footer, inner);
        lines.push_back("| " + Repeat(' ', inner) + " |");
        lines.push_back("| " + Repeat(' ', inner - text.size()) + text + " |");
    }
    lines.push_back("+" + Repeat('-', width - 2) + "+");
    return lines;
}

const char* BarName(int id) {
    switch (id) {
        case firmware::kEraseBar:
            return "erase";
        case firmware::kDownloadBar:
            return "download";
        case firmware::kWaitBar:
            return "wait";
        default:
            return "bar";
    }
}

constexpr std::string_view kDownloadCaption = "Download :";
// The download bar's range changes for the extended groups: without a word, its
// percentage going from 100 back to 33 reads as a restart.
constexpr std::string_view kGroupsCaption = "Download, extended groups :";

// ---- the live view ----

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
                const auto& bar = it->second;
                const std::size_t inside = w - 2;
                std::size_t fill = 0;
                if (bar.high > bar.low) {
                    const double part = static_cast<double>(bar.position - bar.low) /
                                        static_cast<double>(bar.high - bar.low);
                    fill = static_cast<std::size_t>(std::clamp(part, 0.0, 1.0) *
                                                    static_cast<double>(inside));
                }
                const char mark = (c.style & resources::kStyleSmooth) ? '=' : '#';
                row.replace(x, w, "[" + Repeat(mark, fill) + Repeat(' ', inside - fill) + "]");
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

// ---- plain lines ----

constexpr std::size_t kPlainBoxWidth = 76;

// Each line of `text` with `prefix` in front of it.
std::string Prefixed(std::string_view prefix, std::string_view text) {
    if (prefix.empty()) return std::string(text);
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out += prefix;
        out += text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// The lines of `text`, each with its line end.
std::vector<std::string> WrapLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return lines;
}

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
    const std::vector<std::string> head = {"place", "before", "after", "outcome", "result file"};
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows) {
        cells.push_back(
            {CleanLine(row.place), CleanLine(row.version_before),
             row.version_after.empty() ? std::string("none") : CleanLine(row.version_after),
             OutcomeWords(row.outcome),
             row.result_file ? CleanLine(*row.result_file) : std::string("-")});
    }
    std::vector<std::size_t> widths;
    for (const auto& name : head) widths.push_back(name.size());
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], Columns(line[i]));
    }
    auto row_text = [&](const std::vector<std::string>& line) {
        std::string out = " ";
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += ' ';
            out += line[i];
            if (i + 1 < line.size()) out += Repeat(' ', widths[i] - Columns(line[i]) + 1);
        }
        return out + "\n";
    };
    std::string text = "Summary:\n" + row_text(head);
    for (const auto& line : cells) text += row_text(line);
    return text;
}

class PlainScreen : public Screen {
  public:
    explicit PlainScreen(std::string prefix = {}) : prefix_(std::move(prefix)) {}
    // Quiet: keeps track of the texts, writes nothing (the live view shows them).
    bool quiet = false;
    void Show(const PageModel& page) override {
        Changed(erase_, page, app::kErasePercentLabel, "Erase :");
        Changed(download_, page, app::kDownloadPercentLabel,
                page.extended_groups ? kGroupsCaption : kDownloadCaption);
        Changed(status_, page, app::kStatusLabel, "");
    }
    void LogLine(std::string_view line) override {
        if (!quiet) Out("Error log: " + CleanLine(line) + "\n");
    }
    void ShowBox(const BoxText& box, bool waits) override {
        if (quiet) return;
        std::string out;
        for (const auto& line : FrameBox(box, kPlainBoxWidth, waits ? "[ OK ]  press Enter" : ""))
            out += line + "\n";
        Out(out);
    }
    void HideBox() override {}
    void Note(std::string_view text) override {
        if (!quiet) Out(std::string(text) + "\n");
    }
    void Outcome(int, std::string_view, std::string_view text, const std::optional<std::string>&,
                 const std::optional<std::string>&) override {
        if (!quiet) Out(std::string(text) + "\n");
    }
    void Summary(const std::vector<SummaryRow>& rows) override {
        if (!quiet) Out(SummaryTable(rows));
    }

  private:
    void Changed(std::string& last, const PageModel& page, int id, std::string_view caption) {
        const auto it = page.labels.find(id);
        if (it == page.labels.end() || it->second.text == last) return;
        last = it->second.text;
        if (quiet) return;
        Out(caption.empty() ? CleanLine(last) + "\n"
                            : std::string(caption) + CleanLine(last) + "\n");
    }
    void Out(std::string_view text) { Write(Prefixed(prefix_, text)); }
    std::string prefix_;
    std::string erase_, download_, status_;
};

class LiveScreen : public Screen {
  public:
    LiveScreen() {
        plain_.quiet = true;
        Write("\x1b[?25l");
    }
    ~LiveScreen() override { Write("\x1b[?25h"); }

    void Show(const PageModel& page) override {
        CheckSize();
        plain_.Show(page);
        page_ = page;
        have_page_ = true;
        Redraw();
    }
    void LogLine(std::string_view line) override {
        CheckSize();
        plain_.LogLine(line);
        log_.push_back(CleanLine(line));
        if (have_page_) Redraw();
    }
    void ShowBox(const BoxText& box, bool waits) override {
        CheckSize();
        plain_.ShowBox(box, waits);
        box_ = box;
        box_waits_ = waits;
        Redraw();
    }
    void Resized() override {
        CheckSize();
        Redraw();
    }
    void HideBox() override {
        if (!box_) return;
        if (small_) {
            box_.reset();
            return;
        }
        const bool startup = !box_->owned;
        if (startup) {
            // A start-up box stays on the screen, above what follows.
            box_waits_ = false;
            Redraw();
            Commit();
        }
        box_.reset();
        if (!startup) Redraw();
    }
    void Note(std::string_view text) override {
        CheckSize();
        plain_.Note(text);
        if (!small_) notes_.emplace_back(text);
        Redraw();
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        CheckSize();
        plain_.Outcome(status, outcome, text, result_file, result_file_error);
        if (small_) return;
        Redraw();
        Commit();
        Write(std::string(text) + "\n");
    }

  private:
    // The page, its box and notes, without the error log, as drawn `width` columns wide.
    std::vector<std::string> Fixed(std::size_t width) const {
        std::vector<std::string> lines;
        if (have_page_) lines = RenderPage(page_, width);
        if (box_) {
            const auto framed = FrameBox(*box_, std::min<std::size_t>(width, 76),
                                         box_waits_ ? "[ OK ]  press Enter" : "[ OK ]");
            if (have_page_) lines.push_back("");
            lines.insert(lines.end(), framed.begin(), framed.end());
        }
        return lines;
    }
    static std::size_t WidthOf(const TermSize& size) {
        return std::clamp<std::size_t>(size.columns - 1, kMinColumns - 1, 100);
    }
    // A terminal too small for the view gets plain lines until it is large enough again.
    void CheckSize() {
        const TermSize size = QueryTermSize();
        const bool small = size.columns < kMinColumns ||
                           size.rows < Fixed(WidthOf(size)).size() + notes_.size() + 2;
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
        plain_.quiet = !small_;
    }
    static constexpr std::size_t kMinColumns = 40;

    void Commit() {
        drawn_ = 0;
        last_frame_.clear();
        notes_.clear();
    }

    void Redraw() {
        if (small_) return;
        const TermSize size = QueryTermSize();
        const std::size_t width = WidthOf(size);
        const std::size_t room = size.rows > 1 ? size.rows - 1 : 1;
        std::string out;
        if (drawn_ > 0 && (size.columns != size_.columns || size.rows != size_.rows)) {
            // The terminal has reflowed what was drawn: the frame's old height no longer
            // tells where it begins, so the whole screen is drawn again.
            out += "\x1b[H\x1b[2J";
            drawn_ = 0;
            last_frame_.clear();
        }
        size_ = size;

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
            std::string header = "Error log:";
            if (shown < log_.size()) {
                header += " (" + std::to_string(log_.size() - shown) + " earlier lines not shown)";
            }
            lines.push_back("");
            lines.push_back(Fit(header, width));
            for (std::size_t i = log_.size() - shown; i < log_.size(); ++i) {
                lines.push_back(Fit("  " + log_[i], width));
            }
        }
        lines.insert(lines.end(), tail.begin(), tail.end());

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

    PageModel page_;
    bool have_page_ = false;
    std::optional<BoxText> box_;
    bool box_waits_ = false;
    std::vector<std::string> log_;
    std::vector<std::string> notes_;
    std::string last_frame_;
    std::size_t drawn_ = 0;
    TermSize size_;
    bool small_ = false;
    PlainScreen plain_;
};

// ---- JSON lines ----

class JsonScreen : public Screen {
  public:
    explicit JsonScreen(std::string place = {}) : place_(std::move(place)) {}
    void Show(const PageModel& page) override {
        if (page.title != last_.title) {
            Write("{\"event\":\"title\",\"text\":" + JsonString(page.title) + "}\n");
        }
        Label(page, app::kErasePercentLabel, "erase");
        Label(page, app::kDownloadPercentLabel, "download");
        for (const auto& [id, bar] : page.bars) {
            const auto old = last_.bars.find(id);
            if (old != last_.bars.end() && old->second.low == bar.low &&
                old->second.high == bar.high && old->second.position == bar.position)
                continue;
            Write("{\"event\":\"bar\",\"bar\":\"" + std::string(BarName(id)) + "\",\"low\":" +
                  std::to_string(bar.low) + ",\"high\":" + std::to_string(bar.high) +
                  ",\"position\":" + std::to_string(bar.position) + "}\n");
        }
        if (const auto it = page.labels.find(app::kStatusLabel);
            it != page.labels.end() && Text(last_, app::kStatusLabel) != it->second.text) {
            Write("{\"event\":\"status\",\"text\":" + JsonString(it->second.text) + "}\n");
        }
        last_ = page;
    }
    void LogLine(std::string_view line) override {
        Write("{\"event\":\"log\",\"text\":" + JsonString(CleanLine(line)) + "}\n");
    }
    void ShowBox(const BoxText& box, bool waits) override {
        Write("{\"event\":\"box\",\"caption\":" + JsonString(box.caption) +
              ",\"text\":" + JsonString(box.text) + ",\"owned\":" + (box.owned ? "true" : "false") +
              ",\"waits\":" + (waits ? "true" : "false") + "}\n");
    }
    void HideBox() override { Write("{\"event\":\"box_closed\"}\n"); }
    void Note(std::string_view text) override {
        Write("{\"event\":\"note\",\"text\":" + JsonUtf8String(text) + "}\n");
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        Write("{\"event\":\"outcome\",\"status\":" + std::to_string(status) +
              ",\"outcome\":" + JsonString(outcome) + ",\"text\":" + JsonString(text) +
              ",\"result_file\":" + (result_file ? JsonString(*result_file) : "null") +
              ",\"result_file_error\":" +
              (result_file_error ? JsonString(*result_file_error) : "null") + "}\n");
    }
    void Summary(const std::vector<SummaryRow>& rows) override {
        std::string out = "{\"event\":\"summary\",\"rows\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            if (i > 0) out += ',';
            out += "{\"place\":" + JsonString(row.place) +
                   ",\"version_before\":" + JsonString(row.version_before) +
                   ",\"version_after\":" + JsonString(row.version_after) +
                   ",\"outcome\":" + JsonString(row.outcome) +
                   ",\"result_file\":" + (row.result_file ? JsonString(*row.result_file) : "null") +
                   "}";
        }
        Write(out + "]}\n");
    }

  private:
    static std::string Text(const PageModel& page, int id) {
        const auto it = page.labels.find(id);
        return it == page.labels.end() ? std::string() : it->second.text;
    }
    void Label(const PageModel& page, int id, const char* name) {
        const std::string text = Text(page, id);
        if (text == Text(last_, id)) return;
        Write("{\"event\":\"percent\",\"label\":\"" + std::string(name) +
              "\",\"text\":" + JsonString(text) + "}\n");
    }
    // Each line as a member of its own, first: the controller's place.
    void Write(std::string_view text) {
        if (place_.empty()) return cli::Write(text);
        const std::string member = "{\"place\":" + JsonString(place_) + ",";
        std::string out;
        for (const auto& line : WrapLines(text)) {
            out += line.starts_with('{') ? member + line.substr(1) : line;
        }
        cli::Write(out);
    }
    std::string place_;
    // Starts empty: the first refresh reports every text that is not empty, and every bar.
    PageModel last_;
};

// ---- several controllers ----

// A controller's box, which never waits under a run of several, as a note of its own.
class BoxesAsNotes : public Screen {
  public:
    explicit BoxesAsNotes(std::unique_ptr<Screen> inner) : inner_(std::move(inner)) {}
    void Show(const PageModel& page) override { inner_->Show(page); }
    void LogLine(std::string_view line) override { inner_->LogLine(line); }
    void ShowBox(const BoxText& box, bool) override {
        std::string text = box.caption + ": ";
        for (const char c : box.text) text += (c == '\n' || c == '\r') ? ' ' : c;
        inner_->Note(text);
    }
    void HideBox() override {}
    void Note(std::string_view text) override { inner_->Note(text); }
    void Resized() override { inner_->Resized(); }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        inner_->Outcome(status, outcome, text, result_file, result_file_error);
    }

  private:
    std::unique_ptr<Screen> inner_;
};

// Plain or JSON lines: each controller's screen is one of its own, its lines marked with
// its place.
class SeveralLines : public SeveralScreens {
  public:
    explicit SeveralLines(bool json) : json_(json) {
        run_ = std::make_unique<LockedScreen>(Make({}), mutex_);
    }
    Screen& Run() override { return *run_; }
    Screen& Add(const std::string& place) override {
        screens_.push_back(std::make_unique<LockedScreen>(
            std::make_unique<BoxesAsNotes>(Make(json_ ? place : "[" + place + "] ")), mutex_));
        return *screens_.back();
    }

  private:
    std::unique_ptr<Screen> Make(std::string mark) const {
        if (json_) return std::make_unique<JsonScreen>(std::move(mark));
        return std::make_unique<PlainScreen>(std::move(mark));
    }
    bool json_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::unique_ptr<Screen> run_;
    std::vector<std::unique_ptr<Screen>> screens_;
};

// The live view of several controllers: one block each, under its place, redrawn in place
// together; the run's own boxes and notes below them. A terminal too small for it gets
// plain lines until it is large enough again.
class SeveralLive : public SeveralScreens {
  public:
    SeveralLive() {
        run_plain_.quiet = true;
        Write("\x1b[?25l");
        run_ = std::make_unique<LockedScreen>(std::make_unique<RunFacade>(*this), mutex_);
    }
    ~SeveralLive() override { Write("\x1b[?25h"); }
    Screen& Run() override { return *run_; }
    Screen& Add(const std::string& place) override {
        std::lock_guard lock(*mutex_);
        auto& block = blocks_.emplace_back(place);
        block.plain.quiet = !small_;
        screens_.push_back(std::make_unique<LockedScreen>(
            std::make_unique<BoxesAsNotes>(std::make_unique<BlockFacade>(*this, block)), mutex_));
        return *screens_.back();
    }

  private:
    static constexpr std::size_t kMinColumns = 40;
    static constexpr std::size_t kLinesKept = 2;  // of each block's error log and notes

    struct Block {
        explicit Block(std::string where) : place(std::move(where)), plain("[" + place + "] ") {}
        std::string place;
        PageModel page;
        bool have_page = false;
        std::vector<std::string> log;
        std::vector<std::string> notes;
        PlainScreen plain;
    };

    class BlockFacade : public Screen {
      public:
        BlockFacade(SeveralLive& view, Block& block) : view_(view), block_(block) {}
        void Show(const PageModel& page) override {
            view_.CheckSize();
            block_.plain.Show(page);
            block_.page = page;
            block_.have_page = true;
            view_.Redraw();
        }
        void LogLine(std::string_view line) override {
            view_.CheckSize();
            block_.plain.LogLine(line);
            Keep(block_.log, "Error log: " + CleanLine(line));
            view_.Redraw();
        }
        void ShowBox(const BoxText&, bool) override {}
        void HideBox() override {}
        void Note(std::string_view text) override {
            view_.CheckSize();
            block_.plain.Note(text);
            Keep(block_.notes, CleanLine(text));
            view_.Redraw();
        }
        void Resized() override { view_.Resized(); }
        void Outcome(int, std::string_view, std::string_view, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {}

      private:
        static void Keep(std::vector<std::string>& lines, std::string line) {
            lines.push_back(std::move(line));
            if (lines.size() > kLinesKept) lines.erase(lines.begin());
        }
        SeveralLive& view_;
        Block& block_;
    };

    class RunFacade : public Screen {
      public:
        explicit RunFacade(SeveralLive& view) : view_(view) {}
        void Show(const PageModel&) override {}
        void LogLine(std::string_view) override {}
        void ShowBox(const BoxText& box, bool waits) override {
            view_.CheckSize();
            view_.run_plain_.ShowBox(box, waits);
            view_.box_ = box;
            view_.box_waits_ = waits;
            view_.Redraw();
        }
        void HideBox() override {
            if (!view_.box_) return;
            // A start-up box stays on the screen, above what follows.
            view_.box_waits_ = false;
            view_.Redraw();
            view_.Commit();
            view_.box_.reset();
        }
        void Note(std::string_view text) override {
            view_.CheckSize();
            view_.run_plain_.Note(text);
            view_.notes_.emplace_back(text);
            view_.Redraw();
        }
        void Resized() override { view_.Resized(); }
        void Summary(const std::vector<SummaryRow>& rows) override {
            view_.CheckSize();
            view_.run_plain_.Summary(rows);
            if (view_.small_) return;
            view_.End();
            Write(SummaryTable(rows));
        }
        void Outcome(int status, std::string_view outcome, std::string_view text,
                     const std::optional<std::string>& result_file,
                     const std::optional<std::string>& result_file_error) override {
            view_.CheckSize();
            view_.run_plain_.Outcome(status, outcome, text, result_file, result_file_error);
            if (view_.small_) return;
            view_.End();
            Write(std::string(text) + "\n");
        }

      private:
        SeveralLive& view_;
    };

    void Resized() {
        CheckSize();
        Redraw();
    }

    static std::size_t WidthOf(const TermSize& size) {
        return std::clamp<std::size_t>(size.columns - 1, kMinColumns - 1, 100);
    }

    static std::string Bar(const PageModel& page, int id, std::string_view caption,
                           std::string_view percent, std::size_t width) {
        const auto it = page.bars.find(id);
        if (it == page.bars.end()) return {};
        const auto& bar = it->second;
        const std::size_t inside = width > 30 ? width - 30 : 10;
        std::size_t fill = 0;
        if (bar.high > bar.low) {
            const double part = static_cast<double>(bar.position - bar.low) /
                                static_cast<double>(bar.high - bar.low);
            fill =
                static_cast<std::size_t>(std::clamp(part, 0.0, 1.0) * static_cast<double>(inside));
        }
        std::string line = "  " + std::string(caption);
        line += Repeat(' ', line.size() < 12 ? 12 - line.size() : 1);
        return line + "[" + Repeat('=', fill) + Repeat(' ', inside - fill) + "] " +
               Printable(percent);
    }

    static std::string LabelOf(const PageModel& page, int id) {
        const auto it = page.labels.find(id);
        return it == page.labels.end() ? std::string() : it->second.text;
    }

    std::vector<std::string> Lines(std::size_t width) const {
        std::vector<std::string> lines;
        for (const auto& block : blocks_) {
            std::string heading = "\x1b[1m" + Fit(Printable(block.place), width) + "\x1b[0m";
            if (block.have_page) {
                const std::string version = LabelOf(block.page, app::kFieldFirmwareVersion);
                if (!version.empty())
                    heading += Fit("  firmware " + Printable(version),
                                   width > block.place.size() ? width - block.place.size() : 0);
            }
            lines.push_back(heading);
            if (block.have_page) {
                lines.push_back(Fit(Bar(block.page, firmware::kEraseBar, "Erase",
                                        LabelOf(block.page, app::kErasePercentLabel), width),
                                    width));
                lines.push_back(Fit(Bar(block.page, firmware::kDownloadBar,
                                        block.page.extended_groups ? "Groups" : "Download",
                                        LabelOf(block.page, app::kDownloadPercentLabel), width),
                                    width));
                lines.push_back(Fit(Bar(block.page, firmware::kWaitBar, "Wait", "", width), width));
                lines.push_back(
                    Fit("  " + Printable(LabelOf(block.page, app::kStatusLabel)), width));
            }
            for (const auto& line : block.log) lines.push_back(Fit("  " + line, width));
            for (const auto& note : block.notes) lines.push_back(Fit("  " + note, width));
        }
        if (box_) {
            const auto framed = FrameBox(*box_, std::min<std::size_t>(width, 76),
                                         box_waits_ ? "[ OK ]  press Enter" : "[ OK ]");
            lines.insert(lines.end(), framed.begin(), framed.end());
        }
        for (const auto& note : notes_) {
            for (const auto& line : WrapText(note, width)) lines.push_back(line);
        }
        return lines;
    }

    void CheckSize() {
        const TermSize size = QueryTermSize();
        const bool small =
            size.columns < kMinColumns || size.rows < Lines(WidthOf(size)).size() + 2;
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
        run_plain_.quiet = !small_;
        for (auto& block : blocks_) block.plain.quiet = !small_;
    }

    void Commit() {
        drawn_ = 0;
        last_frame_.clear();
        notes_.clear();
    }

    // The blocks as they ended stay on the screen, and nothing redraws them below what
    // follows.
    void End() {
        if (ended_) return;
        Redraw();
        Commit();
        ended_ = true;
    }

    void Redraw() {
        if (small_ || ended_) return;
        const TermSize size = QueryTermSize();
        std::string out;
        if (drawn_ > 0 && (size.columns != size_.columns || size.rows != size_.rows)) {
            out += "\x1b[H\x1b[2J";
            drawn_ = 0;
            last_frame_.clear();
        }
        size_ = size;
        const auto lines = Lines(WidthOf(size));
        std::string frame;
        for (const auto& line : lines) frame += line + "\x1b[K\n";
        if (frame == last_frame_) return;
        if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
        out += frame + "\x1b[J";
        Write(out);
        last_frame_ = std::move(frame);
        drawn_ = lines.size();
    }

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::deque<Block> blocks_;  // stays where it is as blocks are added
    std::vector<std::unique_ptr<Screen>> screens_;
    std::unique_ptr<Screen> run_;
    PlainScreen run_plain_;
    std::optional<BoxText> box_;
    bool box_waits_ = false;
    std::vector<std::string> notes_;
    std::string last_frame_;
    std::size_t drawn_ = 0;
    TermSize size_;
    bool small_ = false;
    bool ended_ = false;
};

}  // namespace

PageModel PageModel::FromTemplate() {
    PageModel page;
    for (const auto& control : resources::UpdatePageTemplate().controls) {
        if (control.id < 0) continue;
        if (control.kind == ControlKind::kProgress) {
            page.bars[control.id] = Bar{};
        } else {
            page.labels[control.id] = Label{std::string(control.text), true, std::nullopt, false};
        }
    }
    return page;
}

std::unique_ptr<Screen> MakeScreen(ScreenKind kind) {
    std::unique_ptr<Screen> screen;
    switch (kind) {
        case ScreenKind::kLive:
            screen = std::make_unique<LiveScreen>();
            break;
        case ScreenKind::kJson:
            screen = std::make_unique<JsonScreen>();
            break;
        case ScreenKind::kPlain:
        default:
            screen = std::make_unique<PlainScreen>();
    }
    return std::make_unique<LockedScreen>(std::move(screen));
}

std::unique_ptr<SeveralScreens> MakeSeveralScreens(ScreenKind kind) {
    if (kind == ScreenKind::kLive) return std::make_unique<SeveralLive>();
    return std::make_unique<SeveralLines>(kind == ScreenKind::kJson);
}

std::string OutcomeWords(std::string_view outcome) {
    if (outcome == "current") return "already current";
    return std::string(outcome);
}

std::vector<std::string> WrapText(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view paragraph =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string line;
        std::size_t i = 0;
        bool any = false;
        while (i < paragraph.size()) {
            while (i < paragraph.size() && (paragraph[i] == ' ' || paragraph[i] == '\r')) ++i;
            std::size_t j = i;
            while (j < paragraph.size() && paragraph[j] != ' ' && paragraph[j] != '\r') ++j;
            if (j == i) break;
            std::string_view word = paragraph.substr(i, j - i);
            i = j;
            while (!word.empty()) {
                const std::size_t need = line.empty() ? word.size() : line.size() + 1 + word.size();
                if (need <= width) {
                    if (!line.empty()) line += ' ';
                    line += word;
                    word = {};
                } else if (line.empty()) {
                    line = word.substr(0, width);
                    word.remove_prefix(width);
                    lines.push_back(line);
                    line.clear();
                } else {
                    lines.push_back(line);
                    line.clear();
                }
            }
            any = true;
        }
        if (!line.empty() || !any) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || c >= 0x80) {
                    // Texts from a controller are not known to be UTF-8.
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace qtc::ui::cli
