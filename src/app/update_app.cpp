/*
 * Decides whether the update window may open, then runs it. StartUpChecks takes the
 * single-instance guard, prepares the record folder, waits, looks for controllers, compares
 * firmware versions and checks the mains; SeveralStartUpChecks does the same for a run over
 * several controllers, but without the version check. Most refusals go through EndEarly, which
 * keeps the reason in stop_ and posts the quit. The discovery results stay in found_ and shared_,
 * from which StartUp and the box texts take the places.
 */
#include "app/update_app.h"

#include <string>

#include "platform/leading_number.h"
#include "platform/power.h"
#include "platform/services.h"
#include "platform/single_instance.h"
#include "platform/time.h"
#include "platform/trace.h"
#include "protocol/commands.h"

namespace qtc::app {

namespace {

// Used for the box that says the firmware needs no update; the other boxes here use kWarningBox.
constexpr std::uint32_t kQuestionBox = 0x40020;

}  // namespace

// Lists one controller a line, by its path when it has no place, with the product name in
// parentheses if known. The tail is copied into a string because a string_view need not be
// terminated, and c_str() is.
std::string SeveralControllersText(const std::vector<transport::FoundController>& found,
                                   std::string_view tail) {
    std::string text(QTC_TR(kSeveralHead.data()));
    for (const auto& controller : found) {
        text += "  " + (controller.place.empty() ? controller.path : controller.place);
        if (!controller.product_name.empty()) text += " (" + controller.product_name + ")";
        text += "\n";
    }
    text += QTC_TR(std::string(tail).c_str());
    return text;
}

std::string SharedPlacesBoxText(const std::vector<transport::SharedPlace>& shared,
                                std::string_view tail) {
    return QTC_TR(kSharedPlaceHead.data()) + transport::SharedPlacesText(shared) +
           QTC_TR(tail.data());  // tails are literals: terminated
}

CUpdateApp::CUpdateApp(Desktop& desktop) : desktop_(desktop) {}

CUpdateApp::~CUpdateApp() = default;

// Takes the object as an untyped context, so that a static function can fill its DeviceRecord. The
// product name is not used.
int CUpdateApp::OnStartUpDeviceFound(void* context, const char* device_path, const char*,
                                     std::int32_t input_report_length,
                                     std::int32_t output_report_length) {
    CUpdatePage::KeepFoundDevice(static_cast<CUpdateApp*>(context)->DeviceRecord, device_path,
                                 input_report_length, output_report_length);
    return 1;
}

// Lets go of the guard before asking for the quit. TakeGuard relies on this reset too: it stores
// the handle even when another copy exists, and a handle left there would look like a guard held.
void CUpdateApp::EndEarly(StartUpStop why) {
    instance_.reset();
    stop_ = why;
    desktop_.PostQuit(0);
}

// Collects what is known of the holder, separated by commas: process 1234 and user root give
// "(process 1234, user root)". A process of 0 counts as unknown and is left out.
std::string AnotherCopyText(const std::optional<platform::InstanceHolder>& holder) {
    using Kind = platform::InstanceHolder::Kind;
    std::string text(QTC_TR(kAnotherCopyText.data()));
    if (!holder) return text + ".";
    std::string who;
    if (holder->process != 0)
        who = platform::Fill(QTC_TR("process {1}"), {std::to_string(holder->process)});
    if (!holder->user.empty())
        who += (who.empty() ? "" : ", ") + platform::Fill(QTC_TR("user {1}"), {holder->user});
    if (!holder->where.empty()) who += (who.empty() ? "" : ", ") + holder->where;
    switch (holder->kind) {
        // Returns at once, so any process, user or place collected above is not shown.
        case Kind::kSilentSocket:
            return QTC_TR(kSilentSocketText.data()) + std::string(".");
        case Kind::kUnusableLock:
            // Builds its own parenthesis from the detail and the lock's owner, in place of the
            // collected text.
            return QTC_TR(kUnusableLockText.data()) + std::string(" (") + holder->detail +
                   (holder->user.empty() ? ""
                                         : platform::Fill(QTC_TR(", owner {1}"), {holder->user})) +
                   ").";
        // Changes the opening sentence but keeps the collected facts, with the program's name
        // added last.
        case Kind::kOtherProgram:
            text = QTC_TR(kOtherProgramText.data());
            who += (who.empty() ? "" : ", ") + holder->program;
            break;
        case Kind::kCopy:
            break;
    }
    // The full stop is added only when there is no parenthesis to close the text.
    return who.empty() ? text + "." : text + " (" + who + ")";
}

// The app:: is needed: inside the class the plain name finds this member, which takes no argument,
// and hides the free function.
std::string CUpdateApp::AnotherCopyText() const {
    return app::AnotherCopyText(holder_);
}

// Can be called again after either result: a guard held gives true at once, and an earlier stop
// for another copy gives false without a second message.
bool CUpdateApp::TakeGuard() {
    if (instance_) return true;  // taken already, before a place was resolved
    if (stop_ == StartUpStop::kAnotherCopy) return false;
    bool existed = false;
    instance_ = platform::Current().instances->Create(kInstanceName, existed);
    if (!existed) return true;
    // Kept in a member so that AnotherCopyText can still name the holder after start-up has ended.
    holder_ = platform::Current().instances->Holder(kInstanceName);
    // Ending without a word leaves the operator guessing; the window says who runs.
    desktop_.AnotherCopyRunning(AnotherCopyText());
    EndEarly(StartUpStop::kAnotherCopy);
    return false;
}

// A record folder that cannot be prepared is only traced and does not stop start-up. False means
// the operator closed during the wait; EndEarly is not called for that, so Stop() gives no reason
// for it.
bool CUpdateApp::PrepareRecordsAndSettle() {
    // Made and checked before anything is sent, so that a record that cannot be kept is
    // known before the update rather than after it.
    if (std::string why; !platform::Current().records->Prepare(&why))
        platform::Trace("record folder: " + why);
    // A close ends the wait, and start-up with it: nothing has been asked of a controller.
    return desktop_.WaitUnlessClosed(kSettlingDelayMs);
}

// Both callers ask this before they look at found_, so a shared place ends start-up even when a
// single controller was found elsewhere.
bool CUpdateApp::RefuseSharedPlaces() {
    // The operator may mean any of them, and the wrong one would be erased.
    if (shared_.empty()) return false;
    desktop_.MessageBox(SharedPlacesBoxText(shared_), kWarningCaption, kWarningBox);
    EndEarly(StartUpStop::kSharedPlace);
    return true;
}

// The first box gives the operator time to plug in, so the power is read again after it. Start-up
// ends only if that second reading still has a line status other than 1 and a battery flag of 2 or
// more; with a flag of 0 or 1 it goes on. The general warning is shown in each case that goes on.
bool CUpdateApp::CheckMainsAndWarn() {
    const auto& power_source = *platform::Current().power;
    platform::PowerStatus power = power_source.Read();
    if (power.ACLineStatus != 1) {
        desktop_.MessageBox(kMainsText, kWarningCaption, kWarningBox);
        power = power_source.Read();
        if (power.ACLineStatus != 1 && power.BatteryFlag >= 2) {
            EndEarly(StartUpStop::kNoMains);
            return false;
        }
    }
    desktop_.MessageBox(kWarningText, kWarningCaption, kWarningBox);
    return true;
}

int CUpdateApp::SeveralStartUpChecks() {
    if (!TakeGuard()) return 0;
    if (!PrepareRecordsAndSettle()) return 0;
    shared_.clear();
    // The null place means that no single place was chosen, so the search covers every controller.
    found_ = transport::FindControllers(nullptr, &shared_);
    if (RefuseSharedPlaces()) return 0;
    if (found_.empty()) {
        EndEarly(StartUpStop::kNoController);
        return 0;
    }
    return CheckMainsAndWarn() ? 1 : 0;
}

// Finding no controller is not a stop here, unlike in SeveralStartUpChecks: the version check is
// skipped and the window can still open.
int CUpdateApp::StartUpChecks() {
    if (!one_of_several) {
        if (!TakeGuard()) return 0;
        if (!PrepareRecordsAndSettle()) return 0;
    }

    DeviceRecord = {};
    shared_.clear();
    // With chosen_place set, only that place is searched; a null pointer searches them all.
    found_ = transport::FindControllers(chosen_place ? &*chosen_place : nullptr, &shared_);
    if (RefuseSharedPlaces()) return 0;
    // Which one the operator means cannot be guessed, and none of them is touched.
    if (found_.size() > 1) {
        desktop_.MessageBox(SeveralControllersText(found_), kWarningCaption, kWarningBox);
        EndEarly(StartUpStop::kSeveral);
        return 0;
    }
    if (!found_.empty()) {
        const auto& only = found_.front();
        OnStartUpDeviceFound(this, only.path.c_str(), only.product_name.c_str(),
                             only.input_report_length, only.output_report_length);
    }
    // The record was cleared above, so an empty path means that no controller was kept.
    if (DeviceRecord.DevicePath[0] != '\0') {
        DeviceHandle = transport::OpenHIDDevice(DeviceRecord);
        // A controller that cannot be opened skips the version check and does not end start-up;
        // DeviceRecord then stays filled.
        if (DeviceHandle != 0) {
            CUpdatePage::ReadIdentification(DeviceHandle, StringE, StringF, FirmwareVersion);
            // The interface is open only while the identification is read. Handle and record are
            // cleared at once, before either outcome of the version check, so neither carries a
            // closed device further.
            transport::CloseHIDDevice(DeviceHandle);
            DeviceHandle = 0;
            DeviceRecord = {};
            // Only a controller whose firmware is older is updated.
            if (!(platform::LeadingNumber(kBuiltInVersion) >
                  platform::LeadingNumber(FirmwareVersion))) {
                // Equal versions end here too, since the built-in number must be strictly greater:
                // with 1.213 built in, a controller at 1.213 is refused.
                desktop_.MessageBox(kNotOlderText, kWarningCaption, kQuestionBox);
                EndEarly(StartUpStop::kNotOlder);
                return 0;
            }
        }
    }
    // The enclosing run has already done the mains check and shown the warning, so they are not
    // repeated for each controller.
    if (one_of_several) return 1;
    return CheckMainsAndWarn() ? 1 : 0;
}

int CUpdateApp::StartUp() {
    if (!StartUpChecks()) return 0;
    page_ = std::make_unique<CUpdatePage>(desktop_.ButtonFaceColor());
    // The caller's choice comes first; otherwise the one controller found fixes the place. With
    // none found, no place is set on the page.
    if (chosen_place) {
        page_->SetControllerPlace(*chosen_place);
    } else if (found_.size() == 1) {
        page_->SetControllerPlace(found_.front().place);
    }
    if (on_page) on_page(*page_);
    desktop_.RunSheet(*page_);
    // Destroyed as soon as the sheet returns, so Page() gives null from then on.
    page_.reset();
    return 0;
}

}  // namespace qtc::app
