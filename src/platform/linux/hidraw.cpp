#include "platform/linux/linux_services.h"

namespace qtc::platform {
namespace {

// Placeholder until the hidraw backend lands: lists nothing, opens nothing.
class NoHid : public HidSystem {
  public:
    std::optional<std::vector<std::string>> ListInterfaces() override {
        return std::vector<std::string>{};
    }
    std::unique_ptr<HidQuery> OpenQuery(const std::string&) override { return nullptr; }
    std::unique_ptr<HidFile> Open(const std::string&, std::string* why) override {
        if (why) *why = "no HID backend";
        return nullptr;
    }
};

}  // namespace

HidSystem& LinuxHid() {
    static NoHid hid;
    return hid;
}

}  // namespace qtc::platform
