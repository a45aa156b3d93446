#include "sim/sim_hid.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/native_event.h"

namespace qtc::sim {

namespace {

// As the kernel's hidraw: a reader that falls this far behind loses the newest reports.
constexpr std::size_t kFileQueueLimit = 64;

// Shared by each SimHid in the process. Their bus locks are separate, so the counter has to be
// atomic to keep handles distinct.
std::atomic<platform::PlatformHandle> next_handle{0x7000};

const char* Suffix(Collection collection) {
    return collection == Collection::kDigitizer ? "#col01" : "#col02";
}

// The digitizer's output length is left at its default, in line with SimFile::Write, which refuses
// that collection.
platform::HidCaps CapsOf(Collection collection) {
    platform::HidCaps caps;
    if (collection == Collection::kDigitizer) {
        caps.usage_page = 0x0D;
        caps.usage = 0x04;
        caps.input_report_length = static_cast<std::uint16_t>(kDigitizerInputLength);
        caps.report_ids = {kDigitizerReportId};
    } else {
        caps.usage_page = 0xFF00;
        caps.usage = 0x01;
        caps.input_report_length = static_cast<std::uint16_t>(kVendorReportLength);
        caps.output_report_length = static_cast<std::uint16_t>(kVendorReportLength);
        caps.report_ids = {kVendorReportId};
    }
    return caps;
}

// One open device file's side of the bus.
struct FileState {
    platform::PlatformHandle handle = 0;
    Collection collection;
    std::deque<std::vector<std::uint8_t>> queue;
    std::unique_ptr<platform::NativeEvent>
        readable;  // set while reports wait or the device has gone
    // Stays set once the controller has left: a return creates a new Instance, and this file has
    // to be reopened to reach it.
    bool gone = false;
};

// One stay of a controller on the bus.
struct Instance {
    std::shared_ptr<Controller> controller;
    std::uint64_t stay = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string name;
    std::string place;
    std::string serial;
    std::span<const std::uint8_t> descriptor;  // the controller's, which outlives it
    int hidraw = 0;
    std::string base;  // the path without its collection suffix: /dev/hidrawN#0003:VVVV:PPPP
    bool gone = false;
    // Not owned: each SimFile owns its state and takes it off this list, under the bus lock, when
    // it closes.
    std::vector<FileState*> files;
};

}  // namespace

// State shared by the SimHid, its ports and its open files. Its methods do not lock; callers hold
// `mutex`.
struct SimHid::Bus {
    std::mutex mutex;
    std::vector<std::shared_ptr<Instance>> present;
    std::map<int, int> hidraw_holders;  // hidraw number -> present device and open files
    std::map<platform::PlatformHandle, FileState*> files;  // every open file, by handle
    // Queued with the controller's and the bus lock held, delivered with neither; set for
    // the life of the SimHid.
    platform::DeferredNotices* notifier = nullptr;

    // Picks the lowest number nobody holds. If a controller on hidraw0 leaves while a file is open
    // on it, the count drops from 2 to 1, so a return gets hidraw1; 0 is free again once that file
    // closes.
    int FreeHidraw() const {
        int n = 0;
        while (hidraw_holders.contains(n)) ++n;
        return n;
    }
    void Release(int hidraw) {
        auto it = hidraw_holders.find(hidraw);
        if (it != hidraw_holders.end() && --it->second == 0) hidraw_holders.erase(it);
    }
    // Finds a present instance and collection by device path.
    std::shared_ptr<Instance> Find(const std::string& path, Collection& collection) const {
        // `collection` is written only on a match. Departed instances are not in `present`, so a
        // path from an earlier stay finds nothing unless a new stay has produced the same one.
        for (const auto& instance : present) {
            for (auto c : {Collection::kDigitizer, Collection::kVendor}) {
                if (path == instance->base + Suffix(c)) {
                    collection = c;
                    return instance;
                }
            }
        }
        return nullptr;
    }
};

// Carries one controller's traffic onto the bus.
class SimHid::Port : public ControllerSink {
  public:
    Port(std::shared_ptr<Bus> bus, std::shared_ptr<Controller> controller, std::string place)
        : bus_(std::move(bus)), controller_(std::move(controller)), place_(std::move(place)) {}

