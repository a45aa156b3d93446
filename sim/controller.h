#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/time.h"
#include "sim/scenario.h"

namespace qtc::sim {

struct ReplayAction;

// The two top-level collections of the controller's report descriptor, numbered as the
// HID core numbers them.
enum class Collection { kDigitizer = 1, kVendor = 2 };

inline constexpr std::uint16_t kBusUsb = 0x0003;
inline constexpr std::uint8_t kDigitizerReportId = 1;
inline constexpr std::uint8_t kVendorReportId = 3;
// Report lengths, report ID included: touch input on the digitizer (no output); 63 data
// bytes each way on the vendor collection.
inline constexpr std::size_t kDigitizerInputLength = 6;
inline constexpr std::size_t kVendorReportLength = 64;

// Where a controller's traffic goes: its input reports and its comings and goings. Called
// with the controller's lock held, from the thread that delivered a host report, from one
// calling Unplug or Replug, or from the controller's timer thread; an implementation must
// not call back into the controller.
class ControllerSink {
  public:
    virtual ~ControllerSink() = default;
    // One input report, report ID first (kDigitizerInputLength or kVendorReportLength bytes).
    virtual void OnInput(Collection collection, std::span<const std::uint8_t> report) = 0;
    // The controller has dropped off the bus; its open device files hang up.
    virtual void OnLeave() = 0;
    // The controller has come onto the bus under `product_id`.
    virtual void OnJoin(std::uint16_t product_id) = 0;
};

enum class Mode { kApplication, kLoader };

// What a controller is doing, for tests and the demo.
struct ControllerState {
    Mode mode = Mode::kApplication;
    bool on_bus = false;
    bool app_valid = true;
    std::uint16_t product_id = 0;
    std::string version;
    std::uint64_t restarts = 0;
    std::uint64_t commands = 0;             // host reports taken while on the bus
    std::uint64_t blocks_written = 0;       // block writes stored since the last erase
    std::size_t bytes_stored = 0;           // data bytes stored since the last erase
    std::uint64_t touch_reports = 0;        // touch report pairs sent
    std::array<std::uint8_t, 2> setting{};  // the report-ID setting and its second byte
    bool plugged = true;                    // false between an unplug and its replug
    std::uint64_t unplugs = 0;
    std::uint64_t digitizer_touch_reports = 0;       // of the digitizer-only stream
    std::vector<std::uint8_t> lingering_commands{};  // command bytes taken while lingering
    std::size_t replayed = 0;                        // recorded commands matched so far
    std::string replay_error{};  // why the replay ended early; empty while it follows
    // Taken in all, over every stay and restart: erase commands, block writes, image checks.
    std::uint64_t erases = 0;
    std::uint64_t block_writes = 0;
    std::uint64_t checks = 0;
};

// The emulated controller: the protocol, the application and boot-loader modes, restarts
// and the scenario's faults, independent of how it is attached. An attachment passes
// every host output report of the vendor collection to HostOutput and carries what the
// sink receives to the host.
class Controller {
  public:
    explicit Controller(Scenario scenario);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Joins the bus (the sink's OnJoin runs before this returns) and starts the timer and
    // the scenario's touch stream. `sink` must stay valid until Stop.
    void Start(ControllerSink& sink);
    // Stops the timer; nothing reaches the sink afterwards. Idempotent.
    void Stop();

    // One output report from the host, report ID first. Ignored while off the bus, while
    // a restart command waits to take it off the bus, and unless it is a vendor report
    // (report ID 3) of at least 3 bytes. False when the scenario fails this write
    // (`writefail`): the attachment then fails the host's write, and the controller has
    // not seen the report.
    bool HostOutput(std::span<const std::uint8_t> report);
    // The same, but taken only during stay number `stay` on the bus: 0 is the first, and
    // each OnLeave ends one. An attachment whose device files outlive a stay passes it,
    // so that a report written to a file of the old stay never reaches the new one.
    bool HostOutput(std::span<const std::uint8_t> report, std::uint64_t stay);

    // Pulls the controller off the bus and puts it back, as a cable would, from any
    // thread. Unlike a restart, its state stays as it is: mode, application validity,
    // what was written since the erase, the version. Unplug leaves the bus at once
    // (OnLeave before it returns; a late reply of the stay is lost); Replug joins it
    // again in the mode it left in (OnJoin before it returns). A restart that is running
    // goes on off the bus and its controller joins only at the Replug; one that never
    // returns (`noreturn`) keeps it off the bus. Each is a no-op when already done.
    void Unplug();
    void Replug();

    // The host is listing the HID interfaces: a replay puts the controller where the
    // recording shows it at that listing (off the bus, or back). An attachment that sees
    // the listings calls it before answering; without it only the recorded delays count.
    void HostListing();

    // A stream of touch reports every `period_ms`, each sent on both collections; `count`
    // of them, or endless when 0. Replaces a running stream.
    void StartTouches(platform::Millis period_ms, std::uint32_t count = 0);
    void StopTouches();

    // The HID report descriptor: the digitizer collection (usage page 0x0D, usage 0x04,
    // report ID 1) and the vendor collection (usage page 0xFF00, usage 0x01, report ID 3).
    static std::span<const std::uint8_t> ReportDescriptor();
    // The descriptor it presents: a replay's recorded one, else ReportDescriptor(). Safe
    // to call from a sink.
    std::span<const std::uint8_t> Descriptor() const;
    std::uint16_t Bus() const { return kBusUsb; }
    std::uint16_t VendorId() const { return scenario_.vendor_id; }
    // The product ID it is on the bus under, or last was (before Start: the one it joins
    // under).
    std::uint16_t ProductId() const;
    const std::string& Name() const { return scenario_.name; }
    const std::string& UniqueId() const { return scenario_.unique_id; }
    const std::string& Place() const { return scenario_.place; }

    ControllerState State() const;

  private:
    class Timer;
    using Report = std::array<std::uint8_t, kVendorReportLength>;

    // These run with the lock held.
    void Join();
    void Reset();
    void LeaveAndRestart();
    void UnplugLocked();
    void ReplugLocked();
    void StartTouchesLocked(platform::Millis period_ms, std::uint32_t count);
    void Emit(Collection collection, std::span<const std::uint8_t> report);
    // The reply to `command`, or false when the controller gives none.
    bool Answer(const Report& command, Report& reply);
    void AnswerText(std::uint8_t code, Report& reply) const;
    bool AnswerLoader(std::uint8_t sub, Report& reply) const;
    bool AnswerParameter(const Report& command, Report& reply);
    bool AnswerIap(const Report& command, Report& reply);
    bool AnswerInvalidate(const Report& command, Report& reply);
    void AnswerErase(Report& reply);
    void AnswerWriteBlock(const Report& command, Report& reply);
    void AnswerCheck(const Report& command, Report& reply);
    bool StoreBlock(const Report& command, std::uint8_t& sum);
    bool CheckImage(std::uint16_t byte_count, std::uint16_t check_word) const;
    void Touch(std::uint64_t stream);
    // `left` reports still to come; 0: endless.
    void DigitizerTouch(std::uint32_t left);
    void Linger();
    bool Take(std::span<const std::uint8_t> report);
    void TakeRestart(const Report& command);
    bool TakeBusFault(const Report& command);
    void SendReply(const Report& command, Report reply);
    bool AnyHits(const std::vector<CommandFault>& faults, const Report& command) const;
    bool TakeReplayed(std::span<const std::uint8_t> report);
    void ApplyReplayed(const ReplayAction& action);
    // Applies the pending actions of the last matched command, in order, up to `count`.
    void CatchUpReplay(std::size_t count);
    void EndReplay(std::string why);

    const Scenario scenario_;
    mutable std::mutex mutex_;
    ControllerSink* sink_ = nullptr;
    std::unique_ptr<Timer> timer_;
    bool stopped_ = false;

    // Protocol state.
    Mode mode_ = Mode::kApplication;
    bool on_bus_ = false;
    bool resetting_ = false;   // a restart command taken; it leaves the bus after reset_leave_ms
    bool lingering_ = false;   // a restart command taken; still answering for linger_ms
    bool restarting_ = false;  // off the bus until the restart delay ends
    bool hung_ = false;        // a restart it never returns from
    bool unplugged_ = false;
    std::uint64_t unplugs_ = 0;  // also names the unplug a scenario's replug belongs to
    bool app_valid_ = true;
    bool image_accepted_ = false;
    bool erased_ = false;
    std::uint16_t product_id_ = 0;
    std::string version_;
    std::array<std::uint8_t, 2> setting_;
    std::uint64_t generation_ = 0;  // one per stay on the bus; late work of an old one is dropped
    std::uint64_t restarts_ = 0;
    std::uint64_t commands_ = 0;

    // Data bytes stored since the erase, in the order written, and the last block (a
    // resend of it replaces it rather than adding to the image).
    std::vector<std::uint8_t> stored_;
    std::uint64_t blocks_written_ = 0;
    bool has_last_block_ = false;
    std::uint8_t last_page_ = 0;
    std::uint8_t last_block_ = 0;
    std::size_t last_block_length_ = 0;

    // Occurrence counts, by command byte and by command and byte 3.
    std::array<std::uint64_t, 256> by_command_{};
    std::vector<std::uint64_t> by_command_sub_ = std::vector<std::uint64_t>(65536, 0);
    std::uint64_t block_writes_ = 0;
    std::uint64_t erases_ = 0;
    std::uint64_t checks_ = 0;

    std::uint64_t touch_streams_ = 0;
    std::uint64_t touch_stream_ = 0;  // the running stream; 0: none
    platform::Millis touch_period_ms_ = 0;
    std::uint64_t touch_reports_ = 0;
    std::uint64_t touch_left_ = 0;
    std::uint64_t digitizer_touch_reports_ = 0;
    std::vector<std::uint8_t> lingering_commands_;
    std::uint8_t last_command_ = 0x45;
    std::uint8_t last_sub_ = 0;

    std::size_t replay_next_ = 0;  // the recorded command that the next one must match
    std::vector<const ReplayAction*> replay_pending_;  // the last matched command's actions
    std::size_t replay_done_ = 0;                      // of them, applied
    std::uint32_t replay_listings_ = 0;                // the host's listings since then
    std::string replay_error_;
};

}  // namespace qtc::sim
