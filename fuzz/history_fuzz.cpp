// libFuzzer target for the history reader: the file is the user's, and anything may have
// been written into it. Besides crashes: the lines shown are the file's, in order; an entry
// shown as text has no control character but its line ends and is UTF-8; and an entry written
// back is one line of ASCII that reads as the same entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/history.h"
#include "platform/json_text.h"

using namespace qtc::app;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// What a terminal is shown: UTF-8 without C0 (but the line end), DEL or C1 characters.
bool Printable(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = qtc::platform::DecodeUtf8(text, i);
        if (ch.length == 0) return false;
        if ((ch.code < 0x20 && ch.code != '\n') || ch.code == 0x7F ||
            (ch.code >= 0x80 && ch.code < 0xA0)) {
            return false;
        }
        i += ch.length;
    }
    return true;
}

// Printable ASCII: a written line is that whatever its texts hold.
const std::string kAscii = [] {
    std::string ascii;
    for (char c = ' '; c <= '~'; ++c) ascii += c;
    return ascii;
}();

// Earlier versions wrote each byte of UTF-8 as its own escape, so escapes of U+0080 to U+00FF
// that spell UTF-8 are read as that text ("\u00c3\u00bc" as U+00FC): only a text without
// those, and without bytes that are no UTF-8, is sure to come back as it went.
bool ComesBack(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = qtc::platform::DecodeUtf8(text, i);
        if (ch.length == 0 || (ch.code >= 0x80 && ch.code <= 0xFF)) return false;
        i += ch.length;
    }
    return true;
}

bool SameText(const std::string& a, const std::string& b) {
    return !ComesBack(a) || a == b;
}

bool SameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || SameText(*a, *b));
}

bool SameAttempts(const HistoryEntry& a, const HistoryEntry& b) {
    if (a.attempts.size() != b.attempts.size()) return false;
    for (std::size_t i = 0; i < a.attempts.size(); ++i) {
        const auto& x = a.attempts[i];
        const auto& y = b.attempts[i];
        if (!SameText(x.status, y.status) || x.log.size() != y.log.size()) return false;
        for (std::size_t k = 0; k < x.log.size(); ++k) {
            if (!SameText(x.log[k], y.log[k])) return false;
        }
    }
    return true;
}

// An entry written and read back: every number, mark and text that can come back does.
bool SameEntry(const HistoryEntry& a, const HistoryEntry& b) {
    return SameText(a.start, b.start) && SameText(a.end, b.end) && SameText(a.path, b.path) &&
           SameText(a.place, b.place) && SameText(a.serial, b.serial) &&
           SameText(a.program_version, b.program_version) && a.vendor_id == b.vendor_id &&
           a.product_id == b.product_id && SameText(a.string_e, b.string_e) &&
           SameText(a.string_f, b.string_f) && SameText(a.version_before, b.version_before) &&
           SameText(a.version_after, b.version_after) && SameAttempts(a, b) &&
           SameText(a.outcome, b.outcome) && a.exit_status == b.exit_status &&
           SameText(a.left, b.left) && SameText(a.result_file, b.result_file) &&
           SameText(a.result_file_error, b.result_file_error) && a.sleep_held == b.sleep_held &&
           a.suspends == b.suspends && SameText(a.run, b.run) && a.emulated == b.emulated &&
           SameText(a.step, b.step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    std::size_t previous = 0;
    for (const auto& record : ReadHistory(text)) {
        Check(record.line_number > previous && record.line_number <= lines);
        previous = record.line_number;
        Check(record.line.data() >= text.data() &&
              record.line.data() + record.line.size() <= text.data() + text.size());
        Check(record.line.find('\n') == std::string_view::npos);
        if (!record.entry) {
            Check(!record.interrupted);
            continue;
        }
        const HistoryEntry& entry = *record.entry;
        Check(!entry.start.empty() && !entry.outcome.empty());
        Check(!record.interrupted || entry.outcome == kInProgress);
        Check(Printable(HistoryText(entry)));
        const std::string written = HistoryLine(entry);
        Check(written.find_first_not_of(kAscii) == std::string::npos);
        const auto back = ParseHistoryLine(written);
        Check(back.has_value());
        Check(SameEntry(entry, *back));
    }
    return 0;
}