    Controller& controller() { return *controller_; }
    // The controller is stopped before it is taken off the bus. OnLeave does nothing if it had
    // already left.
    void Stop() {
        controller_->Stop();
        OnLeave();
    }
    // The caller gets shared ownership, so it can go on reading the instance after the lock is
    // released, even if the controller leaves meanwhile.
    std::shared_ptr<Instance> Current() const {
        std::lock_guard lock(bus_->mutex);
        return current_;
    }

    void OnInput(Collection collection, std::span<const std::uint8_t> report) override {
        std::lock_guard lock(bus_->mutex);
        if (!current_) return;
        for (auto* file : current_->files) {
            // With 64 reports waiting, the new one is dropped for this file only; other files on
            // the collection have their own queues.
            if (file->collection != collection || file->queue.size() >= kFileQueueLimit) continue;
            file->queue.emplace_back(report.begin(), report.end());
            file->readable->Set();
        }
    }

    // Marks the open files gone and wakes their readers, then frees the bus entry. A second call
    // finds no current instance and returns, so notices are not repeated.
    void OnLeave() override {
        std::lock_guard lock(bus_->mutex);
        if (!current_) return;
        current_->gone = true;
        for (auto* file : current_->files) {
            file->gone = true;
            file->readable->Set();
            bus_->notifier->HandleRemoved(file->handle);
        }
        std::erase(bus_->present, current_);
        // Gives up only the hold for being present; each open file keeps its own hold on the
        // number.
        bus_->Release(current_->hidraw);
        current_.reset();
        // Counted at departure, so the first stay is 0 and the next join gets a new number.
        ++stays_;
        // One interface notice per collection, as each is an interface of its own.
        for (int i = 0; i < 2; ++i) {
            bus_->notifier->InterfaceEvent(platform::kDeviceRemoveComplete);
        }
    }

    void OnJoin(std::uint16_t product_id) override {
        std::lock_guard lock(bus_->mutex);
        auto instance = std::make_shared<Instance>();
        instance->controller = controller_;
        instance->stay = stays_;
        instance->vendor_id = controller_->VendorId();
        instance->product_id = product_id;
        instance->name = controller_->Name();
        instance->place = place_;
        instance->serial = controller_->UniqueId();
        instance->descriptor = controller_->Descriptor();
        instance->hidraw = bus_->FreeHidraw();
        char base[64];
        std::snprintf(base, sizeof base, "/dev/hidraw%d#%04X:%04X:%04X", instance->hidraw,
                      controller_->Bus(), instance->vendor_id, product_id);
        instance->base = base;
        ++bus_->hidraw_holders[instance->hidraw];
        bus_->present.push_back(instance);
        current_ = std::move(instance);
        for (int i = 0; i < 2; ++i) {
            bus_->notifier->InterfaceEvent(platform::kDeviceArrival);
        }
    }

  private:
    std::shared_ptr<Bus> bus_;
    std::shared_ptr<Controller> controller_;
    const std::string place_;
    std::shared_ptr<Instance> current_;  // under the bus lock
    std::uint64_t stays_ = 0;            // under the bus lock
};

namespace {

class SimFile : public platform::HidFile {
  public:
    SimFile(std::shared_ptr<SimHid::Bus> bus, std::shared_ptr<Instance> instance,
            std::unique_ptr<FileState> state)
        : bus_(std::move(bus)), instance_(std::move(instance)), state_(std::move(state)) {}

    // Both raw pointers to the state must go before `state_` is destroyed, or OnInput and OnLeave
    // could follow a dangling one. Releasing the hidraw number may free it for the next join.
    ~SimFile() override {
        std::lock_guard lock(bus_->mutex);
        std::erase(instance_->files, state_.get());
        bus_->files.erase(state_->handle);
        bus_->Release(instance_->hidraw);
    }

    platform::PlatformHandle Handle() const override { return state_->handle; }

    std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                      platform::Millis) override {
        {
            std::lock_guard lock(bus_->mutex);
            if (state_->gone) return Failed("the device has gone");
            // The digitizer collection has no output reports.
            if (state_->collection != Collection::kVendor)
                return Failed("the collection takes no output reports");
        }
        if (!instance_->controller->HostOutput(report, instance_->stay))
            return Failed("the emulated controller failed the write (writefail)");
        completion.Set();
        return report.size();
    }

