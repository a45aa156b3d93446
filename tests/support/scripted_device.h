#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/native_event.h"
#include "platform/notices.h"

namespace qtc::test {

using Bytes = std::vector<std::uint8_t>;

// `bytes` zero-padded to `size` bytes.
Bytes MakeReport(std::initializer_list<std::uint8_t> bytes, std::size_t size = 64);

// A HID interface whose behaviour a test scripts: each written report runs the test's
// rule, which may queue input reports now or later, leave the bus, and so on. Reads
// and writes run with real threads and real events.
class ScriptedDevice {
  public:
    struct Info {
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        std::optional<std::string> product_string;  // nullopt: cannot be read
        std::optional<platform::HidCaps> caps = platform::HidCaps{0xFF00, 0x0001, 64, 64, 0, {3}};
        bool opens_read_write = true;
        // What the HID system says of it: its place, the device it is an interface of
        // (empty: the HID system cannot tell) and its serial number.
        std::string place;
        std::string device;
        std::optional<std::string> serial;
    };
    enum class WriteMode { kNormal, kFail, kStall };
    using Rule = std::function<void(ScriptedDevice&, std::span<const std::uint8_t> written)>;

    explicit ScriptedDevice(Info info);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    const Info& info() const { return info_; }
    void SetRule(Rule rule);
    void SetWriteMode(WriteMode mode);

    // Queues an input report now, or after `delay` protocol milliseconds.
    void PushInput(Bytes report);
    void PushInputAfter(platform::Millis delay, Bytes report);
    // Leaves the bus: queued reports can still be read, then reads fail; writes fail. The
    // handle registrations of its open files get their removal notices (once).
    void Leave();
    bool Gone() const;

    // Reports written successfully, and all write calls (failed or stalled included).
    std::vector<Bytes> Written() const;
    std::size_t WriteCalls() const;
    std::size_t PendingInputs() const;
    // Why its last write or read failed; empty while none has.
    std::string LastError() const;
    // Device files open on this device right now.
    std::atomic<int> open_files{0};

    // Called by the device files.
    std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                      platform::Millis limit);
    platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                              const platform::Event& stop, platform::Millis limit);
    void FileOpened(platform::PlatformHandle handle);
    void FileClosed(platform::PlatformHandle handle);

    // Called by the ScriptedHid. `on_leave` gets the open files' handles when the device
    // leaves, with the device's lock held; nullptr detaches it.
    using LeaveNotifier = std::function<void(const std::vector<platform::PlatformHandle>&)>;
    void SetLeaveNotifier(LeaveNotifier on_leave);
    // Runs `action(gone)` under the device's lock when `handle` is one of its open files,
    // so that it cannot cross a Leave; false when it is not.
    bool WithOpenFile(platform::PlatformHandle handle, const std::function<void(bool)>& action);

  private:
    Info info_;
    mutable std::mutex mutex_;
    Rule rule_;
    WriteMode write_mode_ = WriteMode::kNormal;
    std::deque<Bytes> inputs_;
    bool gone_ = false;
    std::unique_ptr<platform::NativeEvent>
        readable_;  // set while inputs wait or the device has gone
    std::vector<Bytes> written_;
    std::size_t write_calls_ = 0;
    std::string last_error_;
    std::vector<std::thread> timers_;
    std::set<platform::PlatformHandle> handles_;  // of the open files
    LeaveNotifier on_leave_;
};

// A HID system of scripted devices, listed in the order they were added. Notices: a
// device's Leave gives each handle registration of one of its open files its removal
// notice and every interface registration a kDeviceRemoveComplete; Add gives them a
// kDeviceArrival. They come in order from a thread of this system.
class ScriptedHid : public platform::HidSystem {
  public:
    ScriptedHid();
    ~ScriptedHid() override;
    ScriptedHid(const ScriptedHid&) = delete;
    ScriptedHid& operator=(const ScriptedHid&) = delete;

    std::shared_ptr<ScriptedDevice> Add(const std::string& path, ScriptedDevice::Info info);
    // Unlists the device; its open files stay as they are.
    void Remove(const std::string& path);

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override;
    std::string PlaceOf(const std::string& path) override;
    std::string DeviceKeyOf(const std::string& path) override;

    platform::NoticeRegistration RegisterHandleNotice(platform::PlatformHandle handle,
                                                      platform::NoticeSink sink) override;
    platform::NoticeRegistration RegisterInterfaceNotice(platform::NoticeSink sink) override;
    bool UnregisterNotice(platform::NoticeRegistration registration) override;

    int open_calls = 0;

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<ScriptedDevice>>> devices_;
    std::vector<std::weak_ptr<ScriptedDevice>> added_;  // every device ever added
    platform::NoticeHub notices_;

    // Delivers with no lock of a device or of this system held; after the hub, so that it
    // has stopped before the hub goes.
    platform::DeferredNotices deferred_{notices_};
};

}  // namespace qtc::test
