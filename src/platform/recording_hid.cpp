/*
 * Puts a logging wrapper around each object that another HID system hands out: calls go through to
 * the inner object, and their results come back unchanged. RecordingHidSystem makes the query and
 * file wrappers and wraps the notice sinks. Queries call back into it to learn whether their path
 * is logged and whether its descriptor has been written, which it remembers by path under one
 * mutex. The lines of an open file carry its handle number, which ties them to the "open" line
 * that names the path. Wrappers and sinks refer to the log, and queries and sinks to the system
 * too, so these must outlive them.
 */
#include "platform/recording_hid.h"

#include <utility>

namespace qtc::platform {
namespace {

// A report's bytes up to the zeros that pad it, and its length when they are left out: most
// of a block's report is padding.
std::string ReportFields(std::span<const std::uint8_t> report) {
    // Counts back from the end, so zeros between other bytes stay. A 64-byte report of 01 00 02
    // and then zeros keeps three bytes and gets "length":64; one that ends in a nonzero byte gets
    // no length, as its data is complete. A report of zeros alone keeps no data, only its length.
    auto kept = report.size();
    while (kept > 0 && report[kept - 1] == 0) --kept;
    // Each field brings its own leading comma, so the pieces can be joined in any order after one
    // another.
    std::string fields = ",\"data\":\"" + HexBytes(report.first(kept)) + "\"";
    if (kept < report.size()) fields += ",\"length\":" + std::to_string(report.size());
    return fields;
}

std::string PathField(const std::string& path) {
    return ",\"path\":" + JsonString(path);
}

// Filters at each answer, not when it is made: a query for a refused device works as usual and
// just leaves no lines. CapsProblem and ReportDescriptor are passed on without a line of their
// own.
class RecordingQuery : public HidQuery {
  public:
    RecordingQuery(std::unique_ptr<HidQuery> inner, std::string path, TrafficLog& log,
                   RecordingHidSystem& system)
        : inner_(std::move(inner)), path_(std::move(path)), log_(log), system_(system) {}

    std::optional<HidAttributes> Attributes() override {
        auto attributes = inner_->Attributes();
        // Handing over the attributes spares Kept a second query to the same device. The other
        // methods have none to give, so Kept may open a query of its own if the path is still
        // undecided.
        if (attributes && system_.Kept(path_, &*attributes)) {
            log_.Line("attributes", PathField(path_) + ",\"vendor\":\"" +
                                        Hex4(attributes->vendor_id) + "\",\"product\":\"" +
                                        Hex4(attributes->product_id) + "\"");
        }
        return attributes;
    }
    std::optional<std::string> ProductString() override {
        auto text = inner_->ProductString();
        if (text && system_.Kept(path_))
            log_.Line("product_string", PathField(path_) + ",\"text\":" + JsonString(*text));
        return text;
    }
    std::optional<std::string> SerialNumber() override {
        auto serial = inner_->SerialNumber();
        // A missing serial number is logged as null, whereas a missing product string leaves no
        // line.
        if (system_.Kept(path_)) {
            log_.Line("serial",
                      PathField(path_) + ",\"text\":" + (serial ? JsonString(*serial) : "null"));
        }
        return serial;
    }
    std::optional<HidCaps> Caps() override {
        auto caps = inner_->Caps();
        if (caps && system_.Kept(path_)) {
            std::string ids;
            for (auto id : caps->report_ids) {
                if (!ids.empty()) ids += ',';
                ids += std::to_string(id);
            }
            log_.Line("caps",
                      PathField(path_) + ",\"usage_page\":\"" + Hex4(caps->usage_page) +
                          "\",\"usage\":\"" + Hex4(caps->usage) +
                          "\",\"input_length\":" + std::to_string(caps->input_report_length) +
                          ",\"output_length\":" + std::to_string(caps->output_report_length) +
                          ",\"feature_length\":" + std::to_string(caps->feature_report_length) +
                          ",\"report_ids\":[" + ids + "]");
            // Relies on the Kept check above, as LogDescriptor makes none itself.
            LogDescriptor();
        }
        return caps;
    }
    std::string CapsProblem() override { return inner_->CapsProblem(); }
    std::optional<std::vector<std::uint8_t>> ReportDescriptor() override {
        return inner_->ReportDescriptor();
    }

  private:
    // Once a path: a replay presents the device as it described itself.
    void LogDescriptor() {
        if (system_.Described(path_)) return;
        const auto descriptor = inner_->ReportDescriptor();
        // The path is not marked as described yet, so the next Caps call tries again.
        if (!descriptor) return;
        system_.SetDescribed(path_);
        log_.Line("descriptor", PathField(path_) + ",\"data\":\"" + HexBytes(*descriptor) + "\"");
    }

    std::unique_ptr<HidQuery> inner_;
    std::string path_;
    TrafficLog& log_;
    RecordingHidSystem& system_;
};

class RecordingFile : public HidFile {
  public:
    // handle_ is built from the member inner_, as the parameter has been moved from by then. This
    // works because inner_ is declared before handle_ and so is initialised first.
    RecordingFile(std::unique_ptr<HidFile> inner, TrafficLog& log)
        : inner_(std::move(inner)),
          log_(log),
          handle_(",\"handle\":" + std::to_string(inner_->Handle())) {}
    ~RecordingFile() override {
        // Closes the device before the line is written, so "close" means it has happened. The
        // handle is kept as text because the inner file can no longer be asked for it.
        inner_.reset();
        log_.Line("close", handle_);
    }