    std::string LastError() const override { return last_error_.Get(); }

    platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                              const platform::Event& stop, platform::Millis limit) override {
        for (;;) {
            {
                std::lock_guard lock(bus_->mutex);
                if (!state_->queue.empty()) {
                    const auto report = std::move(state_->queue.front());
                    state_->queue.pop_front();
                    if (state_->queue.empty() && !state_->gone) state_->readable->Reset();
                    const auto n = std::min(report.size(), buffer.size());
                    std::copy_n(report.begin(), n, buffer.begin());
                    completion.Set();
                    return {true, n};
                }
                if (state_->gone) {
                    last_error_.Set("the device has gone");
                    return {false, 0};
                }
            }
            if (platform::WaitForEither(*state_->readable, stop, limit) !=
                platform::WaitResult::kFirst) {
                return {true, 0};
            }
        }
    }

  private:
    std::size_t Failed(const char* why) {
        last_error_.Set(why);
        return 0;
    }

    std::shared_ptr<SimHid::Bus> bus_;
    std::shared_ptr<Instance> instance_;
    std::unique_ptr<FileState> state_;
    platform::LastErrorText last_error_;
};

class SimQuery : public platform::HidQuery {
  public:
    SimQuery(const Instance& instance, Collection collection)
        : attributes_{instance.vendor_id, instance.product_id},
          name_(instance.name),
          serial_(instance.serial),
          descriptor_(instance.descriptor.begin(), instance.descriptor.end()),
          caps_(CapsOf(collection)) {}
    std::optional<platform::HidAttributes> Attributes() override { return attributes_; }
    std::optional<std::string> ProductString() override { return name_; }
    std::optional<std::string> SerialNumber() override {
        if (serial_.empty()) return std::nullopt;
        return serial_;
    }
    std::optional<platform::HidCaps> Caps() override { return caps_; }
    std::optional<std::vector<std::uint8_t>> ReportDescriptor() override { return descriptor_; }

  private:
    platform::HidAttributes attributes_;
    std::string name_;
    std::string serial_;
    std::vector<std::uint8_t> descriptor_;
    platform::HidCaps caps_;
};

}  // namespace

SimHid::SimHid()
    : bus_(std::make_shared<Bus>()),
      notifier_(std::make_unique<platform::DeferredNotices>(notices_)) {
    bus_->notifier = notifier_.get();
}

// Clear comes first because OnLeave queues notices through the notifier, which must still be
// running. The Bus itself may live on in files that are still open.
SimHid::~SimHid() {
    Clear();
    // The notices of the last departures are still delivered.
    notifier_->Stop();
    std::lock_guard lock(bus_->mutex);
    bus_->notifier = nullptr;
}

// Without a configured place the first controller gets "sim-1", the second "sim-2". The returned
// reference holds until Clear, unless something else still shares the controller.
Controller& SimHid::Add(const Scenario& scenario) {
    auto controller = std::make_shared<Controller>(scenario);
    auto place =
        scenario.place.empty() ? "sim-" + std::to_string(ports_.size() + 1) : scenario.place;
    ports_.push_back(std::make_unique<Port>(bus_, controller, std::move(place)));
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.push_back(controller);
    }
    // The Port is held by pointer, so the sink given to the controller stays put when `ports_`
    // grows. It is stored before the start, as the controller may join at once.
    controller->Start(*ports_.back());
    return *controller;
}

Controller& SimHid::At(std::size_t index) {
    return ports_.at(index)->controller();
}

// Listeners go first so that new listings no longer reach the controllers, then each one is
// stopped before the ports are destroyed.
void SimHid::Clear() {
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.clear();
    }
    for (auto& port : ports_) port->Stop();
    ports_.clear();
}

// Gives nothing for an unknown index or a controller that is off the bus. The path can change with
// each stay, so ask again after a return.
std::optional<std::string> SimHid::PathOf(std::size_t index, Collection collection) const {
    if (index >= ports_.size()) return std::nullopt;
    const auto instance = ports_[index]->Current();
    if (!instance) return std::nullopt;
    return instance->base + Suffix(collection);
}

