#include "app/controller_list.h"

#include "app/update_app.h"
#include "app/update_page.h"
#include "firmware/stages.h"
#include "platform/leading_number.h"
#include "protocol/commands.h"
#include "transport/device_api.h"

namespace qtc::app {

std::vector<ControllerReport> ReportControllers(std::vector<transport::SharedPlace>* shared) {
    std::vector<ControllerReport> reports;
    for (auto& found : transport::FindControllers(nullptr, shared)) {
        ControllerReport report;
        report.found = std::move(found);
        report.loader = firmware::IsLoader(report.found.path);
        transport::DeviceRecord record{};
        CUpdatePage::KeepFoundDevice(record, report.found.path.c_str(),
                                     report.found.input_report_length,
                                     report.found.output_report_length);
        const auto handle = transport::OpenHIDDevice(record);
        if (handle != 0) {
            report.opened = true;
            CUpdatePage::ReadIdentification(handle, report.string_e, report.string_f,
                                            report.firmware_version);
            std::uint8_t major = 0;
            std::uint8_t minor = 0;
            if (protocol::DevQueryLoaderStatus(handle) &&
                protocol::DevQueryLoaderVersion(handle, major, minor)) {
                report.loader_version = std::make_pair(major, minor);
            }
            transport::CloseHIDDevice(handle);
            report.built_in_newer =
                report.loader || platform::LeadingNumber(kBuiltInVersion) >
                                     platform::LeadingNumber(report.firmware_version);
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

}  // namespace qtc::app
