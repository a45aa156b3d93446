#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/history.h"
#include "app/page_window.h"
#include "app/step_watch.h"
#include "app/stop_record.h"
#include "firmware/firmware_image.h"
#include "firmware/stage_host.h"
#include "platform/hid.h"
#include "platform/sleep_inhibitor.h"
#include "platform/translation.h"
#include "qtc/version.h"
#include "transport/device_api.h"

namespace qtc::app {

// Control ids of the update page.
inline constexpr int kFieldStringF = 1000;
inline constexpr int kFieldStringE = 1001;
inline constexpr int kFieldFirmwareVersion = 1002;
inline constexpr int kFieldLoaderMajor = 1011;
inline constexpr int kFieldLoaderMinor = 1012;
inline constexpr int kFieldLoaderStatus = 1013;
inline constexpr int kWarningLabel = 1023;
inline constexpr int kErasePercentLabel = 1009;
inline constexpr int kDownloadPercentLabel = 1010;
inline constexpr int kStatusLabel = 1017;
// The sheet's own buttons.
inline constexpr int kSheetOk = 1;
inline constexpr int kSheetCancel = 2;

// Timers of the page window.
inline constexpr unsigned kEraseWaitTimer = 1;
inline constexpr unsigned kDownloadWaitTimer = firmware::kDownloadWaitTimer;
inline constexpr unsigned kPresenceTimer = 3;

inline constexpr std::string_view kTitle = "QTC3300 FWUpdate v" QTC_PROGRAM_VERSION " for Kestrin";
inline constexpr std::string_view kNoLinkSuffix = " - No Link";
inline constexpr std::string_view kResultFileName = "FW_UpdateResult.txt";
// What the system shows of the hold on sleep and shutdown during an update.
inline constexpr std::string_view kSleepHoldWho = "QTC3300 FWUpdate";
inline constexpr std::string_view kSleepHoldWhy = "Updating the touch controller's firmware";
// Told to the operator when the system would not hold them off (no logind, or refused),
// followed by the reason.
inline constexpr std::string_view kSleepNotHeldText = QTC_TR_NOOP(
    "Sleep and shutdown could not be held off for the update; keep the machine "
    "awake and running until it ends. Reason: ");
inline constexpr std::uint32_t kRed = 0x000000FF;
// The button face of the classic desktop, for windows that have no palette to ask.
inline constexpr std::uint32_t kDefaultButtonFace = 0x00F0F0F0;

// A progress bar of the page, by control id; its state lives in the window.
class CProgressCtrl {
  public:
    explicit CProgressCtrl(int id) : id_(id) {}
    void Attach(PageWindow* window) { window_ = window; }
    void SetRange(std::uint16_t low, std::uint16_t high);
    void SetPos(int position);
    void SetStep(int step);
    int Id() const { return id_; }

  private:
    int id_;
    PageWindow* window_ = nullptr;
};

// A solid brush of one colour.
struct CBrush {
    std::uint32_t color = 0;
};

// A static label that paints itself: its own text colour on a background colour read
// once, at construction, from the platform's button face.
class CColorLabel {
  public:
    CColorLabel(int id, std::uint32_t button_face);
    virtual ~CColorLabel() = default;
    void Attach(PageWindow* window) { window_ = window; }

    // Stores the text colour and repaints the label at once.
    void SetLabelTextColor(std::uint32_t color);

    struct CtlColors {
        std::uint32_t background;
        std::uint32_t text;
        const CBrush* brush;
    };
    // What the label answers when asked for its colours.
    CtlColors OnCtlColor() const { return {background_color_, text_color_, &background_brush_}; }
    int Id() const { return id_; }

  private:
    int id_;
    PageWindow* window_ = nullptr;
    CBrush background_brush_;
    std::uint32_t background_color_;
    std::uint32_t text_color_ = 0;
};

// The update page: the owner of one update (the image, the held controller, the error
// log, the texts and bars) and the handlers that drive it. Toolkit-free: it reaches its
// window only through PageWindow, which delivers its messages, timers and notices.
class CUpdatePage : public firmware::StageHost, public PageHandlers {
  public:
    explicit CUpdatePage(std::uint32_t button_face = kDefaultButtonFace);
    // Closes a held controller and asks the loop to end with exit code 1.
    ~CUpdatePage() override;
    CUpdatePage(const CUpdatePage&) = delete;
    CUpdatePage& operator=(const CUpdatePage&) = delete;

    // The window that shows the page; set before OnInitDialog, outlives the page's use
    // of it.
    void AttachWindow(PageWindow* window);
    // The window's controls exist: start values, the image, notices, the first attach,
    // the presence poll and the first step. Returns 1.
    int OnInitDialog();
    void InitPageState();

    // Presentation.
    void UpdateData();  // pushes every bound text field into its label
    void UpdateTitle();
    static bool StringsEqual(std::string_view a, std::string_view b) { return a == b; }

