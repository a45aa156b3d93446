#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller.h"

namespace qtc::sim {

// Attaches a Controller to a USB device controller (UDC) as a configfs HID gadget, so that
// the host side sees a real USB device: enumeration on its port, usbhid's interrupt
// endpoints, a new enumeration at every restart. A join writes the product ID of the mode
// and binds the gadget to the UDC; a leave unbinds it. Input reports are written to the
// gadget's /dev/hidgN from the attachment's thread, which also reads the host's output
// reports from it and hands them to HostOutput.
//
// What the gadget cannot do as uhid does: report requests on the control pipe are
// answered by the kernel's gadget driver itself (never seen here); the endpoint holds one
// input report at a time, so reports wait in a queue of ours until the host polls, and the
// oldest is dropped when it is full; a host write has succeeded before the controller sees
// it, so a write the scenario fails is lost instead of failed.
class GadgetAttachment : private ControllerSink {
  public:
    struct Counts {
        std::uint64_t binds = 0;
        std::uint64_t unbinds = 0;
        std::uint64_t inputs = 0;          // input reports the gadget took
        std::uint64_t outputs = 0;         // host output reports handed to the controller
        std::uint64_t dropped_inputs = 0;  // the queue full, or the gadget unbound
        std::uint64_t lost_outputs = 0;    // writes the scenario failed, already taken
        std::uint64_t failed_writes = 0;   // configfs or gadget writes the kernel refused
    };
    enum class Change { kJoined, kLeft, kBindRefused };
    // Called after each join, leave, or join the kernel refused, with the product ID, on
    // the controller's thread; must not call back into the controller or the attachment.
    using ChangeHandler = std::function<void(Change change, std::uint16_t product_id)>;

    // Makes the gadget in configfs (not bound yet) for the UDC named `udc`, or the first
    // UDC when empty. nullptr on failure, with `why`.
    static std::unique_ptr<GadgetAttachment> Open(Controller& controller, std::string udc = {},
                                                  std::string* why = nullptr);
    ~GadgetAttachment() override;
    GadgetAttachment(const GadgetAttachment&) = delete;
    GadgetAttachment& operator=(const GadgetAttachment&) = delete;

    void OnChange(ChangeHandler handler) { on_change_ = std::move(handler); }
    // Starts the controller, which joins (binds) before this returns, and the I/O thread.
    // False when the thread could not be started.
    bool Start();
    // Stops the controller, unbinds, ends the thread and removes the gadget. Idempotent.
    void Stop();

    Counts Stats() const;
    const std::string& Udc() const { return udc_; }

    // At most this many input reports wait for the host.
    static constexpr std::size_t kQueueLimit = 64;

  private:
    GadgetAttachment(Controller& controller, std::string udc, std::string root, int wake_fd);

    void OnInput(Collection collection, std::span<const std::uint8_t> report) override;
    void OnLeave() override;
    void OnJoin(std::uint16_t product_id) override;
    // The I/O thread: the host's output reports to the controller, its input reports
    // to the host.
    void Run();
    // One poll's events on the gadget's file.
    void Serve(int fd, short revents);
    void PassHostOutput(int fd);
    void SendInput(int fd);
    void Wake();
    bool Unbind();
    void Count(bool ok, std::uint64_t Counts::*field);
    void RemoveGadget();

    Controller& controller_;
    const std::string udc_;
    const std::string root_;  // the gadget's configfs folder
    int wake_fd_;             // eventfd: queue or state changed
    ChangeHandler on_change_;
    std::thread io_;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};

    // The gadget's file and what goes through it; io_lock_ is never held while calling
    // into the controller.
    mutable std::mutex io_lock_;
    int hidg_fd_ = -1;  // opened at the first bind; the same file serves every later bind
    bool bound_ = false;
    bool hidg_hung_ = false;  // the file reported an error: not polled until the next bind
    std::uint16_t product_ = 0;
    std::uint64_t stay_ = 0;  // as the controller counts them: each leave ends one
    std::deque<std::vector<std::uint8_t>> queue_;
    Counts counts_;
};

}  // namespace qtc::sim
