#include "app/update_page.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "dialog_template.h"
#include "firmware/builtin_image.h"
#include "firmware/stages.h"
#include "platform/file.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "protocol/commands.h"

namespace qtc::app {
namespace {

constexpr std::string_view kUnknown = " Unknown ";

std::string Format(const char* format, int value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The text a string query left in its zero-filled buffer, up to the first zero byte.
std::string BufferText(const std::array<std::uint8_t, 64>& buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    return std::string(begin, ::strnlen(begin, buffer.size()));
}

}  // namespace

void CProgressCtrl::SetRange(std::uint16_t low, std::uint16_t high) {
    if (window_) window_->SetBarRange(id_, low, high);
}

void CProgressCtrl::SetPos(int position) {
    if (window_) window_->SetBarPos(id_, position);
}

void CProgressCtrl::SetStep(int step) {
    if (window_) window_->SetBarStep(id_, step);
}

CColorLabel::CColorLabel(int id, std::uint32_t button_face)
    : id_(id), background_brush_{button_face}, background_color_(button_face) {}

void CColorLabel::SetLabelTextColor(std::uint32_t color) {
    text_color_ = color;
    if (window_) window_->SetLabelColors(id_, text_color_, background_color_);
}

CUpdatePage::CUpdatePage(std::uint32_t button_face)
    : FirmwareImage(std::make_unique<firmware::FirmwareImage>()),
      WarningLabel(kWarningLabel, button_face) {}

CUpdatePage::~CUpdatePage() {
    CloseHeldHandle();
    // The window's registrations go with the window: a later notice has nowhere to go.
    auto& hid = *platform::Current().hid;
    if (HandleNotice != 0) hid.UnregisterNotice(HandleNotice);
    if (InterfaceNotice != 0) hid.UnregisterNotice(InterfaceNotice);
    if (window_) window_->PostQuit(1);
}

void CUpdatePage::AttachWindow(PageWindow* window) {
    window_ = window;
    EraseBar.Attach(window);
    DownloadBar.Attach(window);
    WaitBar.Attach(window);
    WarningLabel.Attach(window);
}

// ---- presentation ----

void CUpdatePage::UpdateData() {
    if (!window_) return;
    const LabelText labels[] = {
        {kFieldFirmwareVersion, FirmwareVersion},
        {kFieldLoaderMajor, LoaderMajor},
        {kFieldLoaderMinor, LoaderMinor},
        {kFieldStringE, StringE},
        {kStatusLabel, StatusLine},
        {kFieldStringF, StringF},
        {kFieldLoaderStatus, LoaderStatus},
        {kDownloadPercentLabel, DownloadPercent},
        {kErasePercentLabel, ErasePercent},
    };
    window_->SetLabelTexts(labels);
}

void CUpdatePage::UpdateTitle() {
    if (!window_) return;
    window_->SetIcons(resources::kProgramIcon);
    std::string title(kTitle);
    if (DeviceHandle == 0) title += kNoLinkSuffix;
    window_->SetTitle(title);
}

CProgressCtrl* CUpdatePage::Bar(int id) {
    if (id == EraseBar.Id()) return &EraseBar;
    if (id == DownloadBar.Id()) return &DownloadBar;
    if (id == WaitBar.Id()) return &WaitBar;
    return nullptr;
}

void CUpdatePage::SetBarRange(int bar, std::uint16_t low, std::uint16_t high) {
    if (auto* b = Bar(bar)) b->SetRange(low, high);
}

void CUpdatePage::SetBarPos(int bar, int position) {
    if (auto* b = Bar(bar)) b->SetPos(position);
}

void CUpdatePage::SetBarStep(int bar, int step) {
    if (auto* b = Bar(bar)) b->SetStep(step);
}

void CUpdatePage::RepaintNow() {
    if (window_) window_->RepaintNow();
}

void CUpdatePage::BeginWaitCursor() {
    if (window_) window_->BeginWaitCursor();
}

void CUpdatePage::EndWaitCursor() {
    if (window_) window_->EndWaitCursor();
}

int CUpdatePage::MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) {
    return window_ ? window_->MessageBox(true, text, caption, flags) : kIdOk;
}

void CUpdatePage::SetTimer(unsigned timer, std::uint32_t period_ms) {
    if (window_) window_->SetTimer(timer, period_ms);
}

void CUpdatePage::KillTimer(unsigned timer) {
    if (window_) window_->KillTimer(timer);
}

// ---- image, loader test, stages ----

int CUpdatePage::ParseFirmwareImage() {
    return firmware::ParseBuiltInFirmwareImage(*FirmwareImage) ? 1 : 0;
}

int CUpdatePage::IsLoader() const {
    return firmware::IsLoader(DeviceRecord.DevicePath) ? 1 : 0;
}

int CUpdatePage::RunEraseStage() {
    return firmware::RunEraseStage(*this);
}

int CUpdatePage::RunDownloadStage() {
    return firmware::RunDownloadStage(*this);
}

// ---- attach ----

void CUpdatePage::HideIdentificationLabels() {
    if (!window_) return;
    for (const int id : {kFieldFirmwareVersion, kFieldLoaderMajor, kFieldLoaderMinor, kFieldStringE,
                         kFieldStringF, kFieldLoaderStatus}) {
        if (window_->HasControl(id)) window_->ShowControl(id, false);
    }
}

int CUpdatePage::OnHidDeviceFound(void* context, const char* device_path, const char*,
                                  std::int32_t input_report_length,
                                  std::int32_t output_report_length) {
    KeepFoundDevice(static_cast<CUpdatePage*>(context)->DeviceRecord, device_path,
                    input_report_length, output_report_length);
    return 1;
}

void CUpdatePage::KeepFoundDevice(transport::DeviceRecord& record, const char* device_path,
                                  std::int32_t input_report_length,
                                  std::int32_t output_report_length) {
    platform::Trace("Find HID Device\n");
    platform::Trace(device_path);
    std::strncpy(record.DevicePath, device_path, sizeof record.DevicePath - 1);
    record.DevicePath[sizeof record.DevicePath - 1] = '\0';
    record.InputReportLength = input_report_length;
    record.OutputReportLength = output_report_length;
}

void CUpdatePage::CloseHeldHandle() {
    if (DeviceHandle == 0) return;
    transport::CloseHIDDevice(DeviceHandle);
    DeviceHandle = 0;
    DeviceRecord = {};
}

void CUpdatePage::ReleaseController() {
    CloseHeldHandle();
    UpdateData();
}

void CUpdatePage::SetIdentificationUnknown() {
    for (auto* field :
         {&StringF, &StringE, &FirmwareVersion, &LoaderStatus, &LoaderMajor, &LoaderMinor}) {
        *field = kUnknown;
    }
}

void CUpdatePage::ReadIdentification(transport::DeviceHandle handle, std::string& string_e,
                                     std::string& string_f, std::string& version) {
    std::array<std::uint8_t, 64> buffer{};
    protocol::DevGetStringE(handle, buffer);
    string_e = BufferText(buffer);
    buffer.fill(0);
    protocol::DevGetStringF(handle, buffer);
    string_f = BufferText(buffer);
    buffer.fill(0);
    protocol::DevGetFirmwareVersion(handle, buffer);
    version = BufferText(buffer);
}

int CUpdatePage::AttachController() {
    HideIdentificationLabels();
    SetIdentificationUnknown();
    CloseHeldHandle();
    transport::EnumerateHidDevices(this, &CUpdatePage::OnHidDeviceFound);
    if (DeviceRecord.DevicePath[0] == '\0') return 0;
    platform::Trace("ZORA : EnumerateHidDevices...OK\r\n");

    DeviceHandle = transport::OpenHIDDevice(DeviceRecord);
    if (DeviceHandle == 0) {
        SetIdentificationUnknown();
        platform::Trace("PadFlash : OpenHIDDevice...FAIL\r\n");
        return 0;
    }
    const bool loader = IsLoader() != 0;
    ReadIdentification(DeviceHandle, StringE, StringF, FirmwareVersion);

    if (loader && DownloadDone) {
        ReleaseController();
        return 0;
    }
    if (!protocol::DevQueryLoaderStatus(DeviceHandle)) {
        LoaderStatus = " Disable ";
        ReleaseController();
        AppendErrorLog("Query Loader status Fail!\r\nPlease try again.\r\n");
        return 0;
    }
    LoaderStatus = " Enable ";
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    if (!protocol::DevQueryLoaderVersion(DeviceHandle, first, second)) {
        AppendErrorLog("Query Loader Version Fail!\r\n");
        ReleaseController();
        return 0;
    }
    LoaderMajor = Format(" %d ", first);
    LoaderMinor = Format(" %d ", second);
    if (SupportPnP) RegisterHandleNotification();
    UpdateData();
    return 1;
}

void CUpdatePage::RegisterHandleNotification() {
    if (DeviceHandle == 0 || !window_) return;
    UnregisterHandleNotification();
    HandleNotice =
        platform::Current().hid->RegisterHandleNotice(DeviceHandle, window_->NoticeSink());
}

void CUpdatePage::UnregisterHandleNotification() {
    if (HandleNotice == 0) return;
    platform::Current().hid->UnregisterNotice(HandleNotice);
    HandleNotice = 0;
}

void CUpdatePage::RegisterInterfaceNotification() {
    if (!window_) return;
    auto& hid = *platform::Current().hid;
    if (InterfaceNotice != 0) hid.UnregisterNotice(InterfaceNotice);
    InterfaceNotice = hid.RegisterInterfaceNotice(window_->NoticeSink());
}

// ---- the sequence ----

bool CUpdatePage::PostPageMessage(std::uint32_t message) {
    if (!window_) return false;
    if (window_->PostPageMessage(message)) return true;
    platform::Sleep(10);
    return window_->PostPageMessage(message);
}

void CUpdatePage::ClearStepFlags() {
    ImageLoaded = 0;
    EraseDone = 0;
    DownloadDone = 0;
    ResetDone = 0;
    UpdateData();
}

bool CUpdatePage::IsOsVersion61() {
    const auto version = platform::Current().system->WindowsVersion();
    return version && version->major == 6 && version->minor == 1;
}

int CUpdatePage::LoadFirmware() {
    if (ParseFirmwareImage()) {
        DownloadBar.SetRange(0, static_cast<std::uint16_t>(FirmwareImage->main_block_count));
        UpdateData();
        ClearStepFlags();
        EraseBar.SetPos(0);
        ErasePercent = firmware::PercentText(0);
        DownloadBar.SetPos(0);
        DownloadPercent = firmware::PercentText(0);
        DownloadBar.SetStep(1);
        ImageLoaded = 1;
        return 1;
    }
    AppendErrorLog("Load frimware file error!\r\n");
    StatusLine = "Load frimware file error!\r\n";
    return 0;
}

int CUpdatePage::OnUpdateStep() {
    if (DeviceHandle == 0) return 0;
    if (AutoRun && StringsEqual(FirmwareVersion, TargetVersion)) {
        if (window_) window_->PostQuit(0);
        return 0;
    }
    if (!ImageLoaded) {
        if (!LoadFirmware()) {
            PostPageMessage(UM_UPDATE_FAILED);
        } else {
            RetryPending = 0;
            ImageLoaded = 1;
            PostPageMessage(UM_UPDATE_STEP);
        }
    } else if (!EraseDone) {
        if (IsLoader()) {
            EraseDone = 1;
            PostPageMessage(UM_UPDATE_STEP);
            StatusLine = "Loader Ready!";
        } else if (!RunEraseStage()) {
            PostPageMessage(UM_UPDATE_FAILED);
            StatusLine = "Erase Fail!";
        } else {
            WaitSeconds = 0;
            SetTimer(kEraseWaitTimer, firmware::kTimerPeriodMs);
            RetryPending = 0;
            EraseDone = 1;
            StatusLine = "Erase Finish!";
        }
    } else if (!DownloadDone) {
        KillTimer(kEraseWaitTimer);
        if (!RunDownloadStage()) {
            StatusLine = "Downloading Fail!";
            PostPageMessage(UM_UPDATE_FAILED);
        } else {
            platform::Trace("Enter Download ok");
            WaitSeconds = 0;
            SetTimer(kDownloadWaitTimer, firmware::kTimerPeriodMs);
            RetryPending = 0;
            DownloadDone = 1;
            StatusLine = "Download Done!";
            platform::Trace("leave Download ok");
        }
    } else if (!ResetDone) {
        BeginWaitCursor();
        platform::Trace("Enter IsLoader");
        if (IsLoader()) {
            platform::Trace("MCU reset");
            if (!protocol::DevMCUReset(DeviceHandle)) {
                AppendErrorLog("MCU Reset Fail!\r\n");
            } else {
                CloseHeldHandle();
                platform::Trace("end MCU reset");
            }
        } else {
            platform::Trace("end Is loader");
            KillTimer(kDownloadWaitTimer);
            StatusLine = "Reset parameters...";
            WaitBar.SetPos(0);
            platform::Trace("show wait reset dialog");
            bool ok = true;
            StatusLine = "Reset Auto Calibration Done!";
            if (!protocol::DevResetController(DeviceHandle)) {
                ok = false;
                AppendErrorLog("Reset parameters Fail!\r\n");
                StatusLine = "Reset Controller Fail!";
            } else {
                StatusLine = "Reset Controller Done!";
            }
            DownloadPercent = firmware::PercentText(100);
            if (!ok) {
                AppendErrorLog("Firmware Update Error!\r\n");
                StatusLine = "Firmware Update Error!";
                PostPageMessage(UM_UPDATE_FAILED);
            } else {
                RetryPending = 0;
                ResetDone = 1;
                StatusLine = "Firmware Update Success!";
                PostPageMessage(UM_UPDATE_STEP);
            }
        }
        EndWaitCursor();
    } else {
        platform::Trace("Reset Done");
        ClearStepFlags();
        platform::Trace("Reset Done : check OS version and set report ID");
        protocol::DevSetReportID(DeviceHandle, IsOsVersion61() ? 4 : 1);
        platform::Trace("Reset Done : end check OS version and set report ID");
        if (!AutoExit) {
            MessageBox("Firmware Update Finish!", "QERI Firmware Update Tool", firmware::kBoxOk);
        }
        if (events.finished) events.finished();
    }
    return 0;
}

std::optional<std::string> CUpdatePage::ResultFilePath() const {
    if (result_file_override_) return result_file_override_;
    auto program = platform::Current().system->ProgramPath();
    if (!program) return std::nullopt;
    return platform::FolderOf(*program) + std::string(kResultFileName);
}

void CUpdatePage::WriteResultFile() {
    const auto path = ResultFilePath();
    if (!path) {
        platform::Trace("result file: the program's path cannot be read");
        return;
    }
    std::string why;
    if (!platform::ReplaceFileContents(*path, "FAIL\r\n" + ErrorLog, &why))
        platform::Trace("result file " + *path + " " + why);
}

int CUpdatePage::OnUpdateFailed() {
    RetryPending = 1;
    if (AutoRetry && RetryCnt > 0) {
        --RetryCnt;
        ReleaseController();
        ClearStepFlags();
        StatusLine = Format("Firmware Update Error, Wait Retry (%d)!", RetryCnt);
        WaitSeconds = 0;
        SetTimer(kDownloadWaitTimer, firmware::kTimerPeriodMs);
    } else {
        WriteResultFile();
        if (!AutoExit) StatusLine = "Firmware update FAIL! Please try again!";
        ClearStepFlags();
        UpdateData();
        if (events.final_failure) events.final_failure();
        return 0;
    }
    UpdateData();
    return 0;
}

int CUpdatePage::OnDeviceRemoved() {
    ReleaseController();
    return 1;
}

std::intptr_t CUpdatePage::OnPageMessage(std::uint32_t message) {
    switch (message) {
        case UM_UPDATE_FAILED:
            return OnUpdateFailed();
        case UM_DEVICE_REMOVED:
            return OnDeviceRemoved();
        case UM_UPDATE_STEP:
            return OnUpdateStep();
        default:
            return 0;
    }
}

void CUpdatePage::OnTimer(unsigned timer) {
    if (timer == kEraseWaitTimer || timer == kDownloadWaitTimer) {
        BeginWaitCursor();
        if (WaitSeconds == WaitLimit) {
            KillTimer(timer);
            AppendErrorLog(timer == kEraseWaitTimer
                               ? "Wait Erase PnP timeout!\r\nPlease try again.\r\n"
                               : "Wait Download PnP timeout!\r\nPlease try again.\r\n");
            PostPageMessage(UM_UPDATE_FAILED);
        } else {
            ++WaitSeconds;
            WaitBar.SetPos(WaitSeconds);
            StatusLine = Format("Wait device response: %d secs", WaitSeconds);
            UpdateData();
        }
        EndWaitCursor();
    } else if (timer == kPresenceTimer) {
        if (DeviceHandle == 0) {
            DeviceRecord.DevicePath[0] = '\0';
            if (AttachController()) {
                if (DownloadDone || EraseDone || RetryPending) {
                    KillTimer(kDownloadWaitTimer);
                    PostPageMessage(UM_UPDATE_STEP);
                } else {
                    ClearStepFlags();
                }
            }
            UpdateTitle();
        }
    }
}

bool CUpdatePage::OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) {
    if (event == platform::kDeviceRemoveComplete && data != nullptr &&
        data->device_type == platform::kDeviceTypeHandle) {
        const bool held = DeviceHandle != 0 && data->handle == DeviceHandle && HandleNotice != 0 &&
                          data->registration == HandleNotice;
        // Tells a removal notice from a presence poll's miss when a restart is looked into.
        platform::Trace(held ? "OnDeviceChange : removal notice, held controller\r\n"
                             : "OnDeviceChange : removal notice, not the held controller\r\n");
        if (held) {
            UnregisterHandleNotification();
            PostPageMessage(UM_DEVICE_REMOVED);
        }
    }
    return true;
}

