#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller.h"

namespace qtc::sim {

// What a uhid device announces when it is created.
struct UhidIdentity {
    std::string name;
    std::string phys;
    std::string uniq;
    std::uint16_t bus = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::vector<std::uint8_t> descriptor;
};

// One open /dev/uhid file, which carries at most one HID device at a time. Writes are
// whole events; the kernel takes each under its own lock, so any thread may call them.
class UhidDevice {
  public:
    // nullptr on failure, with `why` set when given.
    static std::unique_ptr<UhidDevice> Open(const std::string& path, std::string* why = nullptr);
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    int Fd() const { return fd_; }
    bool Create(const UhidIdentity& identity);
    bool Destroy();
    // One input report, report ID first.
    bool Input(std::span<const std::uint8_t> report);
    // Refuses a GET_REPORT or SET_REPORT request (`id` from the request), so that the
    // kernel does not wait out its own time limit on it.
    bool RefuseGetReport(std::uint32_t id);
    bool RefuseSetReport(std::uint32_t id);

  private:
    explicit UhidDevice(int fd) : fd_(fd) {}
    int fd_;
};

// Attaches a Controller to /dev/uhid: the controller's joins become UHID_CREATE2 (its
// descriptor and IDs, under the product ID it joins with), its leaves UHID_DESTROY, its
// input reports UHID_INPUT2; host output reports (UHID_OUTPUT) go to HostOutput from the
// attachment's reader thread. Report requests are refused at once.
class UhidAttachment : private ControllerSink {
  public:
    struct Counts {
        std::uint64_t creates = 0;
        std::uint64_t destroys = 0;
        std::uint64_t inputs = 0;
        std::uint64_t outputs = 0;           // host output reports handed to the controller
        std::uint64_t refused_requests = 0;  // GET_REPORT and SET_REPORT
        std::uint64_t failed_writes = 0;     // uhid events the kernel did not take
    };
    enum class Change { kJoined, kLeft, kCreateRefused };
    // Called after each join, leave, or join the kernel refused, with the product ID, on
    // the controller's thread; must not call back into the controller or the attachment.
    using ChangeHandler = std::function<void(Change change, std::uint16_t product_id)>;

    // Opens `path`; the controller is not started yet. nullptr on failure, with `why`.
    static std::unique_ptr<UhidAttachment> Open(Controller& controller,
                                                const std::string& path = "/dev/uhid",
                                                std::string* why = nullptr);
    ~UhidAttachment() override;
    UhidAttachment(const UhidAttachment&) = delete;
    UhidAttachment& operator=(const UhidAttachment&) = delete;

    void OnChange(ChangeHandler handler) { on_change_ = std::move(handler); }
    // Starts the reader thread, then the controller, which joins the bus before this
    // returns. False when the reader thread could not be started.
    bool Start();
    // Stops the controller, removes the device if it is on the bus and ends the reader
    // thread. Idempotent.
    void Stop();

    Counts Stats() const;
    const UhidIdentity& Identity() const { return identity_; }

  private:
    UhidAttachment(Controller& controller, std::unique_ptr<UhidDevice> device, int wake_fd);

    void OnInput(Collection collection, std::span<const std::uint8_t> report) override;
    void OnLeave() override;
    void OnJoin(std::uint16_t product_id) override;
    void ReadEvents();
    void Count(bool ok, std::uint64_t Counts::*field);

    Controller& controller_;
    std::unique_ptr<UhidDevice> device_;
    int wake_fd_;  // eventfd that ends the reader thread
    UhidIdentity identity_;
    ChangeHandler on_change_;
    std::thread reader_;
    bool started_ = false;
    bool stopped_ = false;
    // Set between UHID_START and UHID_STOP as the reader sees them: output events queued
    // for a device that is already gone never reach the controller's next stay.
    bool running_ = false;
    std::atomic<bool> created_{false};
    mutable std::mutex counts_lock_;
    Counts counts_;
};

}  // namespace qtc::sim
