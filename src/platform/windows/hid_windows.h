#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/notices.h"
#include "platform/windows/win32.h"

namespace qtc::platform {

// One open HID collection, opened for overlapped reading and writing and shared, so that
// the port thread's read and the issuing thread's write can be pending together. Each
// transfer waits on its own completion event and is cancelled, and its cancellation
// waited for, when it is given up: the buffers are never touched after a call returns.
class WindowsHidFile : public HidFile {
  public:
    // Takes ownership of `file`.
    explicit WindowsHidFile(HANDLE file) : file_(file) {}
    ~WindowsHidFile() override;
    WindowsHidFile(const WindowsHidFile&) = delete;
    WindowsHidFile& operator=(const WindowsHidFile&) = delete;

    PlatformHandle Handle() const override { return reinterpret_cast<PlatformHandle>(file_); }
    std::size_t Write(std::span<const std::uint8_t> report, Event& completion,
                      Millis limit) override;
    ReadResult Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                    Millis limit) override;
    std::string LastError() const override { return last_error_.Get(); }

  private:
    // Keeps GetLastError's text (or `what` when given) and gives the failure's value.
    std::size_t WriteFailed(const char* what = nullptr);
    ReadResult ReadFailed(bool started, const char* what = nullptr);

    HANDLE file_;
    LastErrorText last_error_;
};

// The system's text for an error code, with the code: "The device is not connected.
// (error 1167)".
std::string SystemErrorText(DWORD code);

// The HID class driver's queries and the device-notice service, as one table: a test stands
// in for a collection (which Wine has none of) or counts the watches through it.
struct HidSystemCalls {
    decltype(&::HidD_GetAttributes) get_attributes = &::HidD_GetAttributes;
    decltype(&::HidD_GetProductString) get_product_string = &::HidD_GetProductString;
    decltype(&::HidD_GetPreparsedData) get_preparsed_data = &::HidD_GetPreparsedData;
    decltype(&::HidD_FreePreparsedData) free_preparsed_data = &::HidD_FreePreparsedData;
    decltype(&::HidP_GetCaps) get_caps = &::HidP_GetCaps;
    decltype(&::HidP_GetButtonCaps) get_button_caps = &::HidP_GetButtonCaps;
    decltype(&::HidP_GetValueCaps) get_value_caps = &::HidP_GetValueCaps;
    decltype(&::RegisterDeviceNotificationA) register_notification = &::RegisterDeviceNotificationA;
    decltype(&::UnregisterDeviceNotification) unregister_notification =
        &::UnregisterDeviceNotification;
};

// Opens `path` with the access, sharing and flags the HID interfaces need: read and write,
// shared, overlapped; for queries no access at all.
HANDLE OpenHidPath(const std::string& path, bool for_transfers);

// The machine's HID interfaces through the device-setup services and the HID class
// driver. Device-change notices arrive as WM_DEVICECHANGE at a message-only window on a
// thread of the system, made at the first registration, and are delivered from there. A
// query to remove a device whose file has a live handle registration is refused.
class WindowsHidSystem : public HidSystem {
  public:
    explicit WindowsHidSystem(const HidSystemCalls& calls = {});
    ~WindowsHidSystem() override;
    WindowsHidSystem(const WindowsHidSystem&) = delete;
    WindowsHidSystem& operator=(const WindowsHidSystem&) = delete;

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why = nullptr) override;
    NoticeRegistration RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) override;
    NoticeRegistration RegisterInterfaceNotice(NoticeSink sink) override;
    bool UnregisterNotice(NoticeRegistration registration) override;
    // The location path of the USB device the interface belongs to (the same for every
    // collection, and for its boot loader on the same port), else its port; see
    // PlaceOfNode; the path itself when the system cannot name its device.
    std::string PlaceOf(const std::string& path) override;

    // The notice window's handle once a registration has made it; for tests, which post
    // WM_DEVICECHANGE to it as the system would send it.
    HWND NoticeWindow() const { return window_.load(); }
    // The system's handle of a handle registration's watch (what its notices carry as
    // dbch_hdevnotify); null when the registration is not a live handle registration.
    HDEVNOTIFY WatchOf(NoticeRegistration registration);

  private:
    bool EnsureWindow();
    void RunWindow();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header);
    // Whether a handle notice names a device file with a live registration (one that an
    // update holds open).
    bool Watched(const DEV_BROADCAST_HDR* header);

    const HidSystemCalls calls_;
    NoticeHub notices_;
    std::mutex mutex_;  // guards the maps, the window's start and the interface watch
    std::map<HDEVNOTIFY, NoticeRegistration> handle_watches_;
    std::map<NoticeRegistration, HDEVNOTIFY> by_registration_;
    std::map<HDEVNOTIFY, PlatformHandle> watched_handles_;
    std::size_t interface_registrations_ = 0;
    HDEVNOTIFY interface_watch_ = nullptr;
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

}  // namespace qtc::platform
