/*
 * Turns the front end's texts into terminal output and picks the screen that draws them. Page and
 * box contents are laid out as strings by the wrapping, framing and bar helpers, and Write puts
 * text on standard output according to one shared style and one flag for lost output. MakeScreen
 * builds the screen for the chosen kind and hands it out inside a LockedScreen. The style is a
 * plain global read on each write, so it has to be set before the first one.
 */
#include "ui/cli/screen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "dialog_template.h"
#include "platform/json_text.h"
#include "ui/cli/input.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli {
namespace screens {
namespace {

// Output to a terminal that has gone (a dropped session) or a pipe whose reader has gone
// is dropped: the update goes on to its end.
bool g_output_gone = false;
TextStyle g_style;

// The only character Ascii replaces; other bytes outside ASCII pass through as they are.
constexpr std::string_view kEllipsis = "\u2026";

// The front end's UTF-8 punctuation in ASCII, for a terminal whose locale is not UTF-8.
std::string Ascii(std::string_view text) {
    std::string out;
    for (auto at = text.find(kEllipsis); at != std::string_view::npos; at = text.find(kEllipsis)) {
        out += text.substr(0, at);
        out += "...";
        text.remove_prefix(at + kEllipsis.size());
    }
    return out += text;
}

}  // namespace

bool ColorsOn() {
    return g_style.colors;
}

// Gives an empty string with colours off, so callers can join sequences into a text without a test
// of their own.
std::string Sgr(std::string_view sequence) {
    return g_style.colors ? std::string(sequence) : std::string();
}

void Write(std::string_view text) {
    if (g_output_gone || g_stop_texts.output_frozen.load()) return;
    // Declared outside the block because `text` is pointed at it and is still read by the write
    // below.
    std::string ascii;
    if (!g_style.utf8 && text.find(kEllipsis) != std::string_view::npos) {
        ascii = Ascii(text);
        text = ascii;
    }
    // Cleared first so that an older error is not taken for this write's. Only the three codes
    // below stop later output for good; after another failure this text may be lost, but the next
    // call tries again. EPIPE is seen here only if SIGPIPE has not ended the process.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        if (errno == EIO || errno == EPIPE || errno == ENXIO) g_output_gone = true;
        std::clearerr(stdout);
    }
}

