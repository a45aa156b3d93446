/*
 * Shows the state of one firmware update in its window and passes the page's messages on to the
 * handlers that carry the update out. OnInitDialog needs the window attached first; it sets the
 * start values, parses the image, tries a first attach, starts the presence timer and posts the
 * first step. Posted messages come back through OnPageMessage, which brackets the handler with the
 * step watch. Text fields reach their labels only through UpdateData, while the bars are set
 * directly. Without a window, the calls meant for it are dropped.
 */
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

// The colour is kept even without a window, but a later Attach does not hand it over; the label
// then gives it only when asked through OnCtlColor.
void CColorLabel::SetLabelTextColor(std::uint32_t color) {
    text_color_ = color;
    if (window_) window_->SetLabelColors(id_, text_color_, background_color_);
}

CUpdatePage::CUpdatePage(std::uint32_t button_face)
    : FirmwareImage(std::make_unique<firmware::FirmwareImage>()),
      WarningLabel(kWarningLabel, button_face) {}

CUpdatePage::~CUpdatePage() {
    RecordClose();
    CloseHeldHandle();
    // The window's registrations go with the window: a later notice has nowhere to go.
    auto& hid = *platform::Current().hid;
    // CloseHeldHandle leaves the notices registered, so they are handed back here; 0 means there
    // is none.
    if (HandleNotice != 0) hid.UnregisterNotice(HandleNotice);
    if (InterfaceNotice != 0) hid.UnregisterNotice(InterfaceNotice);
    if (window_) window_->PostQuit(1);
}

void CUpdatePage::AttachWindow(PageWindow* window) {
    // The bars and the label keep their own copies of the pointer, so a change of window has to
    // reach them through here.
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
    // The title does not follow the handle by itself: it has to be set again after an attach or a
    // release.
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
    // The watch hears of the range even when there is no window or the id belongs to none of the
    // bars.
    watch_.OnBarRange(bar, low, high);
    if (auto* b = Bar(bar)) b->SetRange(low, high);
}

void CUpdatePage::SetBarPos(int bar, int position) {
    watch_.OnBarPos(bar, position);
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
    // Without a window the box counts as answered with OK, so the caller goes on at once.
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
    // Judges by the path in the held record, which CloseHeldHandle empties, so it has to be asked
    // before the controller is released, as AttachController does.
    return firmware::IsLoader(DeviceRecord.DevicePath) ? 1 : 0;
}

int CUpdatePage::RunEraseStage() {
    return firmware::RunEraseStage(*this);
}

int CUpdatePage::RunDownloadStage() {
    return firmware::RunDownloadStage(*this);
}

// ---- page messages ----

std::intptr_t CUpdatePage::OnPageMessage(std::uint32_t message) {
    watch_.BeginMessage(message);
    RefreshStopRecord();
    if (platform::TraceWanted(platform::TraceArea::kPage, platform::TraceLevel::kDetail)) {
        const char* step = StepWatch::NameOf(watch_.Current());
        platform::Trace(
            platform::TraceArea::kPage, platform::TraceLevel::kDetail,
            "page message " + std::to_string(message) + ": " + (step ? step : "no step"));
    }
    const std::intptr_t result = HandlePageMessage(message);
    watch_.End();
    // The handler may have changed the entry, and End the watch, so the stop's line is brought up
    // to date a second time.
    RefreshStopRecord();
    return result;
}

std::intptr_t CUpdatePage::HandlePageMessage(std::uint32_t message) {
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

// ---- initialisation ----

int CUpdatePage::OnInitDialog() {
    UpdateData();
    if (window_) {
        window_->SetLabelFont(kWarningLabel, -20);  // -MulDiv(15, 96, 72): 20 pixels
    }
    WarningLabel.SetLabelTextColor(kRed);
    if (window_ && window_->HideSheetControl(kSheetCancel)) window_->HideSheetControl(kSheetOk);
    // Has to come before the registration and the attach below: it zeroes the handle and both
    // notice ids without closing or unregistering anything, and it sets SupportPnP, which both
    // steps depend on.
    InitPageState();
    HideIdentificationLabels();
    UpdateTitle();
    ParseFirmwareImage();
    if (SupportPnP) RegisterInterfaceNotification();
    // FindTheController takes a non-empty path as a find, so a path left over here would pass for
    // a controller when none is attached.
    DeviceRecord.DevicePath[0] = '\0';
    if (AttachController()) ClearStepFlags();
    UpdateTitle();
    // Started whether or not the attach succeeded; the first step below is likewise posted without
    // a look at its result.
    SetTimer(kPresenceTimer, firmware::kTimerPeriodMs);
    if (AutoRun) PostPageMessage(UM_UPDATE_STEP);
    // A search that finds no controller leaves AttachController without a refresh, so the unknown
    // texts it set, and the percentages from InitPageState, reach their labels here.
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
    // Set on the bar itself, past SetBarRange and SetBarPos, so the watch is not told of these
    // start values.
    EraseBar.SetRange(0, 6);
    EraseBar.SetPos(0);
    EraseBar.SetStep(1);
    // The bar's top is WaitLimit, here giving 0 to 60. The limit has to fit 16 bits: the cast
    // would turn 65536 into 0.
    WaitBar.SetRange(0, static_cast<std::uint16_t>(WaitLimit));
    WaitBar.SetPos(0);
    WaitBar.SetStep(1);
    ErasePercent = firmware::PercentText(0);
    DownloadPercent = firmware::PercentText(0);
    WaitBar.SetRange(0, static_cast<std::uint16_t>(WaitLimit));
}

}  // namespace qtc::app
