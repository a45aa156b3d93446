/*
 * Turns pages, boxes, log lines, notes and outcomes into lines of text, either as JSON records or
 * as plain captioned lines. Both forms compare a new page with what they saw last, so a refresh
 * that changes nothing writes nothing: the JSON form keeps the whole last page, the plain form
 * just three label texts. JSON records go through a member function that puts the place in front,
 * plain lines through Out, which adds the prefix; both end in the shared Write. The plain form
 * keeps comparing while it is quiet, so it can take over from a live view in the middle of a run.
 */
#include <algorithm>
#include <cstdio>

#include "app/update_page.h"
#include "firmware/stage_host.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli::screens {
namespace {

// Fixed, as the plain lines do not depend on the terminal's size. A prefix comes on top of these
// columns.
constexpr std::size_t kPlainBoxWidth = 76;

// Each line of `text` with `prefix` in front of it.
std::string Prefixed(std::string_view prefix, std::string_view text) {
    if (prefix.empty()) return std::string(text);
    std::string out;
    // With the prefix "A: ", "x\ny\n" becomes "A: x\nA: y\n": the loop ends with the text, so no
    // bare prefix follows the last line end.
    while (!text.empty()) {
        const auto end = text.find('\n');
        out += prefix;
        out += text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        // The test for npos matters: npos + 1 wraps to 0, which would remove nothing and keep the
        // loop going for ever.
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

// A text of the front end's own, UTF-8: each character as itself or as \uXXXX.
std::string JsonUtf8String(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length test sends a sequence cut short by the end of the text to the single-byte
        // branch, instead of reading past the end.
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
            // JsonString does the escaping of a single byte; its quotes are cut off here, since
            // the whole text gets one pair at the end.
            const std::string one = JsonString(text.substr(i, 1));
            out += one.substr(1, one.size() - 2);
            ++i;
        }
    }
    return "\"" + out + "\"";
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

// Writes one JSON object per line for each change. It takes no lock of its own, so calls from
// several threads need a LockedScreen around it.
class JsonScreen : public Screen {
  public:
    explicit JsonScreen(std::string place = {}) : place_(std::move(place)) {}
    void Show(const PageModel& page) override {
        if (page.title != last_.title) {
            Write("{\"event\":\"title\",\"text\":" + JsonString(page.title) + "}\n");
        }
        // A percent label that has gone from the page counts as an empty text, so its going is
        // reported once with "text" empty.
        Label(page, app::kErasePercentLabel, "erase");
        Label(page, app::kDownloadPercentLabel, "download");
        for (const auto& [id, bar] : page.bars) {
            // A bar that was not on the last page is reported whatever its values are. One that
            // has gone gets no record.
            const auto old = last_.bars.find(id);
            if (old != last_.bars.end() && old->second.low == bar.low &&
                old->second.high == bar.high && old->second.position == bar.position)
                continue;
            Write("{\"event\":\"bar\",\"bar\":\"" + std::string(BarName(id)) + "\",\"low\":" +
                  std::to_string(bar.low) + ",\"high\":" + std::to_string(bar.high) +
                  ",\"position\":" + std::to_string(bar.position) + "}\n");
        }
        // Unlike the percent labels, a status label that is missing from the page is passed over
        // and not reported as empty.
        if (const auto it = page.labels.find(app::kStatusLabel);
            it != page.labels.end() && Text(last_, app::kStatusLabel) != it->second.text) {
            Write("{\"event\":\"status\",\"text\":" + JsonString(it->second.text) + "}\n");
        }
        // Must come after all the comparisons above: they, and Label(), read the page before this
        // one from last_.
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
    void Guidance(std::string_view text) override {
        Write("{\"event\":\"guidance\",\"text\":" + JsonUtf8String(text) + "}\n");
    }
    void Note(std::string_view text) override {
        Write("{\"event\":\"note\",\"text\":" + JsonUtf8String(text) + "}\n");
    }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        // A missing file name or error is written as a bare null, which a reader can tell from an
        // empty string.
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
        // The qualified name is needed: a plain Write here would be this member calling itself.
        if (place_.empty()) return screens::Write(text);
        const std::string member = "{\"place\":" + JsonString(place_) + ",";
        std::string out;
        for (const auto& line : WrapLines(text)) {
            // The record's own brace is replaced by the one in `member`: with the place "A",
            // {"event":"box_closed"} becomes {"place":"A","event":"box_closed"}.
            out += line.starts_with('{') ? member + line.substr(1) : line;
        }
        screens::Write(out);
    }
    std::string place_;
    // Starts empty: the first refresh reports every text that is not empty, and every bar.
    PageModel last_;
};

}  // namespace

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
    const std::vector<std::string> head = {QTC_TR("place"), QTC_TR("before"), QTC_TR("after"),
                                           QTC_TR("outcome"), QTC_TR("result file")};
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size());
    for (const auto& row : rows) {
        cells.push_back(
            {CleanLine(row.place), CleanLine(row.version_before),
             row.version_after.empty() ? std::string(QTC_TR("none")) : CleanLine(row.version_after),
             OutcomeWords(row.outcome),
             row.result_file ? CleanLine(*row.result_file) : std::string("-")});
    }
    std::vector<std::size_t> widths;
    widths.reserve(head.size());
    // The heads are measured in bytes, which is at least their columns, so the subtraction in
    // row_text cannot go below zero for them.
    for (const auto& name : head) widths.push_back(name.size());
    for (const auto& line : cells) {
        // The cells of a row must match the heads in number and order, as both index `widths`.
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], Columns(line[i]));
    }
    auto row_text = [&](const std::vector<std::string>& line) {
        std::string out = " ";
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += ' ';
            out += line[i];
            // Pads to the column's width and one more; with the space before the next cell the gap
            // is at least two. A cell of 2 columns in a column 5 wide gets 4 spaces here. The last
            // cell is left unpadded, so lines do not end in blanks.
            if (i + 1 < line.size()) out += Repeat(' ', widths[i] - Columns(line[i]) + 1);
        }
        return out + "\n";
    };
    std::string text = QTC_TR("Summary:\n") + row_text(head);
    for (const auto& line : cells) text += row_text(line);
    return text;
}