// Counts the bytes that do not continue a UTF-8 sequence, so the three-byte ellipsis is one
// column. A double-width character also counts as one.
std::size_t Columns(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Drops line ends and turns other control bytes, tabs included, into '?'. Bytes from 0x80 up are
// kept, so UTF-8 survives.
std::string CleanLine(std::string_view line) {
    std::string out;
    for (const char c : line) {
        if (c == '\r' || c == '\n') continue;
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    return out;
}

// Stricter than CleanLine: line ends become '?' too, and so does a C1 control in its two-byte
// UTF-8 form. C2 9B gives one '?', while C2 A0 is kept.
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

std::string BarCells(const PageModel::Bar& bar, std::size_t inside, char mark) {
    std::size_t fill = 0;
    // An empty or reversed range leaves the bar blank and avoids dividing by zero. The share is
    // clamped before the cast, as a negative double has no defined unsigned value. With a range of
    // 0 to 100, position 55 and 10 cells, 5.5 is cut to 5 marks.
    if (bar.high > bar.low) {
        const double part =
            static_cast<double>(bar.position - bar.low) / static_cast<double>(bar.high - bar.low);
        fill = static_cast<std::size_t>(std::clamp(part, 0.0, 1.0) * static_cast<double>(inside));
    }
    std::string cells = "[";
    cells += Repeat(mark, fill);
    cells += Repeat(' ', inside - fill);
    return cells += "]";
}

std::vector<std::string> FrameBox(const BoxText& box, std::size_t width, std::string_view footer) {
    // The floor keeps the unsigned subtractions below from wrapping. At width 20, `inner` is 16
    // and a caption is cut to 14, so the top row is at most 18 long before its dash and corner.
    width = std::max<std::size_t>(width, 20);
    const std::size_t inner = width - 4;
    std::vector<std::string> lines;
    std::string top = "+- " + Fit(box.caption, inner - 2) + " ";
    top += Repeat('-', width - 1 - top.size()) + "+";
    lines.push_back(top);
    // WrapText returns no line longer than `inner`, which the padding relies on.
    for (const auto& line : WrapText(box.text, inner)) {
        lines.push_back("| " + line + Repeat(' ', inner - line.size()) + " |");
    }
    if (!footer.empty()) {
        const std::string text = Fit(footer, inner);
        lines.push_back("| " + Repeat(' ', inner) + " |");
        lines.push_back("| " + Repeat(' ', inner - text.size()) + text + " |");
    }
    std::string bottom = "+";
    bottom += Repeat('-', width - 2);
    lines.push_back(bottom += "+");
    return lines;
}

}  // namespace screens

using resources::ControlKind;
using screens::LockedScreen;

void SetTextStyle(TextStyle style) {
    screens::g_style = style;
}

PageModel PageModel::FromTemplate() {
    PageModel page;
    for (const auto& control : resources::UpdatePageTemplate().controls) {
        // Controls with a negative id get no entry, since the maps are keyed by id.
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
            screen = screens::MakeLiveScreen();
            break;
        case ScreenKind::kJson:
            screen = screens::MakeJsonScreen();
            break;
        case ScreenKind::kPlain:
        // An unlisted kind also gets the plain screen, so the wrapper is never given a null one.
        default:
            screen = std::make_unique<screens::PlainScreen>();
    }
    return std::make_unique<LockedScreen>(std::move(screen));
}

std::string OutcomeWords(std::string_view outcome) {
    if (outcome == "current") return QTC_TR("already current");
    if (outcome == "updated") return QTC_TR("updated");
    if (outcome == "failed") return QTC_TR("failed");
    if (outcome == "closed") return QTC_TR("closed");
    // An unknown outcome is shown as it came.
    return std::string(outcome);
}

namespace {

// The next word of `paragraph` from `at`, the spaces and carriage returns before it passed
// over; empty at the paragraph's end.
std::string_view NextWord(std::string_view paragraph, std::size_t& at) {
    while (at < paragraph.size() && (paragraph[at] == ' ' || paragraph[at] == '\r')) ++at;
    // A tab is no separator and stays in its word.
    std::size_t end = at;
    while (end < paragraph.size() && paragraph[end] != ' ' && paragraph[end] != '\r') ++end;
    const std::string_view word = paragraph.substr(at, end - at);
    at = end;
    return word;
}

// One word onto the line being filled, the lines it fills pushed; a word wider than a whole
// line is cut into pieces of its width.
void AddWord(std::string_view word, std::size_t width, std::string& line,
             std::vector<std::string>& lines) {
    // With width 5, "ab" on the line and the word "abcdefgh", "ab" is pushed, then "abcde", and
    // "fgh" stays on the line for the next word.
    while (!word.empty()) {
        const std::size_t need = line.empty() ? word.size() : line.size() + 1 + word.size();
        if (need <= width) {
            if (!line.empty()) line += ' ';
            line += word;
            word = {};
        } else if (line.empty()) {
            // Needs a width of at least 1, or the word would never get shorter; WrapText sees to
            // that.
            line = word.substr(0, width);
            word.remove_prefix(width);
            lines.push_back(line);
            line.clear();
        } else {
            lines.push_back(line);
            line.clear();
        }
    }
}

// An empty paragraph, or one of spaces only, keeps its empty line.
void WrapParagraph(std::string_view paragraph, std::size_t width, std::vector<std::string>& lines) {
    std::string line;
    std::size_t at = 0;
    bool any = false;
    for (auto word = NextWord(paragraph, at); !word.empty(); word = NextWord(paragraph, at)) {
        AddWord(word, width, line, lines);
        any = true;
    }
    // AddWord leaves the last line unpushed, so it is added here.
    if (!line.empty() || !any) lines.push_back(line);
}

}  // namespace

// Each newline starts a new paragraph, so "a\n" gives "a" and an empty line, and an empty text
// gives one empty line.
std::vector<std::string> WrapText(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        WrapParagraph(
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
            width, lines);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string JsonString(std::string_view text) {
    // Texts from a controller are not known to be UTF-8: each byte as its code point.
    return platform::JsonString(text);
}

}  // namespace qtc::ui::cli
