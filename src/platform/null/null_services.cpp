// The null platform: every seam, doing nothing. It proves that everything above the
// platform builds and links against the seams alone, and is where a new platform starts.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/null/event_null.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/translation.h"

namespace qtc::platform {
namespace {

// Shared by the record folder and the file functions below, which report it through Refuse.
constexpr const char* kNothing = "the null platform has no files";

// Returns false so that a bool function can hand the result straight back; those that return
// nullopt or nullptr call it for the text alone. A caller that wants no reason passes null.
bool Refuse(std::string* why) {
    if (why) *why = kNothing;
    return false;
}

class NullEvents : public EventFactory {
  public:
    // A fresh event on each call, owned by the caller; waiting on it times out at once.
    std::unique_ptr<Event> Create() override { return NullEvent::Make(); }
};

class NullThreads : public ThreadFactory {
  public:
    // The function handed in is dropped and never run, so a caller has to be ready for nullptr.
    std::unique_ptr<Thread> CreateSuspended(std::function<void()>) override { return nullptr; }
};

class NullTrace : public TraceSink {
  public:
    void Write(std::string_view) override {}
};

class NullHid : public HidSystem {
  public:
    // An empty list, not nullopt: the listing worked and found nothing. RecordingHidSystem, for
    // one, logs nullopt as a failed listing.
    std::optional<std::vector<std::string>> ListInterfaces() override {
        return std::vector<std::string>{};
    }
    std::unique_ptr<HidQuery> OpenQuery(const std::string&) override { return nullptr; }
    std::unique_ptr<HidFile> Open(const std::string&, std::string* why) override {
        if (why) *why = "the null platform has no devices";
        return nullptr;
    }
    // 0 is never a live registration, since NextNoticeRegistration does not give it out, so it
    // tells the caller that the sink was not taken.
    NoticeRegistration RegisterHandleNotice(PlatformHandle, NoticeSink) override { return 0; }
    NoticeRegistration RegisterInterfaceNotice(NoticeSink) override { return 0; }
    bool UnregisterNotice(NoticeRegistration) override { return false; }
};

class NullResources : public ResourceSource {
  public:
    std::optional<std::span<const std::uint8_t>> Find(std::string_view, int) const override {
        return std::nullopt;
    }
};

class NullSystem : public SystemInfo {
  public:
    std::optional<OsVersion> WindowsVersion() const override { return std::nullopt; }
    std::optional<std::string> ProgramPath() const override { return std::nullopt; }
    std::optional<std::string> HostName() const override { return std::nullopt; }
};

class NullInstances : public InstanceGuard {
  public:
    // The flag is written although no handle comes back, so a caller that reads it sees a definite
    // "no other instance" and not its own old value.
    std::unique_ptr<InstanceHandle> Create(std::string_view, bool& already_existed) override {
        already_existed = false;
        return nullptr;
    }
};

class NullPower : public PowerSource {
  public:
    // The defaults of PowerStatus are kUnknown, so both fields read 255 and not 0, which would
    // mean offline.
    PowerStatus Read() const override { return {}; }
};

class NullSleep : public SleepInhibitor {
  public:
    // The reason is a reference here, so it is written without the null check that the pointer
    // versions need.
    std::unique_ptr<SleepHold> HoldOff(std::string_view, std::string_view,
                                       std::string& why_not) override {
        why_not = "the null platform cannot hold sleep off";
        return nullptr;
    }
};

class NullRecords : public RecordFolder {
  public:
    std::optional<std::string> Prepare(std::string* why) override {
        Refuse(why);
        return std::nullopt;
    }
    std::optional<std::string> Path() const override { return std::nullopt; }
};

}  // namespace

// The objects are made on the first call and last until the program ends, so the pointers stay
// good in every copy of Services. They are matched by position: a new service needs its place in
// this list as well as its static object.
Services NullServices() {
    static ScaledClock clock;
    static NullEvents events;
    static NullThreads threads;
    static NullTrace trace;
    static NullHid hid;
    static NullResources resources;
    static NullSystem system;
    static NullInstances instances;
    static NullPower power;
    static NullSleep sleep;
    static NullRecords records;
    static NoJournal journal;
    return {&clock,  &events,    &threads, &trace, &hid,     &resources,
            &system, &instances, &power,   &sleep, &records, &journal};
}

Services DefaultServices() {
    return NullServices();
}

// The events.
WaitResult WaitForEither(const Event&, const Event&, Millis) {
    // Returns without waiting out the limit, as NullEvent::Wait does.
    return WaitResult::kTimeout;
}
// Goes through Current() instead of making a NullEvent directly, so the event comes from whatever
// factory the current services hold.
std::unique_ptr<Event> CreateEvent() {
    return Current().events->Create();
}

// The machine.
std::string SystemDescription() {
    return "null platform";
}
std::optional<std::string> EnvironmentText(const char*) {
    return std::nullopt;
}
void OpenMissingStandardDescriptors() {}
// No catalogue: every text stays English.
void UseOperatorLanguage() {}
// With 0 here, UtcTimestamp gives 1970-01-01T00:00:00Z on this platform.
std::int64_t UnixSecondsNow() noexcept {
    return 0;
}

// The record files: none can be read or written.
bool ReplaceFileContents(const std::string&, std::string_view, std::string* why) {
    return Refuse(why);
}
bool AppendToFile(const std::string&, std::string_view, std::string* why) {
    return Refuse(why);
}
std::unique_ptr<HeldAppendFile> HeldAppendFile::Open(const std::string&, std::string* why) {
    Refuse(why);
    return nullptr;
}
HeldAppendFile::~HeldAppendFile() = default;
bool HeldAppendFile::AppendNow(const std::string_view*, std::size_t) const noexcept {
    return false;
}
// Reports the file as missing, not merely unreadable: ChosenRecordFolder takes a missing
// configuration as no choice made, and any other failure as an error.
std::optional<std::string> ReadWholeFile(const std::string&, std::string* why, bool* missing) {
    if (missing) *missing = true;
    Refuse(why);
    return std::nullopt;
}
std::optional<std::string> ReadConfigurationFile(const std::string& path, std::string* why,
                                                 bool* missing) {
    return ReadWholeFile(path, why, missing);
}
bool CanReplaceFile(const std::string&, std::string* why, std::size_t) {
    return Refuse(why);
}
bool CanAppendToFile(const std::string&, std::size_t, std::string* why) {
    return Refuse(why);
}
bool PrepareFolder(const std::string&, bool, std::string* why) {
    return Refuse(why);
}
std::FILE* OpenStreamForWriting(const std::string&, std::string* why) {
    Refuse(why);
    return nullptr;
}
// Unchanged, so a relative path stays relative.
std::string AbsolutePath(const std::string& path) {
    return path;
}
// Keeps the final slash, so a file name can be appended directly: "/a/b.txt" gives "/a/", "/a/"
// gives itself, and "b.txt" gives an empty string.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace qtc::platform
