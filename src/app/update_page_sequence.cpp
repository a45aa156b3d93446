/*
 * Runs a firmware update as a chain of posted messages: OnUpdateStep picks load, erase, download,
 * reset or finish from four flags, and the step that succeeds sets its own flag. After an erase or
 * a download the chain pauses: a wait timer counts, and the presence timer posts the next step
 * once it has attached the controller again. Failures post UM_UPDATE_FAILED, and OnUpdateFailed
 * either clears the flags for another attempt or closes the record. The steps share WaitSeconds,
 * RetryPending and StatusLine, and what they leave there goes into the update's history entry.
 */
#include <string>

#include "app/update_page.h"
#include "app/update_page_text.h"
#include "dialog_template.h"
#include "firmware/builtin_image.h"
#include "firmware/stages.h"
#include "platform/file.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "protocol/commands.h"

namespace qtc::app {
using page_text::Format;

// Returns false without a window. A refused post is tried once more after 10 ms, during which the
// calling thread sleeps.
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

// Version 6.1 is Windows 7. Where the system gives no version the answer is false, and StepFinish
// then picks report ID 1.
bool CUpdatePage::IsOsVersion61() {
    const auto version = platform::Current().system->WindowsVersion();
    return version && version->major == 6 && version->minor == 1;
}

// Parses first, because the range of the download bar is the image's main block count. Returns 1
// when the image is ready and 0 after logging the failure; posting the next message is left to
// StepLoadImage.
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
        // Must follow ClearStepFlags, which zeroes this flag with the other three.
        ImageLoaded = 1;
        return 1;
    }
    AppendErrorLog("Load frimware file error!\r\n");
    StatusLine = "Load frimware file error!\r\n";
    return 0;
}

// One step a message: the flags say which step is next, each step posts the message that
// runs the following one (or the failure).
int CUpdatePage::OnUpdateStep() {
    // A step message that finds no controller held is dropped; the presence timer posts another
    // after the next attach.
    if (DeviceHandle == 0) return 0;
    // Tested before every step, so an unattended run ends as soon as the controller reports the
    // target version. If that is so on the first step, no record has begun and EndRecord writes
    // nothing.
    if (AutoRun && StringsEqual(FirmwareVersion, TargetVersion)) {
        AllowSleep();
        if (window_) window_->PostQuit(0);
        EndRecord("finished");
        return 0;
    }
    // Comes before StepLoadImage, because BeginRecord copies the outcome of this request into the
    // entry.
    HoldOffSleep();
    if (!ImageLoaded) {
        StepLoadImage();
    } else if (!EraseDone) {
        StepErase();
    } else if (!DownloadDone) {
        StepDownload();
    } else if (!ResetDone) {
        StepReset();
    } else {
        StepFinish();
    }
    return 0;
}

void CUpdatePage::StepLoadImage() {
    // Does nothing on a retry, when the record is already open, so all attempts of one update
    // share one entry.
    BeginRecord();
    if (!LoadFirmware()) {
        PostPageMessage(UM_UPDATE_FAILED);
        return;
    }
    RetryPending = 0;
    ImageLoaded = 1;
    PostPageMessage(UM_UPDATE_STEP);
}

void CUpdatePage::StepErase() {
    // A controller already in the loader needs neither erase nor wait, so the download step is
    // posted at once. Otherwise nothing is posted after a good erase: EraseDone tells the presence
    // timer to post the step when the controller attaches again.
    if (IsLoader()) {
        EraseDone = 1;
        PostPageMessage(UM_UPDATE_STEP);
        StatusLine = "Loader Ready!";
    } else if (!RunEraseStage()) {
        // Keeps the transport's reason until EndAttempt, called from OnUpdateFailed, moves it into
        // the record.
        NoteFailureReason();
        PostPageMessage(UM_UPDATE_FAILED);
        StatusLine = "Erase Fail!";
    } else {
        // Both wait timers count in WaitSeconds, so each wait starts it from zero.
        WaitSeconds = 0;
        SetTimer(kEraseWaitTimer, firmware::kTimerPeriodMs);
        RetryPending = 0;
        EraseDone = 1;
        StatusLine = "Erase Finish!";
    }
}

void CUpdatePage::StepDownload() {
    // The attach that led here stopped only the download wait timer; left running, the erase wait
    // would go on to report a timeout.
    KillTimer(kEraseWaitTimer);
    if (!RunDownloadStage()) {
        NoteFailureReason();
        StatusLine = "Downloading Fail!";
        PostPageMessage(UM_UPDATE_FAILED);
        return;
    }
    platform::Trace("Enter Download ok");
    WaitSeconds = 0;
    SetTimer(kDownloadWaitTimer, firmware::kTimerPeriodMs);
    RetryPending = 0;
    DownloadDone = 1;
    StatusLine = "Download Done!";
    platform::Trace("leave Download ok");
}

// Runs on the attach after the download. A restart out of the loader leaves ResetDone clear, so
// the next attach comes back here and takes the other branch.
void CUpdatePage::StepReset() {
    BeginWaitCursor();
    platform::Trace("Enter IsLoader");
    if (IsLoader()) {
        ResetLoader();
    } else {
        ResetController();
    }
    EndWaitCursor();
}

// Still in the loader after the download: restart it into the new firmware, whose attach
// runs the step again.
void CUpdatePage::ResetLoader() {
    platform::Trace("MCU reset");
    if (!protocol::DevMCUReset(DeviceHandle)) {
        NoteFailureReason();
        AppendErrorLog("MCU Reset Fail!\r\n");
        // The attach that led here stopped the download wait: nothing else would
        // end this attempt.
        PostPageMessage(UM_UPDATE_FAILED);
        return;
    }
    CloseHeldHandle();
    platform::Trace("end MCU reset");
}

