#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/hid.h"
#include "platform/traffic_log.h"

namespace qtc::platform {

// A HID system that passes every call to another one and writes what crosses it to a
// traffic log: the listings, the queries' answers, each open and close, every report
// written and read (a read that timed out empty is not a line), each interface's report
// descriptor once (where the system gives one), and the notices as they
// are delivered. A write is logged before it is made, so that the reply it brings always
// follows it in the log. Devices that `keep` refuses (by their vendor and product ID) are
// left out of the listings and their queries are not logged: a recording holds nothing of
// the machine's other devices.
class RecordingHidSystem : public HidSystem {
  public:
    using Keep = std::function<bool(const HidAttributes&)>;
    // Neither may go before this system does. No `keep`: every device is logged.
    RecordingHidSystem(HidSystem& inner, TrafficLog& log, Keep keep = {})
        : inner_(inner), log_(log), keep_(std::move(keep)) {}

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why) override;
    NoticeRegistration RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) override;
    NoticeRegistration RegisterInterfaceNotice(NoticeSink sink) override;
    bool UnregisterNotice(NoticeRegistration registration) override;
    std::string PlaceOf(const std::string& path) override { return inner_.PlaceOf(path); }
    std::string DeviceKeyOf(const std::string& path) override { return inner_.DeviceKeyOf(path); }
    bool Emulated() const override { return inner_.Emulated(); }

    // Whether `path`'s device is logged; asks for its attributes the first time. `known`
    // gives them when the caller has them.
    bool Kept(const std::string& path, const HidAttributes* known = nullptr);
    // Whether `path`'s report descriptor has been logged.
    bool Described(const std::string& path);
    void SetDescribed(const std::string& path);

  private:
    NoticeSink Logged(NoticeSink sink);

    HidSystem& inner_;
    TrafficLog& log_;
    Keep keep_;
    std::mutex mutex_;
    std::map<std::string, bool> kept_;  // by path: a path names one device's interface
    std::set<std::string> described_;
};

}  // namespace qtc::platform
