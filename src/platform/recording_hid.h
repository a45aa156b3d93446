#pragma once

#include <memory>
#include <string>

#include "platform/hid.h"
#include "platform/traffic_log.h"

namespace qtc::platform {

// A HID system that passes every call to another one and writes what crosses it to a
// traffic log: the listings, the queries' answers, each open and close, every report
// written and read (a read that timed out empty is not a line), and the notices as they
// are delivered. A write is logged before it is made, so that the reply it brings always
// follows it in the log.
class RecordingHidSystem : public HidSystem {
  public:
    // Neither may go before this system does.
    RecordingHidSystem(HidSystem& inner, TrafficLog& log) : inner_(inner), log_(log) {}

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why) override;
    NoticeRegistration RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) override;
    NoticeRegistration RegisterInterfaceNotice(NoticeSink sink) override;
    bool UnregisterNotice(NoticeRegistration registration) override;
    std::string PlaceOf(const std::string& path) override { return inner_.PlaceOf(path); }
    std::string DeviceKeyOf(const std::string& path) override { return inner_.DeviceKeyOf(path); }
    bool Emulated() const override { return inner_.Emulated(); }

  private:
    NoticeSink Logged(NoticeSink sink);

    HidSystem& inner_;
    TrafficLog& log_;
};

}  // namespace qtc::platform
