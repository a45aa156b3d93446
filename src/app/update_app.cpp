#include "app/update_app.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/services.h"
#include "platform/time.h"
#include "protocol/commands.h"

namespace qtc::app {

// TODO(startup): the platform's single-instance guard and power status.
class InstanceHold {};
namespace {
std::unique_ptr<InstanceHold> TakeInstance(bool& existed) {
    existed = false;
    return std::make_unique<InstanceHold>();
}
struct Power {
    std::uint8_t ACLineStatus = 1;
    std::uint8_t BatteryFlag = 128;
};
Power ReadPower() {
    return {};
}
double LeadingNumber(std::string_view text) {
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

constexpr std::uint32_t kQuestionBox = 0x40020;
constexpr std::uint32_t kWarningBox = 0x40030;

std::string BufferText(const std::array<std::uint8_t, 64>& buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    return std::string(begin, ::strnlen(begin, buffer.size()));
}

}  // namespace

CUpdateApp::CUpdateApp(Desktop& desktop) : desktop_(desktop) {}

CUpdateApp::~CUpdateApp() = default;

int CUpdateApp::OnStartUpDeviceFound(void* context, const char* device_path, const char*,
                                     std::int32_t input_report_length,
                                     std::int32_t output_report_length) {
    CUpdatePage::KeepFoundDevice(static_cast<CUpdateApp*>(context)->DeviceRecord, device_path,
                                 input_report_length, output_report_length);
    return 1;
}

void CUpdateApp::EndEarly(StartUpStop why) {
    instance_.reset();
    stop_ = why;
    desktop_.PostQuit(0);
}

int CUpdateApp::StartUpChecks() {
    bool existed = false;
    instance_ = TakeInstance(existed);
    if (existed) {
        EndEarly(StartUpStop::kAnotherCopy);
        return 0;
    }
    platform::Sleep(kSettlingDelayMs);

    DeviceRecord = {};
    transport::EnumerateHidDevices(this, &CUpdateApp::OnStartUpDeviceFound);
    if (DeviceRecord.DevicePath[0] != '\0') {
        DeviceHandle = transport::OpenHIDDevice(DeviceRecord);
        if (DeviceHandle != 0) {
            std::array<std::uint8_t, 64> buffer{};
            protocol::DevGetStringE(DeviceHandle, buffer);
            StringE = BufferText(buffer);
            buffer.fill(0);
            protocol::DevGetStringF(DeviceHandle, buffer);
            StringF = BufferText(buffer);
            buffer.fill(0);
            protocol::DevGetFirmwareVersion(DeviceHandle, buffer);
            FirmwareVersion = BufferText(buffer);
            transport::CloseHIDDevice(DeviceHandle);
            DeviceHandle = 0;
            DeviceRecord = {};
            // Only a controller whose firmware is older is updated.
            if (!(LeadingNumber(kBuiltInVersion) > LeadingNumber(FirmwareVersion))) {
                desktop_.MessageBox(kNotOlderText, kWarningCaption, kQuestionBox);
                EndEarly(StartUpStop::kNotOlder);
                return 0;
            }
        }
    }

    Power power = ReadPower();
    if (power.ACLineStatus != 1) {
        desktop_.MessageBox(kMainsText, kWarningCaption, kWarningBox);
        power = ReadPower();
        if (power.ACLineStatus != 1 && power.BatteryFlag >= 2) {
            EndEarly(StartUpStop::kNoMains);
            return 0;
        }
    }
    desktop_.MessageBox(kWarningText, kWarningCaption, kWarningBox);
    return 1;
}

int CUpdateApp::StartUp() {
    if (!StartUpChecks()) return 0;
    page_ = std::make_unique<CUpdatePage>(desktop_.ButtonFaceColor());
    if (on_page) on_page(*page_);
    desktop_.RunSheet(*page_);
    page_.reset();
    return 0;
}

}  // namespace qtc::app