    PlatformHandle Handle() const override { return inner_->Handle(); }

    std::size_t Write(std::span<const std::uint8_t> report, Event& completion,
                      Millis limit) override {
        log_.Line("write", handle_ + ReportFields(report));
        const auto written = inner_->Write(report, completion, limit);
        // A failed write leaves two lines, "write" and then "write_failed"; a count of 0 is taken
        // as the failure.
        if (written == 0) log_.Line("write_failed", handle_);
        return written;
    }

    ReadResult Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                    Millis limit) override {
        const auto result = inner_->Read(buffer, completion, stop, limit);
        // Only a read that did not start counts as failed; one that started and brought nothing
        // falls through both branches.
        if (!result.started) {
            log_.Line("read_failed", handle_);
        } else if (result.length > 0) {
            // The length is capped at the buffer's size because taking more than a span holds is
            // undefined behaviour.
            log_.Line("read",
                      handle_ + ReportFields(buffer.first(std::min(result.length, buffer.size()))));
        }
        return result;
    }

    std::string LastError() const override { return inner_->LastError(); }

  private:
    std::unique_ptr<HidFile> inner_;
    TrafficLog& log_;
    std::string handle_;
};

}  // namespace

std::optional<std::vector<std::string>> RecordingHidSystem::ListInterfaces() {
    auto paths = inner_.ListInterfaces();
    if (!paths) {
        log_.Line("list_failed", {});
        return paths;
    }
    std::string list;
    for (const auto& path : *paths) {
        // Filters the logged list only; the caller still gets every path. On the first listing
        // this may open a query to each device.
        if (!Kept(path)) continue;
        if (!list.empty()) list += ',';
        list += JsonString(path);
    }
    log_.Line("list", ",\"paths\":[" + list + "]");
    return paths;
}

bool RecordingHidSystem::Described(const std::string& path) {
    std::lock_guard lock(mutex_);
    return described_.count(path) != 0;
}

void RecordingHidSystem::SetDescribed(const std::string& path) {
    std::lock_guard lock(mutex_);
    described_.insert(path);
}

// Decides once per path and keeps the answer, yes or no, for the life of this system.
bool RecordingHidSystem::Kept(const std::string& path, const HidAttributes* known) {
    if (!keep_) return true;
    {
        // Held for the lookup only: the device query and keep_ below run without the mutex, so a
        // slow device does not block other threads, and a keep_ that calls back in here does not
        // deadlock.
        std::lock_guard lock(mutex_);
        if (const auto found = kept_.find(path); found != kept_.end()) return found->second;
    }
    std::optional<HidAttributes> attributes;
    if (known) {
        attributes = *known;
    } else if (auto query = inner_.OpenQuery(path)) {
        attributes = query->Attributes();
    }
    // A device that cannot be asked now is left out, and asked again next time.
    if (!attributes) return false;
    const bool kept = keep_(*attributes);
    std::lock_guard lock(mutex_);
    kept_[path] = kept;
    return kept;
}

std::unique_ptr<HidQuery> RecordingHidSystem::OpenQuery(const std::string& path) {
    auto query = inner_.OpenQuery(path);
    // Null is passed on unwrapped, so the caller sees the same failure as without recording.
    if (!query) return query;
    return std::make_unique<RecordingQuery>(std::move(query), path, log_, *this);
}

std::unique_ptr<HidFile> RecordingHidSystem::Open(const std::string& path, std::string* why) {
    // A local string, so that the log has the reason even when the caller passed no `why`.
    std::string reason;
    auto file = inner_.Open(path, &reason);
    if (!file) {
        log_.Line("open_failed", PathField(path) + ",\"why\":" + JsonString(reason));
        if (why) *why = reason;
        return file;
    }
    // The place tells the controllers of an --all run apart across their restarts.
    log_.Line("open", PathField(path) + ",\"place\":" + JsonString(inner_.PlaceOf(path)) +
                          ",\"handle\":" + std::to_string(file->Handle()));
    return std::make_unique<RecordingFile>(std::move(file), log_);
}

// The sink returned captures this system, which must therefore live until the registration has
// ended.
NoticeSink RecordingHidSystem::Logged(NoticeSink sink) {
    return [this, sink = std::move(sink)](const DeviceNotice& notice) {
        const char* event = notice.event == kDeviceRemoveComplete ? "remove"
                            : notice.event == kDeviceArrival      ? "arrival"
                                                                  : "other";
        const char* type = notice.device_type == kDeviceTypeHandle ? "handle" : "interface";
        log_.Line("notice", std::string(",\"event\":\"") + event + "\",\"type\":\"" + type +
                                "\",\"handle\":" + std::to_string(notice.handle));
        // Called after the line is written, so whatever the sink sets off comes later in the log.
        sink(notice);
    };
}

NoticeRegistration RecordingHidSystem::RegisterHandleNotice(PlatformHandle handle,
                                                            NoticeSink sink) {
    return inner_.RegisterHandleNotice(handle, Logged(std::move(sink)));
}

NoticeRegistration RecordingHidSystem::RegisterInterfaceNotice(NoticeSink sink) {
    return inner_.RegisterInterfaceNotice(Logged(std::move(sink)));
}

// The registration number is the inner system's own, so it goes back without translation.
bool RecordingHidSystem::UnregisterNotice(NoticeRegistration registration) {
    return inner_.UnregisterNotice(registration);
}

}  // namespace qtc::platform
