#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/update_page.h"
#include "platform/single_instance.h"
#include "platform/translation.h"
#include "transport/device_api.h"
#include "transport/discovery.h"

namespace qtc::app {

inline constexpr std::string_view kInstanceName = "QTC3300_FW_UPDATE";
inline constexpr std::string_view kBuiltInVersion = "1.213";
inline constexpr std::uint32_t kSettlingDelayMs = 1000;

inline constexpr std::string_view kWarningCaption = "Warning";
// A warning box on top of every window, with OK.
inline constexpr std::uint32_t kWarningBox = 0x40030;
inline constexpr std::string_view kNotOlderText =
    "The current firmware version is newer than the version in the application.\n You do not "
    "need to upgrade the firmware of the touch device.";
inline constexpr std::string_view kMainsText =
    "Please plug in the AC adapter to ensure the following driver can be installed and "
    "completed successfully!";
inline constexpr std::string_view kWarningText =
    "The software is going to update the firmware of multitouch digitizer. Do not touch the "
    "screen and turn off your computer during the process.";

inline constexpr std::string_view kAnotherCopyText =
    QTC_TR_NOOP("Another copy of the program is running");
// The guard held by something else than a copy: the program does not start either, since
// what holds it may be driving a controller, but the operator learns what to look at.
inline constexpr std::string_view kOtherProgramText =
    QTC_TR_NOOP("The single-instance guard is held by another program");
inline constexpr std::string_view kSilentSocketText = QTC_TR_NOOP(
    "The single-instance guard's name is taken by a socket that does not answer, not "
    "by a copy of the program");
inline constexpr std::string_view kUnusableLockText =
    QTC_TR_NOOP("The single-instance guard's lock file cannot be used");
inline constexpr std::string_view kSeveralHead =
    QTC_TR_NOOP("More than one touch controller is attached:\n");
inline constexpr std::string_view kSeveralTail =
    QTC_TR_NOOP("Leave only the one to update attached, then start the program again.");
// When they appear while the window waits for a controller, which it then takes.
inline constexpr std::string_view kSeveralWaitingTail =
    QTC_TR_NOOP("Leave only the one to update attached.");

// The box text that names every controller found.
std::string SeveralControllersText(const std::vector<transport::FoundController>& found,
                                   std::string_view tail = kSeveralTail);

// Why this copy does not start: who holds the guard, as far as it is known ("Another copy
// of the program is running (process 1234, user root)"), or what else holds it.
std::string AnotherCopyText(const std::optional<platform::InstanceHolder>& holder);
inline constexpr std::string_view kSharedPlaceHead = QTC_TR_NOOP(
    "More than one device is in one place, so which is the touch controller cannot "
    "be told; none of them was touched:\n");
inline constexpr std::string_view kSharedPlaceTail = QTC_TR_NOOP(
    "Leave only the controller to update attached there, then start the program again.");
// When they appear while the window waits for a controller, which it then takes.
inline constexpr std::string_view kSharedPlaceWaitingTail =
    QTC_TR_NOOP("Leave only the controller to update attached there.");

// The box text that names every device of every shared place.
std::string SharedPlacesBoxText(const std::vector<transport::SharedPlace>& shared,
                                std::string_view tail = kSharedPlaceTail);

// Why start-up ended the program early.
enum class StartUpStop {
    kNone,
    kAnotherCopy,
    kNotOlder,
    kNoMains,
    kSeveral,
    kNoController,
    kSharedPlace,  // devices that give one place were found; none was touched
};

// The application object: the start-up checks, then the sheet with the update page.
class CUpdateApp {
  public:
    explicit CUpdateApp(Desktop& desktop);
    virtual ~CUpdateApp();
    CUpdateApp(const CUpdateApp&) = delete;
    CUpdateApp& operator=(const CUpdateApp&) = delete;

    // Runs the checks and, when they pass, the window. Always 0: the program then ends.
    int StartUp();
    // 1 when the window is to open; 0 after an early stop (a quit request with exit code 0
    // has been posted).
    int StartUpChecks();
    // The checks once for a run that updates every controller at once: the guard, the
    // record folder, the settling delay, the discovery of every controller (Found), then,
    // with one found at least, the mains check and the warning. 1 when the run goes on;
    // 0 after an early stop (kNoController when none is attached).
    int SeveralStartUpChecks();
    static int OnStartUpDeviceFound(void* context, const char* device_path,
                                    const char* product_name, std::int32_t input_report_length,
                                    std::int32_t output_report_length);

    // Takes the single-instance guard, once: true when this copy holds it; false after an
    // early stop for another copy. StartUpChecks takes it unless a caller did before, as
    // the terminal front end does before it resolves --device's place (which opens
    // interfaces).
    bool TakeGuard();
    StartUpStop Stop() const { return stop_; }
    // After a stop for another copy: "Another copy of the program is running (process
    // 1234, user root)", or without the parenthesis and with a full stop when the holder
    // cannot be told.
    std::string AnotherCopyText() const;
    // Set while the sheet runs, for a front end that watches the page.
    CUpdatePage* Page() const { return page_.get(); }
    // Called with the page after it is made and before its sheet runs.
    std::function<void(CUpdatePage&)> on_page;
    // The controller's place when the caller has chosen one: start-up asks only it and the
    // page takes only it.
    std::optional<std::string> chosen_place;
    // One controller of a run that updates several: that run has made the checks of the
    // machine (SeveralStartUpChecks) and holds the guard, so this start-up only asks its
    // controller (chosen_place) and gates it.
    bool one_of_several = false;
    // What start-up's discovery found (one per place).
    const std::vector<transport::FoundController>& Found() const { return found_; }
    // The places of several devices that start-up's discovery left out.
    const std::vector<transport::SharedPlace>& Shared() const { return shared_; }

    // Fields, in order.
    std::string FirmwareVersion;
    std::string StringE;
    std::string StringF;
    transport::DeviceHandle DeviceHandle = 0;
    transport::DeviceRecord DeviceRecord;

  private:
    void EndEarly(StartUpStop why);
    // False when the operator closed during the settling delay.
    bool PrepareRecordsAndSettle();
    bool CheckMainsAndWarn();
    // Ends start-up with a box when discovery found a place of several devices.
    bool RefuseSharedPlaces();

    Desktop& desktop_;
    std::unique_ptr<platform::InstanceHandle> instance_;
    std::optional<platform::InstanceHolder> holder_;
    std::unique_ptr<CUpdatePage> page_;
    StartUpStop stop_ = StartUpStop::kNone;
    std::vector<transport::FoundController> found_;
    std::vector<transport::SharedPlace> shared_;
};

}  // namespace qtc::app
