#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::platform {

inline constexpr const char* kHistoryFileName = "history.jsonl";

// Where the program keeps its records: the result file, unless the operator names another,
// and the history of updates.
class RecordFolder {
  public:
    virtual ~RecordFolder() = default;
    // The folder, with its final separator, made when missing and checked (see
    // PrepareFolder); nullopt and `why` when it cannot be used.
    virtual std::optional<std::string> Prepare(std::string* why = nullptr) = 0;
    // The folder as Prepare would give it, without making or checking anything; nullopt
    // when it cannot be told.
    virtual std::optional<std::string> Path() const = 0;
};

// A folder named outright (tests, and a program told where its records go).
class FixedRecordFolder : public RecordFolder {
  public:
    explicit FixedRecordFolder(std::string folder, bool private_folder = true);
    std::optional<std::string> Prepare(std::string* why = nullptr) override;
    std::optional<std::string> Path() const override { return folder_; }

  private:
    std::string folder_;
    bool private_;
};

// The system configuration file: lines of name=value, blank lines and lines that begin
// with '#' skipped. "record-folder=/path" names the record folder in place of the default
// one, for every program that keeps records (a read-only root, a kiosk).
#if !defined(_WIN32)
inline constexpr const char* kConfigurationFile = "/etc/qtc3300-fwupdate.conf";
#endif
struct Configuration {
    std::optional<std::string> record_folder;
};
// nullopt and `why` (naming the line) at a line that is not understood.
std::optional<Configuration> ParseConfiguration(std::string_view text, std::string* why);

// The record folder that the operator chose: `given` (--record-folder), else the one that
// the configuration file at `configuration` names (none read when empty); nullopt when
// neither names one, and the default folder holds. `error` set when the file is there but
// cannot be read or is wrong: the choice is then not known and nothing may be written.
// Checked as the default folder is (PrepareFolder), private to a user, not to root.
std::optional<FixedRecordFolder> ChosenRecordFolder(const std::optional<std::string>& given,
                                                    const std::string& configuration,
                                                    std::string& error);

// The time now in UTC, as 2026-12-18T19:49:24Z.
std::string UtcTimestamp();

// `seconds` since 1970-01-01T00:00:00Z written as UtcTimestamp writes it, into exactly
// kUtcTimestampSize characters (no terminator). Plain arithmetic, no library call and no
// lock, so that a signal handler may use it (years 0 to 9999).
inline constexpr std::size_t kUtcTimestampSize = 20;
void FormatUtcTimestamp(std::int64_t seconds, char* out) noexcept;
// The system's time in seconds since 1970; safe in a signal handler.
std::int64_t UnixSecondsNow() noexcept;

}  // namespace qtc::platform