    // The image.
    int ParseFirmwareImage();
    int LoadFirmware();

    // Loader test and stages.
    int IsLoader() const;
    int RunEraseStage();
    int RunDownloadStage();

    // Attach.
    int AttachController();
    // The parts of AttachController, in their order.
    bool FindTheController();
    bool OpenTheController();
    bool QueryTheLoader();
    void HideIdentificationLabels();
    static int OnHidDeviceFound(void* context, const char* device_path, const char* product_name,
                                std::int32_t input_report_length,
                                std::int32_t output_report_length);
    // What every enumeration callback of the program does: traces the path and keeps it,
    // cut to the record's room, with the report lengths.
    static void KeepFoundDevice(transport::DeviceRecord& record, const char* device_path,
                                std::int32_t input_report_length,
                                std::int32_t output_report_length);
    // Reads 'E', 'F' and the firmware version, in that order, each into a zero-filled
    // 64-byte buffer; a query that fails leaves its text empty.
    static void ReadIdentification(transport::DeviceHandle handle, std::string& string_e,
                                   std::string& string_f, std::string& version);
    void ReleaseController() override;
    void RegisterHandleNotification();
    void UnregisterHandleNotification();
    void RegisterInterfaceNotification();

    // The sequence.
    int OnUpdateStep();
    // The steps of OnUpdateStep, in their order.
    void StepLoadImage();
    void StepErase();
    void StepDownload();
    void StepReset();
    void ResetLoader();
    void ResetController();
    void StepFinish();
    int OnUpdateFailed();
    int OnDeviceRemoved();
    bool PostPageMessage(std::uint32_t message);
    void ClearStepFlags();
    static bool IsOsVersion61();

    // PageHandlers.
    std::intptr_t OnPageMessage(std::uint32_t message) override;
    void OnTimer(unsigned timer) override;
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override;

    // The place of the controller this page updates (the HID system's PlaceOf). Once set,
    // by the caller or by the first attach, every attach takes only a controller there.
    void SetControllerPlace(std::string place) { controller_place_ = std::move(place); }
    const std::optional<std::string>& ControllerPlace() const { return controller_place_; }

    // Where the result file goes; without it, in the platform's record folder (nullopt,
    // with `why`, when that folder cannot be used).
    void SetResultFilePath(std::string path) { result_file_override_ = std::move(path); }
    std::optional<std::string> ResultFilePath(std::string* why = nullptr) const;

    // How the result file's write at the last final failure went.
    struct ResultFileReport {
        std::string path;  // empty when not even the path could be told
        bool written = false;
        std::string why;  // when not written
    };
    const std::optional<ResultFileReport>& ResultFile() const { return result_file_; }

    // The history entry of the update in course, from its first step to its end (none
    // between updates). It is written to the history when the update ends: a finish before
    // its box, a final failure after the final_failure hook, the target version after the
    // quit request, a close when RecordClose runs (at the latest when the page goes).
    const std::optional<HistoryEntry>& UpdateInCourse() const { return record_; }
    // What only a front end knows, for the entry of the update in course (nothing when
    // none is): the exit status the program ends with, and what a stop left the
    // controller in ("Stopped during the download: ...").
    void NoteExitStatus(int status);
    void NoteLeft(std::string text);
    // The firmware version as far as it is known now: once the new firmware has been
    // written and checked and the controller has not been attached since, the version it
    // carries; otherwise what the controller reported last.
    std::string KnownVersion() const;
    // Ends the update in course as closed and writes its entry; nothing when none is.
    void RecordClose();
    // Why the last entry could not be written to the history; empty when it was.
    const std::string& HistoryError() const { return history_error_; }

    // What a front end may want to know beyond what the window shows; not part of the
    // page's logic.
    struct Events {
        std::function<void()> finished;       // the finish step has run, its box dismissed
        std::function<void()> final_failure;  // the result file has been written
        // Something the operator should know that the page's own texts do not say (sleep
        // and shutdown not held off); at most once per note and page.
        std::function<void(const std::string&)> note;
        // An update begins (true: its first step) or ends (false), as sleep is held off
        // for it; a close may end the page with none told.
        std::function<void(bool)> update_in_course;
    };
    Events events;
    // Which step runs or waits and what a stop leaves; readable from any thread.
    StepWatch& Watch() { return watch_; }
    const StepWatch& Watch() const { return watch_; }

    // StageHost.
    transport::DeviceHandle HeldHandle() const override { return DeviceHandle; }
    const transport::DeviceRecord& HeldRecord() const override { return DeviceRecord; }
    const firmware::FirmwareImage& Image() const override { return *FirmwareImage; }
    firmware::FirmwareImage& MutableImage() { return *FirmwareImage; }
    void SetBarRange(int bar, std::uint16_t low, std::uint16_t high) override;
    void SetBarPos(int bar, int position) override;
    void SetBarStep(int bar, int step) override;
    void SetErasePercentText(std::string text) override { ErasePercent = std::move(text); }
    void SetDownloadPercentText(std::string text) override { DownloadPercent = std::move(text); }
    void SetStatusLine(std::string text) override { StatusLine = std::move(text); }
    void AppendErrorLog(std::string_view entry) override { ErrorLog.append(entry); }
    void Refresh() override { UpdateData(); }
    void RepaintNow() override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override;
    void SetWaitSeconds(int seconds) override { WaitSeconds = seconds; }
    void SetTimer(unsigned timer, std::uint32_t period_ms) override;
    void KillTimer(unsigned timer);