void CUpdatePage::ResetController() {
    platform::Trace("end Is loader");
    KillTimer(kDownloadWaitTimer);
    StatusLine = "Reset parameters...";
    WaitBar.SetPos(0);
    platform::Trace("show wait reset dialog");
    StatusLine = "Reset Auto Calibration Done!";
    const bool ok = protocol::DevResetController(DeviceHandle);
    if (!ok) {
        NoteFailureReason();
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
        return;
    }
    // ResetDone sends the posted step to StepFinish. The failure path above leaves it clear and
    // posts the failure instead.
    RetryPending = 0;
    ResetDone = 1;
    StatusLine = "Firmware Update Success!";
    PostPageMessage(UM_UPDATE_STEP);
}

void CUpdatePage::StepFinish() {
    platform::Trace("Reset Done");
    // With the flags and RetryPending at zero, a later attach no longer posts a step.
    ClearStepFlags();
    platform::Trace("Reset Done : check OS version and set report ID");
    protocol::DevSetReportID(DeviceHandle, IsOsVersion61() ? 4 : 1);
    platform::Trace("Reset Done : end check OS version and set report ID");
    // Recorded before the box, which may stand for long.
    EndRecord("finished");
    AllowSleep();
    if (!AutoExit) {
        MessageBox("Firmware Update Finish!", "QERI Firmware Update Tool", firmware::kBoxOk);
    }
    if (events.finished) events.finished();
}

// Opens a record if none is open, since EndAttempt does nothing without one, then closes the
// failed attempt and chooses between retry and final failure.
int CUpdatePage::OnUpdateFailed() {
    BeginRecord();
    EndAttempt(true);
    RetryPending = 1;
    // With RetryCnt at 1, this failure lowers it to 0, shows "(0)" and retries; a next failure at
    // 0 is final.
    if (AutoRetry && RetryCnt > 0) {
        --RetryCnt;
        ReleaseController();
        // RetryPending is now the only sign of an update in course: it makes the presence timer
        // post a step, which starts again from loading the image. The download wait timer limits
        // how long that attach may take.
        ClearStepFlags();
        StatusLine = Format("Firmware Update Error, Wait Retry (%d)!", RetryCnt);
        WaitSeconds = 0;
        SetTimer(kDownloadWaitTimer, firmware::kTimerPeriodMs);
    } else {
        // Must come before EndRecord, which copies the file's path or its error into the history
        // entry.
        WriteResultFile();
        AllowSleep();
        if (!AutoExit) StatusLine = "Firmware update FAIL! Please try again!";
        ClearStepFlags();
        UpdateData();
        if (events.final_failure) events.final_failure();
        EndRecord("failed");
        return 0;
    }
    UpdateData();
    return 0;
}

void CUpdatePage::HoldOffSleep() {
    // Asked once an update: without logind every step would ask and trace again.
    if (sleep_asked_) return;
    sleep_asked_ = true;
    // Sent even if the hold is then refused; AllowSleep sends the matching false.
    if (events.update_in_course) events.update_in_course(true);
    std::string why_not;
    sleep_hold_ = platform::Current().sleep->HoldOff(kSleepHoldWho, kSleepHoldWhy, why_not);
    platform::Trace(sleep_hold_ ? "Sleep and shutdown held off until the update ends"
                                : "Sleep and shutdown not held off: " + why_not);
    sleep_held_ = sleep_hold_ != nullptr;
    // A retry asks again: the entry says whether the whole update was held.
    if (record_) record_->sleep_held = record_->sleep_held.value_or(true) && *sleep_held_;
    // AllowSleep clears sleep_asked_ but not sleep_note_given_, so asking again does not repeat
    // the note.
    if (!sleep_hold_ && !sleep_note_given_) {
        sleep_note_given_ = true;
        if (events.note) events.note(QTC_TR(kSleepNotHeldText.data()) + why_not + ".");
    }
}

void CUpdatePage::AllowSleep() {
    if (sleep_asked_ && events.update_in_course) events.update_in_course(false);
    sleep_asked_ = false;
    if (!sleep_hold_) return;
    // EndRecord adds the same count while the hold exists. Whichever runs first takes it: this one
    // drops the hold afterwards, and EndRecord drops the record.
    if (record_) record_->suspends += sleep_hold_->Suspends();
    sleep_hold_.reset();
    platform::Trace("Sleep and shutdown allowed again");
}

// Refreshes the stop record on both sides of the handler: before, so that a stop during a slow
// attach finds the current step, and after, to take in what the handler changed.
void CUpdatePage::OnTimer(unsigned timer) {
    watch_.BeginTimer(timer);
    RefreshStopRecord();
    HandleTimer(timer);
    watch_.End();
    RefreshStopRecord();
}

void CUpdatePage::HandleTimer(unsigned timer) {
    if (timer == kEraseWaitTimer || timer == kDownloadWaitTimer) {
        BeginWaitCursor();
        // Tested before counting: with WaitLimit at 30, thirty ticks show 1 to 30 and the 31st
        // reports the timeout.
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
                // Any of these means the attach belongs to an update in course. ImageLoaded is not
                // asked, since the load step posts its own successor; otherwise a controller was
                // merely connected, and the flags are cleared.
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

}  // namespace qtc::app
