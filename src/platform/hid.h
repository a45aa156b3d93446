#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/time.h"

namespace qtc::platform {

// Non-zero, unique among the open device files; what callers get as the device handle.
using PlatformHandle = std::intptr_t;

struct ReadResult {
    bool started = false;    // false: the read could not even be started (device gone)
    std::size_t length = 0;  // bytes of the one input report read; 0: nothing arrived
};

// One open HID interface (top-level collection), opened for reading and writing and
// shared, so that one read (port thread) and one write (issuing thread) can be pending
// together. Each transfer brings its own completion event, which the file signals when
// the transfer has completed; the file does not keep it past the call.
class HidFile {
  public:
    virtual ~HidFile() = default;
    virtual PlatformHandle Handle() const = 0;
    // Sends one output report; waits at most `limit` for it. Returns the bytes written,
    // 0 on failure or when the limit passed (the write is then abandoned).
    virtual std::size_t Write(std::span<const std::uint8_t> report, Event& completion,
                              Millis limit) = 0;
    // Reads one whole input report into `buffer`; waits at most `limit`, and ends at once
    // (empty) when `stop` is signalled.
    virtual ReadResult Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                            Millis limit) = 0;
    // Why the last write or read that failed did, in the system's words ("Input/output
    // error"); empty when none has failed or the file cannot tell. Safe from any thread.
    virtual std::string LastError() const { return {}; }
};

// The last failure of one handle, set by the thread that failed and read by another.
class LastErrorText {
  public:
    void Set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string Get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

struct HidAttributes {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// Report byte lengths of one collection as the HID capabilities give them: the largest
// report of each kind, report ID byte included.
struct HidCaps {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint16_t input_report_length = 0;
    std::uint16_t output_report_length = 0;
    std::uint16_t feature_report_length = 0;
    std::vector<std::uint8_t> report_ids;  // the collection's report IDs; empty when none are used
};

// An interface opened for queries only (no access rights).
class HidQuery {
  public:
    virtual ~HidQuery() = default;
    virtual std::optional<HidAttributes> Attributes() = 0;
    // The device's product string; nullopt when it cannot be read.
    virtual std::optional<std::string> ProductString() = 0;
    // The device's serial number; nullopt when it has none or it cannot be read.
    virtual std::optional<std::string> SerialNumber() { return std::nullopt; }
    virtual std::optional<HidCaps> Caps() = 0;
    // The device's report descriptor as the device gave it; nullopt where the system keeps
    // none to read (Windows gives only the parsed capabilities) or it cannot be read.
    virtual std::optional<std::vector<std::uint8_t>> ReportDescriptor() { return std::nullopt; }
    // Why Caps() gives nothing, in words ("the report descriptor is malformed"); empty
    // when the system cannot tell.
    virtual std::string CapsProblem() { return {}; }
};

// Device-change notices. Only the removal of an open device file is acted on; the
// values are the ones the notices carry on every platform.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kDeviceTypeInterface = 5;
inline constexpr std::uint32_t kDeviceTypeHandle = 6;

// Names one notice registration: never 0, unique for the life of the process and never
// reused, so that a notice about a released handle never matches a later registration.
using NoticeRegistration = std::uint64_t;

struct DeviceNotice {
    std::uint32_t event = 0;        // kDeviceRemoveComplete, kDeviceArrival
    std::uint32_t device_type = 0;  // kDeviceTypeHandle, kDeviceTypeInterface
    PlatformHandle handle = 0;      // the open device file, for a handle notice
    NoticeRegistration registration = 0;
};

// Where a registration's notices go. Called from a thread of the HID system (never the
// registering one while it is inside a HidSystem call), and never once UnregisterNotice
// has returned; it must not call back into the HID system.
using NoticeSink = std::function<void(const DeviceNotice&)>;

// The machine's HID interfaces: listing, querying and opening them, and the notices
// about them.
class HidSystem {
  public:
    virtual ~HidSystem() = default;
    // Device paths of the present HID interfaces, in the platform's order; nullopt when
    // the list cannot be obtained.
    virtual std::optional<std::vector<std::string>> ListInterfaces() = 0;
    virtual std::unique_ptr<HidQuery> OpenQuery(const std::string& path) = 0;
    // Opens for reading and writing, shared. On failure returns nullptr and, when given,
    // sets `why` to a short reason ("permission denied").
    virtual std::unique_ptr<HidFile> Open(const std::string& path, std::string* why = nullptr) = 0;
    // Where the device behind `path` is attached: the same for its interfaces, and the same
    // again when it comes back after a restart (its PID and path may change). Empty when the
    // system cannot tell.
    virtual std::string PlaceOf(const std::string& path) {
        (void)path;
        return {};
    }
    // What tells the device behind `path` from another device that gives the same place:
    // the same for all its interfaces. Empty when the system cannot tell, and then the
    // interfaces of one place count as one device's.
    virtual std::string DeviceKeyOf(const std::string& path) {
        (void)path;
        return {};
    }
    // Whether these devices are an emulator's in this process rather than the machine's: a
    // run on them is marked so in the history.
    virtual bool Emulated() const { return false; }

    // One removal notice (kDeviceRemoveComplete, kDeviceTypeHandle) when the device behind
    // the open device file `handle` has gone; it follows the open file, not the number.
    // 0 when the handle is not an open file of this system or no watch can be set up.
    virtual NoticeRegistration RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) = 0;
    // Notices of interfaces of every class coming and going (kDeviceTypeInterface), as far
    // as the system gives them; 0 on failure.
    virtual NoticeRegistration RegisterInterfaceNotice(NoticeSink sink) = 0;
    // Ends a registration; false when it is unknown or already ended.
    virtual bool UnregisterNotice(NoticeRegistration registration) = 0;
};

}  // namespace qtc::platform
