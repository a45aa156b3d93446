/*
 * Prepares a record folder given by name and writes UTC times as text. UtcTimestamp passes the
 * current second count to FormatUtcTimestamp, which splits it into days and seconds in the day and
 * works out the date from the days.
 */
#include "platform/records.h"

#include <chrono>
#include <ctime>

#include "platform/file.h"

namespace qtc::platform {

FixedRecordFolder::FixedRecordFolder(std::string folder, bool private_folder)
    : folder_(std::move(folder)), private_(private_folder) {
    // Either slash counts as a final separator, and an empty name stays empty.
    if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
}

std::optional<std::string> FixedRecordFolder::Prepare(std::string* why) {
    if (!PrepareFolder(folder_, private_, why)) return std::nullopt;
    return folder_;
}

std::string UtcTimestamp() {
    char text[kUtcTimestampSize];
    FormatUtcTimestamp(UnixSecondsNow(), text);
    return std::string(text, sizeof text);
}

void FormatUtcTimestamp(std::int64_t seconds, char* out) noexcept {
    std::int64_t days = seconds / 86400;
    std::int64_t in_day = seconds % 86400;
    // Division rounds toward zero, so times before 1970 borrow a day: -1 becomes day -1 and second
    // 86399, which is 23:59:59.
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian), counted in eras of 400
    // years that begin on 1 March, so that the leap day is the last of its year.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March always span 153 days. For 1970-01-01, day_of_year is 306:
    // shifted_month is 1532 / 153 = 10, day is 306 - 306 + 1 = 1, and month is 10 - 9 = 1. January
    // and February belong to the next calendar year, hence the 1 added to the year below.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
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
