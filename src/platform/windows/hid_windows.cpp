/*
 * Lists the HID interfaces present on the machine and turns an interface path into a query object,
 * an open file for transfers or the name of its place. ListInterfaces supplies paths that the
 * other three methods take. A query opens the interface with no access rights and reads its
 * identity, strings and capabilities; transferring reports needs the separate handle that Open
 * makes. Each returned object owns its handle and closes it when destroyed. Failures come back as
 * empty optionals or null pointers.
 */
#include "platform/windows/hid_windows.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/windows/device_place.h"
#include "platform/windows/wide.h"

namespace qtc::platform {
namespace {

// The report IDs the collection's controls use, in ascending order; empty when none do.
std::vector<std::uint8_t> ReportIds(const HidSystemCalls& calls, PHIDP_PREPARSED_DATA data,
                                    const HIDP_CAPS& caps) {
    std::set<std::uint8_t> ids;
    const HIDP_REPORT_TYPE types[3] = {HidP_Input, HidP_Output, HidP_Feature};
    const USHORT buttons[3] = {caps.NumberInputButtonCaps, caps.NumberOutputButtonCaps,
                               caps.NumberFeatureButtonCaps};
    const USHORT values[3] = {caps.NumberInputValueCaps, caps.NumberOutputValueCaps,
                              caps.NumberFeatureValueCaps};
    for (int t = 0; t < 3; ++t) {
        if (buttons[t] > 0) {
            std::vector<HIDP_BUTTON_CAPS> list(buttons[t]);
            USHORT n = buttons[t];
            // `n` goes in as the room in the list and comes back as the number of entries filled,
            // so the loop reads only what was written. A group whose query fails adds no IDs.
            if (calls.get_button_caps(types[t], list.data(), &n, data) == HIDP_STATUS_SUCCESS) {
                for (USHORT i = 0; i < n; ++i) ids.insert(list[i].ReportID);
            }
        }
        if (values[t] > 0) {
            std::vector<HIDP_VALUE_CAPS> list(values[t]);
            USHORT n = values[t];
            if (calls.get_value_caps(types[t], list.data(), &n, data) == HIDP_STATUS_SUCCESS) {
                for (USHORT i = 0; i < n; ++i) ids.insert(list[i].ReportID);
            }
        }
    }
    // ID 0 stands for a control without a report ID. Controls with 2, 1, 2 give {1, 2}; controls
    // that all have 0 give an empty list.
    ids.erase(0);
    return {ids.begin(), ids.end()};
}

// One interface opened without access rights, for the HID class driver's queries.
class WindowsQuery : public HidQuery {
  public:
    WindowsQuery(HANDLE file, const HidSystemCalls& calls) : file_(file), calls_(calls) {}
    ~WindowsQuery() override { ::CloseHandle(file_); }
    WindowsQuery(const WindowsQuery&) = delete;
    WindowsQuery& operator=(const WindowsQuery&) = delete;

    std::optional<HidAttributes> Attributes() override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!calls_.get_attributes(file_, &attributes)) return std::nullopt;
        return HidAttributes{attributes.VendorID, attributes.ProductID};
    }

    std::optional<std::string> ProductString() override {
        // The class driver's limit for a string is 126 characters and a terminator.
        wchar_t text[127] = {};
        // The length is in bytes and leaves out the last element: 254 - 2 = 252 bytes, or 126
        // characters. That element stays zero, so the text is terminated even when the driver
        // fills all the room it was given.
        if (!calls_.get_product_string(file_, text, sizeof text - sizeof text[0])) {
            return std::nullopt;
        }
        return Utf8Text(text);  // UTF-8, as every text inside the program
    }

    std::optional<std::string> SerialNumber() override {
        wchar_t text[127] = {};
        // An empty serial number is reported as none, while ProductString passes an empty name on
        // as it is.
        if (!::HidD_GetSerialNumberString(file_, text, sizeof text - sizeof text[0]) ||
            text[0] == L'\0') {
            return std::nullopt;
        }
        return Utf8Text(text);
    }

    std::optional<HidCaps> Caps() override {
        PHIDP_PREPARSED_DATA data = nullptr;
        if (!calls_.get_preparsed_data(file_, &data)) {
            problem_ = "the report descriptor cannot be read";
            return std::nullopt;
        }
        HIDP_CAPS caps{};
        const bool ok = calls_.get_caps(data, &caps) == HIDP_STATUS_SUCCESS;
        std::optional<HidCaps> result;
        if (ok) {
            result = HidCaps{caps.UsagePage,
                             caps.Usage,
                             caps.InputReportByteLength,
                             caps.OutputReportByteLength,
                             caps.FeatureReportByteLength,
                             ReportIds(calls_, data, caps)};
        } else {
            problem_ = "the capabilities cannot be read";
        }
        // Freed on both outcomes, and only after ReportIds has run, since its button and value
        // queries read the same data.
        calls_.free_preparsed_data(data);
        return result;
    }

    std::string CapsProblem() override { return problem_; }

  private:
    HANDLE file_;
    // A copy, so the query does not need the WindowsHidSystem that made it to stay alive.
    const HidSystemCalls calls_;
    std::string problem_;
};

std::string OpenFailure(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_SHARING_VIOLATION:
            return "held open by another program";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
            return "no such device";
        default:
            return "error " + std::to_string(error);
    }
}

}  // namespace

std::optional<std::vector<std::string>> WindowsHidSystem::ListInterfaces() {
    GUID hid_class{};
    ::HidD_GetHidGuid(&hid_class);
    HDEVINFO set =
        ::SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // No value means the listing itself failed; an empty list means it ran but yielded no path.
    if (set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::string> paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &entry)) break;
        // The first detail call passes no buffer and serves only to learn the size. If it reports
        // none, `size` stays 0 and the entry is skipped.
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailA(set, &entry, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        // The detail record is variable-sized; kept in storage aligned for its header.
        std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        // The size of the fixed structure, not of the whole record; the room for the path is told
        // by `size` in the call.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!::SetupDiGetDeviceInterfaceDetailA(set, &entry, detail, size, nullptr, nullptr)) {
            continue;
        }
        paths.emplace_back(detail->DevicePath);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::unique_ptr<HidQuery> WindowsHidSystem::OpenQuery(const std::string& path) {
    HANDLE file = OpenHidPath(path, false);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsQuery>(file, calls_);
}

std::unique_ptr<HidFile> WindowsHidSystem::Open(const std::string& path, std::string* why) {
    HANDLE file = OpenHidPath(path, true);
    if (file == INVALID_HANDLE_VALUE) {
        // Read straight after the failed open, before another system call can replace the error.
        if (why) *why = OpenFailure(::GetLastError());
        return nullptr;
    }
    return std::make_unique<WindowsHidFile>(file);
}

std::string WindowsHidSystem::PlaceOf(const std::string& path) {
    const InterfaceNode node(path);
    ConfigManagerTree tree;
    auto place = node.Node() ? PlaceOfNode(tree, *node.Node()) : std::string();
    // An interface whose device the system cannot name is a place of its own.
    return place.empty() ? path : place;
}

}  // namespace qtc::platform