void PlainScreen::Show(const PageModel& page) {
    Changed(erase_, page, app::kErasePercentLabel, "Erase :");
    // The caption is chosen at each refresh but written just when the percentage changes. data()
    // can stand for a C string here because the view covers a whole literal.
    Changed(download_, page, app::kDownloadPercentLabel,
            page.extended_groups ? QTC_TR(kGroupsCaption.data()) : kDownloadCaption);
    Changed(status_, page, app::kStatusLabel, "");
}

void PlainScreen::LogLine(std::string_view line) {
    if (!quiet) Out(QTC_TR("Error log: ") + CleanLine(line) + "\n");
}

void PlainScreen::ShowBox(const BoxText& box, bool waits) {
    if (quiet) return;
    std::string out;
    // The box is gathered into one text and written with a single call; Out then marks each of its
    // lines with the prefix.
    for (const auto& line :
         FrameBox(box, kPlainBoxWidth, waits ? QTC_TR("[ OK ]  press Enter") : ""))
        out += line + "\n";
    Out(out);
}

void PlainScreen::Note(std::string_view text) {
    if (!quiet) Out(std::string(text) + "\n");
}

void PlainScreen::Outcome(int, std::string_view, std::string_view text,
                          const std::optional<std::string>&, const std::optional<std::string>&) {
    if (!quiet) Out(std::string(text) + "\n");
}

void PlainScreen::Summary(const std::vector<SummaryRow>& rows) {
    if (!quiet) Out(SummaryTable(rows));
}

void PlainScreen::Guidance(std::string_view text) {
    if (!quiet) Out(std::string(text) + "\n");
}

void PlainScreen::Changed(std::string& last, const PageModel& page, int id,
                          std::string_view caption) {
    const auto it = page.labels.find(id);
    // A label missing from the page leaves `last` as it was, so if it comes back with the same
    // text nothing is written.
    if (it == page.labels.end() || it->second.text == last) return;
    // Stored before the test for quiet: when the plain lines take over from the live view, texts
    // it has already shown are not written again.
    last = it->second.text;
    if (quiet) return;
    Out(caption.empty() ? CleanLine(last) + "\n" : std::string(caption) + CleanLine(last) + "\n");
}

void PlainScreen::Out(std::string_view text) {
    Write(Prefixed(prefix_, text));
}

// JsonScreen is local to this file, so other files get one through this function.
std::unique_ptr<Screen> MakeJsonScreen(std::string place) {
    return std::make_unique<JsonScreen>(std::move(place));
}

}  // namespace qtc::ui::cli::screens
