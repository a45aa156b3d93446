// A HID interface of a device the machine knows but that is not attached: registered
// through the device-setup services, and removed again when the object goes.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/win32.h"

// In the system's library but not in MinGW-w64's header.
extern "C" __declspec(dllimport) BOOL WINAPI
    SetupDiSetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                              DEVPROPTYPE type, PBYTE buffer, DWORD size, DWORD flags);

namespace qtc::platform {

class RegisteredInterface {
  public:
    RegisteredInterface() {
        GUID hid_class{};
        ::HidD_GetHidGuid(&hid_class);
        set_ = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        device_.cbSize = sizeof device_;
        // The setup class of HID devices.
        const GUID setup_class = {
            0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}};
        // Generated IDs are picked from what the registry holds; a name of this process's own
        // keeps two copies of a test from picking the same one at once.
        std::string name = "QTCABSENT";
        name += std::to_string(::GetCurrentProcessId());
        if (!::SetupDiCreateDeviceInfoA(set_, name.c_str(), &setup_class, nullptr, nullptr,
                                        DICD_GENERATE_ID, &device_) ||
            !::SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr)) {
            return;
        }
        registered_ = true;
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        if (!::SetupDiCreateDeviceInterfaceA(set_, &device_, &hid_class, nullptr, 0, &entry)) {
            return;
        }
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailA(set_, &entry, nullptr, 0, &size, nullptr);
        std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (::SetupDiGetDeviceInterfaceDetailA(set_, &entry, detail, size, nullptr, nullptr)) {
            path_ = detail->DevicePath;
        }
    }
    ~RegisteredInterface() {
        if (registered_) ::SetupDiRemoveDevice(set_, &device_);
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    RegisteredInterface(const RegisteredInterface&) = delete;
    RegisteredInterface& operator=(const RegisteredInterface&) = delete;

    const std::string& Path() const { return path_; }
    DEVINST Node() const { return device_.DevInst; }
    // The device's instance ID (ROOT\HIDCLASS\0000): its name in any device set.
    std::wstring InstanceId() const {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (!registered_ ||
            !::SetupDiGetDeviceInstanceIdW(set_, const_cast<SP_DEVINFO_DATA*>(&device_), id,
                                           MAX_DEVICE_ID_LEN, nullptr))
            return {};
        return id;
    }
    // Gives the device a string or string-list property; `value` is the text without its
    // last terminator, which is added.
    bool SetProperty(const DEVPROPKEY& key, DEVPROPTYPE type, const std::wstring& value) {
        return registered_ && ::SetupDiSetDevicePropertyW(
                                  set_, &device_, &key, type,
                                  reinterpret_cast<PBYTE>(const_cast<wchar_t*>(value.c_str())),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), 0);
    }

  private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool registered_ = false;
    std::string path_;
};

}  // namespace qtc::platform
