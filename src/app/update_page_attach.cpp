#include <string>

#include "app/update_app.h"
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
using page_text::BufferText;
using page_text::Format;
using page_text::kUnknown;

void CUpdatePage::HideIdentificationLabels() {
    if (!window_) return;
    for (const int id : {kFieldFirmwareVersion, kFieldLoaderMajor, kFieldLoaderMinor, kFieldStringE,
                         kFieldStringF, kFieldLoaderStatus}) {
        if (window_->HasControl(id)) window_->ShowControl(id, false);
    }
}

// `context` must be the CUpdatePage handed to the enumeration, because a static callback has no
// object of its own. Each call overwrites the record, so the last device reported wins.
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
    // strncpy writes no terminator when the path fills the room, so the copy stops one byte short
    // and the last byte is set by hand.
    std::strncpy(record.DevicePath, device_path, sizeof record.DevicePath - 1);
    record.DevicePath[sizeof record.DevicePath - 1] = '\0';
    record.InputReportLength = input_report_length;
    record.OutputReportLength = output_report_length;
}

// With no handle held this returns before touching DeviceRecord, so a path left by a failed open
// stays there. The presence poll therefore empties the path itself before it attaches.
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
    // Without this clearing, a failed query would show the text of the query before it.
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
    if (!FindTheController()) return 0;
    platform::Trace("ZORA : EnumerateHidDevices...OK\r\n");
    if (!OpenTheController()) return 0;
    const bool loader = IsLoader() != 0;
    ReadIdentification(DeviceHandle, StringE, StringF, FirmwareVersion);
    if (loader && DownloadDone) {
        ReleaseController();
        return 0;
    }
    if (!QueryTheLoader()) return 0;
    if (SupportPnP) RegisterHandleNotification();
    UpdateData();
    return 1;
}

// Keeps the one controller to attach in DeviceRecord; false while there is none to take.
bool CUpdatePage::FindTheController() {
    // Once the page holds a controller, a restart or a retry must find that one again,
    // never another controller that happens to be attached too.
    // Before it holds one, the page does not guess between several: it waits until only
    // one is attached. Nor does it guess between devices that give one place.
    std::vector<transport::SharedPlace> shared;
    const auto found =
        transport::FindControllers(controller_place_ ? &*controller_place_ : nullptr, &shared);
    if (!shared.empty()) {
        platform::Trace("AttachController : more than one device in one place\r\n");
        // Said once, as for several controllers: the window would otherwise wait in silence.
        if (!shared_named_) {
            shared_named_ = true;
            MessageBox(SharedPlacesBoxText(shared, kSharedPlaceWaitingTail), kWarningCaption,
                       kWarningBox);
        }
        return false;
    }
    shared_named_ = false;
    if (found.size() > 1) {
        platform::Trace("AttachController : more than one controller attached\r\n");
        // Once, not at every poll; the flag is set first, since the box's own loop goes on
        // polling.
        if (!several_named_) {
            several_named_ = true;
            MessageBox(SeveralControllersText(found, kSeveralWaitingTail), kWarningCaption,
                       kWarningBox);
        }
        return false;
    }
    several_named_ = false;
    for (const auto& only : found) {
        OnHidDeviceFound(this, only.path.c_str(), only.product_name.c_str(),
                         only.input_report_length, only.output_report_length);
    }
    return DeviceRecord.DevicePath[0] != '\0';
}

// Opens the found controller and holds its place; false when it cannot be opened or the
// path has passed to another device since the listing.
bool CUpdatePage::OpenTheController() {
    DeviceHandle = transport::OpenHIDDevice(DeviceRecord);
    if (DeviceHandle != 0) reason_handle_ = DeviceHandle;
    if (DeviceHandle == 0) {
        SetIdentificationUnknown();
        platform::Trace("PadFlash : OpenHIDDevice...FAIL\r\n");
        return false;
    }
    const auto place = platform::Current().hid->PlaceOf(DeviceRecord.DevicePath);
    if (controller_place_ && place != *controller_place_) {
        CloseHeldHandle();
        SetIdentificationUnknown();
        return false;
    }
    controller_place_ = place;
    return true;
}

// The loader's status and version into their fields; false (the controller let go) when
// either cannot be read.
bool CUpdatePage::QueryTheLoader() {
    if (!protocol::DevQueryLoaderStatus(DeviceHandle)) {
        LoaderStatus = " Disable ";
        ReleaseController();
        AppendErrorLog("Query Loader status Fail!\r\nPlease try again.\r\n");
        return false;
    }
    LoaderStatus = " Enable ";
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    if (!protocol::DevQueryLoaderVersion(DeviceHandle, first, second)) {
        AppendErrorLog("Query Loader Version Fail!\r\n");
        ReleaseController();
        return false;
    }
    LoaderMajor = Format(" %d ", first);
    LoaderMinor = Format(" %d ", second);
    return true;
}

void CUpdatePage::RegisterHandleNotification() {
    if (DeviceHandle == 0 || !window_) return;
    // Closing a handle does not unregister its notice, so one from an earlier attach may still be
    // registered here.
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

int CUpdatePage::OnDeviceRemoved() {
    ReleaseController();
    return 1;
}

bool CUpdatePage::OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) {
    if (event == platform::kDeviceRemoveComplete && data != nullptr &&
        data->device_type == platform::kDeviceTypeHandle) {
        // The registration is compared as well as the handle, so a late notice from an earlier
        // registration is not taken for the loss of the present controller, even if the handle
        // value has come back.
        const bool held = DeviceHandle != 0 && data->handle == DeviceHandle && HandleNotice != 0 &&
                          data->registration == HandleNotice;
        // Tells a removal notice from a presence poll's miss when a restart is looked into.
        platform::Trace(held ? "OnDeviceChange : removal notice, held controller\r\n"
                             : "OnDeviceChange : removal notice, not the held controller\r\n");
        if (held) {
            // Unregistering zeroes HandleNotice, so a second notice no longer matches. The handle
            // itself is closed later, from the posted message, not inside the notice.
            UnregisterHandleNotification();
            PostPageMessage(UM_DEVICE_REMOVED);
        }
    }
    return true;
}

}  // namespace qtc::app