std::optional<std::vector<std::string>> SimHid::ListInterfaces() {
    std::vector<std::shared_ptr<Controller>> listening;
    {
        std::lock_guard lock(listeners_mutex_);
        listening = listeners_;
    }
    // Runs on a copy of the list with neither lock held, as a controller may join or leave in
    // response. The paths are collected afterwards and show the result.
    for (const auto& controller : listening) controller->HostListing();
    std::lock_guard lock(bus_->mutex);
    auto present = bus_->present;
    // Sorts a copy by number, so hidraw2 comes before hidraw10, and leaves the bus's own join
    // order alone.
    std::sort(present.begin(), present.end(),
              [](const auto& a, const auto& b) { return a->hidraw < b->hidraw; });
    std::vector<std::string> paths;
    for (const auto& instance : present) {
        paths.push_back(instance->base + Suffix(Collection::kDigitizer));
        paths.push_back(instance->base + Suffix(Collection::kVendor));
    }
    return paths;
}

std::unique_ptr<platform::HidQuery> SimHid::OpenQuery(const std::string& path) {
    std::lock_guard lock(bus_->mutex);
    Collection collection{};
    const auto instance = bus_->Find(path, collection);
    if (!instance) return nullptr;
    return std::make_unique<SimQuery>(*instance, collection);
}

std::string SimHid::PlaceOf(const std::string& path) {
    std::lock_guard lock(bus_->mutex);
    Collection collection{};
    const auto instance = bus_->Find(path, collection);
    return instance ? instance->place : std::string();
}

std::string SimHid::DeviceKeyOf(const std::string& path) {
    std::lock_guard lock(bus_->mutex);
    Collection collection{};
    const auto instance = bus_->Find(path, collection);
    // One controller is one device through all its stays on the bus.
    return instance ? std::to_string(reinterpret_cast<std::uintptr_t>(instance->controller.get()))
                    : std::string();
}

// Opens one collection of a present controller; a null result sets `why`, if given, to the reason.
// The file counts as a holder of the hidraw number from here until it is destroyed.
std::unique_ptr<platform::HidFile> SimHid::Open(const std::string& path, std::string* why) {
    auto readable = platform::NativeEvent::Make();
    std::lock_guard lock(bus_->mutex);
    Collection collection{};
    auto instance = bus_->Find(path, collection);
    if (!instance || !readable) {
        if (why) *why = instance ? "out of resources" : "no such device";
        return nullptr;
    }
    auto state = std::make_unique<FileState>();
    state->handle = next_handle.fetch_add(4);
    state->collection = collection;
    state->readable = std::move(readable);
    // These raw pointers stay valid when `state` is moved into the SimFile, since the move passes
    // on ownership and not the object.
    instance->files.push_back(state.get());
    bus_->files[state->handle] = state.get();
    ++bus_->hidraw_holders[instance->hidraw];
    return std::make_unique<SimFile>(bus_, std::move(instance), std::move(state));
}

}  // namespace qtc::sim

namespace qtc::sim {

platform::NoticeRegistration SimHid::RegisterHandleNotice(platform::PlatformHandle handle,
                                                          platform::NoticeSink sink) {
    // Under the bus lock, so that a departure either comes after the registration (and
    // its notice finds it) or came before (and the file is already gone).
    std::lock_guard lock(bus_->mutex);
    // A file stays in this map until it is closed, even after its controller has left, so a late
    // registration still finds it. The result is 0 for a handle that is not open.
    const auto file = bus_->files.find(handle);
    if (file == bus_->files.end()) return 0;
    const auto registration = notices_.AddHandle(handle, std::move(sink));
    // As a hung-up file gives its hang-up at once: a watch set up too late still fires.
    if (registration != 0 && file->second->gone) {
        bus_->notifier->DeliverRemoval(registration);
    }
    return registration;
}

// Nothing is delivered here for controllers already on the bus; ListInterfaces finds those.
platform::NoticeRegistration SimHid::RegisterInterfaceNotice(platform::NoticeSink sink) {
    return notices_.AddInterface(std::move(sink));
}

bool SimHid::UnregisterNotice(platform::NoticeRegistration registration) {
    return notices_.Remove(registration);
}

}  // namespace qtc::sim