// ---- initialisation ----

int CUpdatePage::OnInitDialog() {
    UpdateData();
    if (window_) {
        window_->SetLabelFont(kWarningLabel, -20);  // -MulDiv(15, 96, 72): 20 pixels
    }
    WarningLabel.SetLabelTextColor(kRed);
    if (window_ && window_->HideSheetControl(kSheetCancel)) window_->HideSheetControl(kSheetOk);
    InitPageState();
    HideIdentificationLabels();
    UpdateTitle();
    ParseFirmwareImage();
    if (SupportPnP) RegisterInterfaceNotification();
    DeviceRecord.DevicePath[0] = '\0';
    if (AttachController()) ClearStepFlags();
    UpdateTitle();
    SetTimer(kPresenceTimer, firmware::kTimerPeriodMs);
    if (AutoRun) PostPageMessage(UM_UPDATE_STEP);
    UpdateData();
    return 1;
}

void CUpdatePage::InitPageState() {
    DeviceHandle = 0;
    HandleNotice = 0;
    InterfaceNotice = 0;
    SupportPnP = 1;
    AutoRun = 1;
    AutoExit = 0;
    WaitLimit = 60;
    WaitSeconds = 0;
    AutoRetry = 1;
    RetryCnt = 3;
    ErrorLog.clear();
    ImageLoaded = EraseDone = DownloadDone = ResetDone = RetryPending = 0;
    TargetVersion = "1.213";
    EraseBar.SetRange(0, 6);
    EraseBar.SetPos(0);
    EraseBar.SetStep(1);
    WaitBar.SetRange(0, static_cast<std::uint16_t>(WaitLimit));
    WaitBar.SetPos(0);
    WaitBar.SetStep(1);
    ErasePercent = firmware::PercentText(0);
    DownloadPercent = firmware::PercentText(0);
    WaitBar.SetRange(0, static_cast<std::uint16_t>(WaitLimit));
}

}  // namespace qtc::app
