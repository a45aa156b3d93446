#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/notices.h"
#include "sim/controller.h"
#include "sim/scenario.h"

namespace qtc::sim {

// A HID system of emulated controllers, attached in-process. Each controller on the bus
// shows as two interfaces, one per collection, with paths shaped like the Linux backend's
// (node, bus, vendor, product, collection):
//   /dev/hidraw0#0003:F1E3:1501#col01  (digitizer)
//   /dev/hidraw0#0003:F1E3:1501#col02  (vendor)
// Each controller has a place of its own that survives its restarts: its scenario's
// place, else "sim-N" for the Nth controller added.
// Every return to the bus takes the lowest hidraw number that no present device and no
// still-open file of a departed one holds. A file reads only its own collection's input
// reports; once its controller has left, it reads what was queued, then fails, and its
// writes fail at once.
//
// Notices: when a controller leaves the bus (restart, leave, unplug, Clear), each handle
// registration of one of its open files gets its removal notice, and every interface
// registration one kDeviceRemoveComplete per collection; when it joins, one kDeviceArrival
// per collection. They are delivered in order from a thread of this system, with no lock
// of the bus or a controller held. A handle registration made for a file whose controller
// has already left gets its notice at once.
class SimHid : public platform::HidSystem {
  public:
    SimHid();
    ~SimHid() override;
    SimHid(const SimHid&) = delete;
    SimHid& operator=(const SimHid&) = delete;

    // Adds a controller and puts it on the bus before returning. It lives until Clear or
    // the end of this system. Add, At, Clear and PathOf belong to one thread (the test's);
    // the HidSystem calls may come from any.
    Controller& Add(const Scenario& scenario = Scenario{});
    Controller& At(std::size_t index);
    // Stops and removes every controller; their files hang up (and their notices follow).
    void Clear();

    // The device path of a collection of controller `index` while it is on the bus.
    std::optional<std::string> PathOf(std::size_t index, Collection collection) const;

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override;
    std::string PlaceOf(const std::string& path) override;
    std::string DeviceKeyOf(const std::string& path) override;
    bool Emulated() const override { return true; }

    platform::NoticeRegistration RegisterHandleNotice(platform::PlatformHandle handle,
                                                      platform::NoticeSink sink) override;
    platform::NoticeRegistration RegisterInterfaceNotice(platform::NoticeSink sink) override;
    bool UnregisterNotice(platform::NoticeRegistration registration) override;

    // Internals, named here only so that the device files can share them.
    struct Bus;
    class Port;

  private:
    std::shared_ptr<Bus> bus_;
    std::vector<std::unique_ptr<Port>> ports_;
    // The controllers, for the listing calls, which may come from any thread.
    std::mutex listeners_mutex_;
    std::vector<std::shared_ptr<Controller>> listeners_;
    platform::NoticeHub notices_;
    std::unique_ptr<platform::DeferredNotices>
        notifier_;  // after notices_: stopped before the hub goes
};

}  // namespace qtc::sim
