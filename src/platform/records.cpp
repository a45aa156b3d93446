/*
 * Settles which folder the records go to and writes the time stamps for them. ChosenRecordFolder
 * takes the operator's path or, failing that, reads the configuration file and has
 * ParseConfiguration check it line by line. The result is a FixedRecordFolder, and the folder
 * itself is made and checked only when Prepare is called. The time stamp code is separate:
 * UtcTimestamp passes the clock's seconds to FormatUtcTimestamp.
 */
#include "platform/records.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>

#include "platform/file.h"

namespace qtc::platform {

FixedRecordFolder::FixedRecordFolder(std::string folder, bool private_folder)
    : folder_(std::move(folder)), private_(private_folder) {
    // An empty name stays empty, since a lone '/' would turn it into the root folder.
    if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
}

std::optional<std::string> FixedRecordFolder::Prepare(std::string* why) {
    if (!PrepareFolder(folder_, private_, why)) return std::nullopt;
    return folder_;
}

namespace {

std::string_view TrimBlanks(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    // Lines are split at '\n' alone, so a file with Windows line ends leaves a '\r' here.
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r'))
        t.remove_suffix(1);
    return t;
}

// What is wrong with a setting's line (after its number), or nullptr.
const char* SettingProblem(std::string_view line) {
    // The first '=' divides the line, so a path may contain others: "record-folder=/a=b" gives
    // "/a=b".
    const auto eq = line.find('=');
    // A setting misread would put root's records where no one looks: refused whole.
    if (eq == std::string_view::npos || TrimBlanks(line.substr(0, eq)) != "record-folder") {
        return " is not understood";
    }
    const std::string_view value = TrimBlanks(line.substr(eq + 1));
    // Must come before the next check, as front() on an empty view is undefined.
    if (value.empty()) return ": record-folder is empty";
    if (value.front() != '/') return ": record-folder is not absolute";
    return nullptr;
}

}  // namespace

std::optional<Configuration> ParseConfiguration(std::string_view text, std::string* why) {
    Configuration configuration;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' uses up the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counts blank and comment lines too, so the number matches what an editor shows.
        ++number;
        line = TrimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (const char* problem = SettingProblem(line)) {
            if (why) *why = "line " + std::to_string(number) + problem;
            return std::nullopt;
        }
        // When the setting is repeated, the last one wins.
        configuration.record_folder = std::string(TrimBlanks(line.substr(line.find('=') + 1)));
    }
    return configuration;
}

std::optional<FixedRecordFolder> ChosenRecordFolder(const std::optional<std::string>& given,
                                                    const std::string& configuration,
                                                    std::string& error) {
    // Callers tell the two kinds of nullopt apart by this string: empty means that no folder was
    // chosen.
    error.clear();
    std::optional<std::string> folder = given;
    if (!folder && !configuration.empty()) {
        std::string why;
        bool missing = false;
        const auto text = ReadConfigurationFile(configuration, &why, &missing);
        if (!text && !missing) {
            error = why;
            return std::nullopt;
        }
        if (text) {
            const auto parsed = ParseConfiguration(*text, &why);
            if (!parsed) {
                error = configuration + ": " + why;
                return std::nullopt;
            }
            folder = parsed->record_folder;
        }
    }
    if (!folder) return std::nullopt;
#if defined(_WIN32)
    const bool private_folder = true;
#else
    const bool private_folder = ::geteuid() != 0;
#endif
    return FixedRecordFolder(AbsolutePath(*folder), private_folder);
}

std::string UtcTimestamp() {
    char text[kUtcTimestampSize];
    FormatUtcTimestamp(UnixSecondsNow(), text);
    return std::string(text, sizeof text);
}

void FormatUtcTimestamp(std::int64_t seconds, char* out) noexcept {
    std::int64_t days = seconds / 86400;
    std::int64_t in_day = seconds % 86400;
    // Division rounds toward zero, so -1 gives day 0 and second -1; this turns it into day -1 and
    // second 86399, 1969-12-31T23:59:59Z.
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian), counted in eras of 400
    // years that begin on 1 March, so that the leap day is the last of its year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 2000-02-29, days is 11016, z 730484, era
    // 4 and day_of_era 146096; then (146096 - 100 + 4 - 1) / 365 is 399, day_of_year 365,
    // shifted_month 11 and day 29.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the year that began the March before: 399 + 1600 + 1 is 2000.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // Fills from the right, so short values get leading zeros: put(5, 2, 2) writes "02".
    const auto put = [&out](std::size_t at, std::int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, in_day / 3600, 2);
    out[13] = ':';
    put(14, in_day / 60 % 60, 2);
    out[16] = ':';
    put(17, in_day % 60, 2);
    out[19] = 'Z';
}

}  // namespace qtc::platform
