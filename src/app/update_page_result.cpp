// The record of an update: the result file at the final failure, and the history entry.
#include <string>
#include <utility>

#include "app/update_journal.h"
#include "app/update_page.h"
#include "platform/file.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "program_resources.h"
#include "qtc/version.h"

namespace qtc::app {
namespace {

// The error-log lines in `text`, without their line ends.
std::vector<std::string> LogLines(std::string_view text) {
    // "A\r\nB\r\n" gives "A" and "B": the last line end adds no empty line. An empty line in the
    // middle is kept as an empty string, and a last line without a line end is still taken.
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::string> CUpdatePage::ResultFilePath(std::string* why) const {
    if (result_file_override_) return result_file_override_;
    auto folder = platform::Current().records->Prepare(why);
    if (!folder) return std::nullopt;
    // The name is appended without a separator, so the folder must already end in one.
    return *folder + std::string(kResultFileName);
}

void CUpdatePage::WriteResultFile() {
    ResultFileReport report;
    std::string why;
    if (const auto path = ResultFilePath(&why)) {
        report.path = *path;
        // The whole error log goes in, with the lines of all attempts, not just those of the last
        // one.
        report.written = platform::ReplaceFileContents(*path, "FAIL\r\n" + ErrorLog, &why);
    }
    if (report.written) {
        platform::Trace("result file written: " + report.path);
    } else {
        report.why = why;
        platform::Trace("result file not written: " + why);
    }
    // EndRecord copies this report into the history entry, so the file has to be written before
    // the record is ended.
    result_file_ = std::move(report);
}

void CUpdatePage::BeginRecord() {
    if (record_) return;
    HistoryEntry entry;
    entry.start = platform::UtcTimestamp();
    entry.path = DeviceRecord.DevicePath;
    entry.place = controller_place_.value_or(std::string());
    if (auto query = platform::Current().hid->OpenQuery(entry.path)) {
        if (const auto ids = query->Attributes()) {
            entry.vendor_id = ids->vendor_id;
            entry.product_id = ids->product_id;
        }
        entry.serial = query->SerialNumber();
    }
    entry.program_version = std::string(settings::kProgramVersion);
    entry.host = platform::Current().system->HostName();
    entry.image_sha256 = std::string(resources::BuiltInImageSha256());
    entry.string_e = StringE;
    entry.string_f = StringF;
    entry.version_before = FirmwareVersion;
    entry.sleep_held = sleep_held_;
    entry.run = NewRunId();
    entry.emulated = platform::Current().hid->Emulated();
    JournalUpdateStart(entry);
    record_ = std::move(entry);
    progress_step_ = nullptr;
    std::string why;
    const auto folder = platform::Current().records->Prepare(&why);
    auto file = folder ? platform::HeldAppendFile::Open(*folder + platform::kHistoryFileName, &why)
                       : nullptr;
    if (!file) platform::Trace("no history line for a stop at once: " + why);
    if (file && stop_record_.Begin(std::move(file))) {
        stop_record_inputs_.reset();
        RefreshStopRecord();
    } else {
        NoteProgress();
    }
}

HistoryEntry CUpdatePage::EntryNow() const {
    HistoryEntry entry = *record_;
    const std::size_t from = record_log_from_ <= ErrorLog.size() ? record_log_from_ : 0;
    entry.attempts.push_back({StatusLine, LogLines(std::string_view(ErrorLog).substr(from)), {}});
    const auto left = watch_.LeftInBootLoader();
    // Erased and not yet written: the version read before is no longer on the controller.
    entry.version_after = left ? std::string() : KnownVersion();
    entry.left = left;
    if (sleep_hold_) entry.suspends += sleep_hold_->Suspends();
    return entry;
}

void CUpdatePage::NoteProgress() {
    // After a stop has written the update's entry, a line of it in course would follow it.
    if (!record_ || stop_record_.Taken()) return;
    const StepWatch::Step step = watch_.Current();
    const char* name = StepWatch::NameOf(step);
    // An attach comes and goes within a wait every second: the wait says enough.
    if (!name || step == StepWatch::Step::kAttach || name == progress_step_) return;
    progress_step_ = name;
    HistoryEntry entry = EntryNow();
    entry.outcome = kInProgress;
    entry.step = name;
    std::string why;
    const auto folder = platform::Current().records->Prepare(&why);
    if (!folder || !platform::AppendToFile(*folder + platform::kHistoryFileName,
                                           HistoryLine(entry) + "\n", &why))
        platform::Trace("no history line for the update in course: " + why);
}

void CUpdatePage::RefreshStopRecord() {
    NoteProgress();
    if (!record_ || !stop_record_.Held()) return;
    StopRecordInputs inputs{watch_.LeftInBootLoader(), StatusLine, ErrorLog.size(),
                            record_->attempts.size(), KnownVersion()};
    if (stop_record_inputs_ == inputs) return;
    // As EndRecord would end it, with the attempt in course closed.
    HistoryEntry entry = EntryNow();
    entry.outcome = "stopped";
    // Erased and not yet written: the version read before is no longer on the controller.
    entry.version_after = inputs.left ? std::string() : inputs.version;
    entry.left = inputs.left;
    stop_record_.Publish(HistoryLineAround(entry));
    stop_record_inputs_ = std::move(inputs);
}

void CUpdatePage::NoteFailureReason() {
    failure_reason_ = transport::LastReason(DeviceHandle != 0 ? DeviceHandle : reason_handle_);
}

void CUpdatePage::EndAttempt(bool failed) {
    if (!record_) return;
    const std::size_t from = record_log_from_ <= ErrorLog.size() ? record_log_from_ : 0;
    record_->attempts.push_back(
        {StatusLine, LogLines(std::string_view(ErrorLog).substr(from)), {}});
    std::string reason = std::exchange(failure_reason_, {});
    if (failed && !reason.empty()) {
        record_->reason = reason;
        record_->attempts.back().reason = std::move(reason);
    }
    record_log_from_ = ErrorLog.size();
    RefreshStopRecord();
}

void CUpdatePage::EndRecord(std::string_view outcome) {
    if (!record_) return;
    // Taken back first, so that the entry is written once: by a stop, or here.
    if (!stop_record_.End()) {
        record_.reset();
        return;
    }
    // A failure's attempt ended with it; any other end closes the one in course.
    if (outcome != "failed") EndAttempt();
    HistoryEntry entry = std::move(*record_);
    record_.reset();
    if (sleep_hold_) entry.suspends += sleep_hold_->Suspends();
    entry.end = platform::UtcTimestamp();
    entry.outcome = outcome;
    entry.version_after =
        outcome == "closed" && watch_.LeftInBootLoader() ? std::string() : KnownVersion();
    if (outcome == "failed" && result_file_) {
        if (result_file_->written)
            entry.result_file = result_file_->path;
        else
            entry.result_file_error = result_file_->why;
    }
    std::string why;
    const auto folder = platform::Current().records->Prepare(&why);
    const bool written = folder && platform::AppendToFile(*folder + platform::kHistoryFileName,
                                                          HistoryLine(entry) + "\n", &why);
    history_error_ = written ? std::string() : why;
    if (!written) platform::Trace("history not written: " + why);
    JournalUpdateEnd(entry);
}

// A status noted after EndRecord is dropped. The final_failure hook runs while the entry is still
// open, the finished hook after it has been written.
void CUpdatePage::NoteExitStatus(int status) {
    if (record_) record_->exit_status = status;
}

void CUpdatePage::NoteLeft(std::string text) {
    if (record_) record_->left = std::move(text);
}

std::string CUpdatePage::KnownVersion() const {
    // The download releases the controller once its image is checked and the restart is
    // sent; what it shows on its page is then the version it had before.
    if (DownloadDone && DeviceHandle == 0) return TargetVersion;
    return FirmwareVersion;
}

void CUpdatePage::RecordClose() {
    EndRecord("closed");
}

}  // namespace qtc::app