    // The page's fields, in order. The image is large, so it lives on the heap.
    std::unique_ptr<firmware::FirmwareImage> FirmwareImage;
    transport::DeviceHandle DeviceHandle = 0;
    transport::DeviceRecord DeviceRecord;
    std::string TargetVersion = "1.213";
    std::int32_t SupportPnP = 1;
    std::int32_t AutoRun = 1;
    std::int32_t AutoExit = 0;
    std::int32_t AutoRetry = 1;
    std::int32_t ImageLoaded = 0;
    std::int32_t EraseDone = 0;
    std::int32_t DownloadDone = 0;
    std::int32_t ResetDone = 0;
    std::int32_t RetryPending = 0;
    std::int32_t WaitSeconds = 0;
    std::int32_t WaitLimit = 60;
    std::int32_t RetryCnt = 3;
    std::string ErrorLog;
    platform::NoticeRegistration HandleNotice = 0;
    platform::NoticeRegistration InterfaceNotice = 0;
    CProgressCtrl EraseBar{firmware::kEraseBar};
    CProgressCtrl DownloadBar{firmware::kDownloadBar};
    CProgressCtrl WaitBar{firmware::kWaitBar};
    std::string FirmwareVersion;  // 1002
    std::string LoaderMajor;      // 1011
    std::string LoaderMinor;      // 1012
    std::string StringE;          // 1001
    std::string StatusLine;       // 1017
    std::string StringF;          // 1000
    std::string LoaderStatus;     // 1013
    std::string DownloadPercent;  // 1010
    std::string ErasePercent;     // 1009
    CColorLabel WarningLabel;

  private:
    std::intptr_t HandlePageMessage(std::uint32_t message);
    void HandleTimer(unsigned timer);
    CProgressCtrl* Bar(int id);
    // Closes the held handle, if any, forgets it and zeroes the held record; no refresh.
    void CloseHeldHandle();
    void SetIdentificationUnknown();
    void WriteResultFile();
    // Sleep and shutdown stay held off from the first step of an update to its end
    // (success, final failure, or the page going with the window).
    void HoldOffSleep();
    void AllowSleep();
    // The history entry: opened at an update's first step, an attempt closed at each
    // failure, written at the end.
    void BeginRecord();
    // `failed`: the attempt ended in a failure, whose reason the channel may tell.
    void EndAttempt(bool failed = false);
    void EndRecord(std::string_view outcome);
    // Keeps the line that a stop at once (the second close) writes for the update in
    // course up to date; after each change of the entry and around every handler.
    void RefreshStopRecord();
    // Adds an "in_progress" line to the history when the update has come to another step,
    // so that a kill or a crash leaves what it was doing.
    void NoteProgress();
    // The entry as it stands, with the attempt in course closed.
    HistoryEntry EntryNow() const;

    PageWindow* window_ = nullptr;
    std::optional<std::string> result_file_override_;
    std::unique_ptr<platform::SleepHold> sleep_hold_;
    bool sleep_asked_ = false;
    // Whether the last ask held sleep off (nullopt before the first), and whether the
    // operator has been told that one did not.
    std::optional<bool> sleep_held_;
    bool sleep_note_given_ = false;
    std::optional<ResultFileReport> result_file_;
    std::optional<HistoryEntry> record_;
    std::size_t record_log_from_ = 0;  // where the attempt in course begins in ErrorLog
    // The handle opened last, whose channel tells why a step failed once it is released.
    transport::DeviceHandle reason_handle_ = 0;
    // Why the step that failed the attempt in course failed, as its channel told.
    std::string failure_reason_;
    void NoteFailureReason();
    std::string history_error_;
    const char* progress_step_ = nullptr;  // the step of the last "in_progress" line
    StopRecordSlot stop_record_;
    // What the stop's line was last made from: made again only when this changes.
    struct StopRecordInputs {
        std::optional<std::string> left;
        std::string status;
        std::size_t log_size = 0;
        std::size_t attempts = 0;
        std::string version;
        bool operator==(const StopRecordInputs&) const = default;
    };
    std::optional<StopRecordInputs> stop_record_inputs_;
    StepWatch watch_{*this};
    std::optional<std::string> controller_place_;
    // The several controllers attached while none is held have been named in a box.
    bool several_named_ = false;
    // Likewise the devices that one place names.
    bool shared_named_ = false;
};

}  // namespace qtc::app
