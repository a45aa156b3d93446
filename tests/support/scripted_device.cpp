/*
 * Emulates HID devices in memory, behind a HID system that finds them by path, so that a test can
 * script what a device does. Opening a path gives a file that forwards to its device: a write is
 * recorded and handed to the test's rule, which can queue inputs for a later read to take. Files
 * share ownership of their device, so it outlives its removal from the list. Locks are taken in
 * one order, the HID system's and then the device's; the leave notifier runs under the device's
 * lock and so must not take the other.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <atomic>

#include "platform/time.h"

namespace qtc::test {

// `size` is a minimum, not a limit: three bytes at size 64 give a report of 64 with 61 zeros at
// its end, while 70 bytes stay 70.
Bytes MakeReport(std::initializer_list<std::uint8_t> bytes, std::size_t size) {
    Bytes report(std::max(size, bytes.size()), 0);
    std::copy(bytes.begin(), bytes.end(), report.begin());
    return report;
}

ScriptedDevice::ScriptedDevice(Info info)
    : info_(std::move(info)), readable_(platform::NativeEvent::Make()) {}

// The timer threads use this object, so destruction waits out the delays still running. It joins
// without the lock, which those threads need in PushInput to finish.
ScriptedDevice::~ScriptedDevice() {
    for (auto& t : timers_) t.join();
}

void ScriptedDevice::SetRule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

void ScriptedDevice::SetWriteMode(WriteMode mode) {
    std::lock_guard lock(mutex_);
    write_mode_ = mode;
}

// Inputs queued before a Leave stay readable; later ones are dropped. The event is set under the
// same lock that Read resets it under, so it cannot end up reset while a report is queued.
void ScriptedDevice::PushInput(Bytes report) {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    inputs_.push_back(std::move(report));
    readable_->Set();
}

void ScriptedDevice::PushInputAfter(platform::Millis delay, Bytes report) {
    std::lock_guard lock(mutex_);
    // The lock held here guards the list of timers. The thread takes it anew in PushInput after
    // its sleep, so a report whose device leaves during the delay is dropped.
    timers_.emplace_back([this, delay, report = std::move(report)]() mutable {
        platform::Sleep(delay);
        PushInput(std::move(report));
    });
}

// Only the first call has an effect. The event then stays set, which wakes waiting readers, and
// the notifier gets a copy of the handles open at this moment.
void ScriptedDevice::Leave() {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    readable_->Set();
    if (on_leave_) on_leave_({handles_.begin(), handles_.end()});
}

void ScriptedDevice::FileOpened(platform::PlatformHandle handle) {
    std::lock_guard lock(mutex_);
    handles_.insert(handle);
}

void ScriptedDevice::FileClosed(platform::PlatformHandle handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
}

void ScriptedDevice::SetLeaveNotifier(LeaveNotifier on_leave) {
    std::lock_guard lock(mutex_);
    on_leave_ = std::move(on_leave);
}

// False, with `action` not run, when the handle is not open on this device. While `action` runs,
// the lock keeps the handle from being closed and the gone state from changing.
bool ScriptedDevice::WithOpenFile(platform::PlatformHandle handle,
                                  const std::function<void(bool)>& action) {
    std::lock_guard lock(mutex_);
    if (!handles_.contains(handle)) return false;
    action(gone_);
    return true;
}

bool ScriptedDevice::Gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

std::vector<Bytes> ScriptedDevice::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::size_t ScriptedDevice::WriteCalls() const {
    std::lock_guard lock(mutex_);
    return write_calls_;
}

std::string ScriptedDevice::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::size_t ScriptedDevice::PendingInputs() const {
    std::lock_guard lock(mutex_);
    return inputs_.size();
}

// Returns the report's full size, or 0 when the device has gone or the script fails or stalls the
// write. Every call is counted, but only accepted reports are recorded in written_.
std::size_t ScriptedDevice::Write(std::span<const std::uint8_t> report, platform::Event& completion,
                                  platform::Millis limit) {
    Rule rule;
    {
        std::lock_guard lock(mutex_);
        ++write_calls_;
        if (gone_ || write_mode_ == WriteMode::kFail) {
            last_error_ = gone_ ? "the device has gone" : "the script fails every write";
            return 0;
        }
        if (write_mode_ == WriteMode::kStall) {
            last_error_ = "the script stalls every write";
            // Nothing ever completes it: the write gives up at its limit.
            completion.Reset();
        } else {
            written_.emplace_back(report.begin(), report.end());
            rule = rule_;
            completion.Set();
        }
    }
    if (!completion.IsSet()) {
        completion.Wait(limit);
        return 0;
    }
    // Runs on the copy taken above and without the lock, so the rule can call PushInput or Leave
    // on this device, and a concurrent SetRule does not disturb it.
    if (rule) rule(*this, report);
    return report.size();
}

// Queued reports come first, even after a Leave or with `stop` set; only an empty queue on a gone
// device gives false. A report longer than the buffer is cut and its rest lost: 64 bytes read into
// 8 lose 56.
platform::ReadResult ScriptedDevice::Read(std::span<std::uint8_t> buffer,
                                          platform::Event& completion, const platform::Event& stop,
                                          platform::Millis limit) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!inputs_.empty()) {
                Bytes report = std::move(inputs_.front());
                inputs_.pop_front();
                // Once the device has gone the event must stay set, or a reader draining the last
                // report could leave another one waiting.
                if (inputs_.empty() && !gone_) readable_->Reset();
                const auto n = std::min(report.size(), buffer.size());
                std::copy_n(report.begin(), n, buffer.begin());
                completion.Set();
                return {true, n};
            }
            if (gone_) {
                last_error_ = "the device has gone";
                return {false, 0};
            }
        }
        // Stop and timeout both count as a good read of 0 bytes. After a wake the queue is checked
        // again, since another reader may have emptied it; the next wait then gets the full limit.
        if (platform::WaitForEither(*readable_, stop, limit) != platform::WaitResult::kFirst) {
            return {true, 0};
        }
    }
}

namespace {

// Shared by all devices, so a handle (0x100, 0x104, 0x108 and so on) identifies one file across
// them.
std::atomic<platform::PlatformHandle> next_handle{0x100};

class ScriptedFile : public platform::HidFile {
  public:
    explicit ScriptedFile(std::shared_ptr<ScriptedDevice> device)
        : device_(std::move(device)), handle_(next_handle.fetch_add(4)) {
        ++device_->open_files;
        device_->FileOpened(handle_);
    }
    ~ScriptedFile() override {
        device_->FileClosed(handle_);
        --device_->open_files;
    }
    platform::PlatformHandle Handle() const override { return handle_; }
    std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                      platform::Millis limit) override {
        return device_->Write(report, completion, limit);
    }
    platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                              const platform::Event& stop, platform::Millis limit) override {
        return device_->Read(buffer, completion, stop, limit);
    }
    std::string LastError() const override { return device_->LastError(); }

  private:
    std::shared_ptr<ScriptedDevice> device_;
    platform::PlatformHandle handle_;
};

class ScriptedQuery : public platform::HidQuery {
  public:
    // Holds its own copy of the info, so an open query still answers after the device has left.
    explicit ScriptedQuery(ScriptedDevice::Info info) : info_(std::move(info)) {}
    std::optional<platform::HidAttributes> Attributes() override {
        return platform::HidAttributes{info_.vendor_id, info_.product_id};
    }
    std::optional<std::string> ProductString() override { return info_.product_string; }
    std::optional<std::string> SerialNumber() override { return info_.serial; }
    std::optional<platform::HidCaps> Caps() override { return info_.caps; }

  private:
    ScriptedDevice::Info info_;
};

}  // namespace

ScriptedHid::ScriptedHid() = default;

// Devices can outlive this object through shared pointers, and their notifiers capture it. They
// are detached before the deferred notices stop, and SetLeaveNotifier waits for a Leave in
// progress because it needs the same lock.
ScriptedHid::~ScriptedHid() {
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : added_) {
            if (auto device = weak.lock()) device->SetLeaveNotifier(nullptr);
        }
    }
    deferred_.Stop();
}

std::shared_ptr<ScriptedDevice> ScriptedHid::Add(const std::string& path,
                                                 ScriptedDevice::Info info) {
    auto device = std::make_shared<ScriptedDevice>(std::move(info));
    // Called from Leave under the device's lock, so it touches only deferred_ and not mutex_,
    // which other methods hold while they ask a device whether it has gone.
    device->SetLeaveNotifier([this](const std::vector<platform::PlatformHandle>& handles) {
        for (const auto handle : handles) deferred_.HandleRemoved(handle);
        deferred_.InterfaceEvent(platform::kDeviceRemoveComplete);
    });
    std::lock_guard lock(mutex_);
    devices_.emplace_back(path, device);
    added_.push_back(device);
    deferred_.InterfaceEvent(platform::kDeviceArrival);
    return device;
}

// Sends no removal notice and leaves open files working; Leave is what tells listeners.
void ScriptedHid::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& d) { return d.first == path; });
}

std::optional<std::vector<std::string>> ScriptedHid::ListInterfaces() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [path, device] : devices_) {
        if (!device->Gone()) paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<platform::HidQuery> ScriptedHid::OpenQuery(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& [p, device] : devices_) {
        if (p == path && !device->Gone()) return std::make_unique<ScriptedQuery>(device->info());
    }
    return nullptr;
}

std::string ScriptedHid::PlaceOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& [p, device] : devices_) {
        if (p == path && !device->Gone()) return device->info().place;
    }
    return {};
}

std::string ScriptedHid::DeviceKeyOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& [p, device] : devices_) {
        if (p == path && !device->Gone()) return device->info().device;
    }
    return {};
}

// Failed attempts count in open_calls too. A gone device is skipped, so a newer one added under
// the same path is found, but a live one that refuses ends the search.
std::unique_ptr<platform::HidFile> ScriptedHid::Open(const std::string& path, std::string* why) {
    std::lock_guard lock(mutex_);
    ++open_calls;
    for (const auto& [p, device] : devices_) {
        if (p != path || device->Gone()) continue;
        if (!device->info().opens_read_write) {
            if (why) *why = "permission denied";
            return nullptr;
        }
        return std::make_unique<ScriptedFile>(device);
    }
    if (why) *why = "no such device";
    return nullptr;
}

}  // namespace qtc::test

namespace qtc::test {

// Searches added_ rather than devices_, so a file still open on a removed device can be
// registered. The result is 0 when no device has the handle open. The sink is moved at most once,
// because the search ends at the device that owns the handle.
platform::NoticeRegistration ScriptedHid::RegisterHandleNotice(platform::PlatformHandle handle,
                                                               platform::NoticeSink sink) {
    std::lock_guard lock(mutex_);
    platform::NoticeRegistration registration = 0;
    for (const auto& weak : added_) {
        const auto device = weak.lock();
        // Under the device's lock, so that a Leave comes either after the registration
        // (and its notice finds it) or before (and the registration gets its notice now).
        if (device && device->WithOpenFile(handle, [&](bool gone) {
                registration = notices_.AddHandle(handle, std::move(sink));
                if (registration != 0 && gone) deferred_.DeliverRemoval(registration);
            })) {
            break;
        }
    }
    return registration;
}

platform::NoticeRegistration ScriptedHid::RegisterInterfaceNotice(platform::NoticeSink sink) {
    return notices_.AddInterface(std::move(sink));
}

bool ScriptedHid::UnregisterNotice(platform::NoticeRegistration registration) {
    return notices_.Remove(registration);
}

}  // namespace qtc::test
