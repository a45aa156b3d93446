/*
 * Collects the update records, the program's versions, the controller listings and the kernel's
 * device lines into one archive for support. RunSupportBundle passes a single BundleContents
 * through the steps, which add an archive entry with its manifest line, or a line saying why
 * something was left out. A source that cannot be had therefore does not stop the rest; only a
 * failure to write the archive fails the command. The manifest is made last, from the lines the
 * steps have gathered, and goes both into the archive and to standard output.
 */
#include "ui/cli/support_bundle.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/controller_list.h"
#include "app/history.h"
#include "app/update_app.h"
#include "app/update_page.h"
#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/json_text.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/translation.h"
#include "program_resources.h"
#include "qtc/settings.h"
#include "ui/cli/listing.h"

namespace qtc::ui::cli {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    std::string name;
    std::uintmax_t size = 0;
    fs::file_time_type written;
};

bool EndsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Besides the fixed name, any name such as "FW_UpdateResult-7.txt" counts; both the beginning and
// the ending must match.
bool IsResultFile(const std::string& name) {
    return name == app::kResultFileName ||
           (name.rfind("FW_UpdateResult-", 0) == 0 && EndsWith(name, ".txt"));
}

// What a record file of this name is; empty for a file that is none of ours.
std::string KindOf(const std::string& name) {
    // These texts are shown in the manifest and are also compared in LimitOf() and AddRecords(),
    // so a change of wording has to be made in all three.
    if (name == platform::kHistoryFileName) return "the history of updates";
    if (IsResultFile(name)) return "a result file";
    if (EndsWith(name, ".jsonl")) return "a recording";
    return {};
}

// Anything that is neither the history nor a result file gets the limit of a recording.
std::uintmax_t LimitOf(const std::string& kind) {
    if (kind == "the history of updates") return kMaxHistoryBytes;
    if (kind == "a result file") return kMaxResultFileBytes;
    return kMaxRecordingBytes;
}

void Include(BundleContents& contents, const std::string& folder, const Candidate& c,
             const std::string& kind) {
    std::string why;
    // The file is read only now, after the listing, so it may have gone or become unreadable; that
    // costs this one entry and is named.
    auto bytes = platform::ReadWholeFile(folder + c.name, &why);
    if (!bytes) {
        contents.left_out.push_back(c.name + ": " + why);
        return;
    }
    AddMade(contents, c.name, std::move(*bytes), kind);
}

}  // namespace

void AddMade(BundleContents& contents, std::string name, std::string bytes,
             const std::string& what) {
    // The name is padded to 22 columns and the size set to the right in 9: "versions.txt" gets 10
    // spaces, and a size of 1234 gets 5 before it. A name of 22 characters or more keeps one space
    // and shifts the rest. The line is finished before name and bytes are moved away.
    std::string line = name;
    line.resize(std::max<std::size_t>(line.size() + 1, 22), ' ');
    const std::string size = std::to_string(bytes.size());
    line.append(size.size() < 9 ? 9 - size.size() : 0, ' ');
    line += size + " bytes  " + what;
    contents.included.push_back(std::move(line));
    contents.entries.push_back({std::move(name), std::move(bytes)});
}

void AddRecords(const std::string& folder, BundleContents& contents) {
    std::error_code error;
    fs::directory_iterator it(fs::path(folder), error);
    if (error) {
        contents.left_out.push_back("the record folder " + folder + ": " + error.message());
        return;
    }
    std::vector<Candidate> records, recordings;
    for (const auto& item : it) {
        const std::string name = item.path().filename().string();
        const std::string kind = KindOf(name);
        if (kind.empty()) continue;  // not a record of ours: nothing to say of it
        // The manifest is printed on a terminal, so such a name appears only in its cleaned form
        // and its file is not taken. Names that are no records were passed over before this.
        if (platform::Shown(name) != name) {
            contents.left_out.push_back(platform::Shown(name) + ": a name with control characters");
            continue;
        }
        // Looks at the entry itself and does not follow a link, so a link to a regular file is
        // left out too.
        const auto status = item.symlink_status(error);
        if (error || !fs::is_regular_file(status)) {
            contents.left_out.push_back(name + ": not a regular file of the record folder");
            continue;
        }
        Candidate c{name, item.file_size(error), item.last_write_time(error)};
        if (error) continue;
        // A file of exactly the limit is still taken: a result file of 1048576 bytes goes in, one
        // of 1048577 does not.
        if (c.size > LimitOf(kind)) {
            contents.left_out.push_back(name + ": " + std::to_string(c.size) +
                                        " bytes, larger than its limit of " +
                                        std::to_string(LimitOf(kind)));
            continue;
        }
        (kind == "a recording" ? recordings : records).push_back(std::move(c));
    }
    // A directory gives its entries in no set order; sorting by name keeps the manifest's order
    // the same from run to run.
    std::sort(records.begin(), records.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    for (const auto& c : records) Include(contents, folder, c, KindOf(c.name));
    // The newest recordings, newest first.
    std::sort(recordings.begin(), recordings.end(),
              [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
    // Of five recordings the first three are tried and the last two named as older. One that
    // cannot be read still uses up its place, while one over the limit was dropped before and does
    // not.
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        if (i < kMaxRecordings) {
            Include(contents, folder, recordings[i], "a recording");
        } else {
            contents.left_out.push_back(recordings[i].name + ": an older recording (only the " +
                                        std::to_string(kMaxRecordings) + " newest are taken)");
        }
    }
}

std::string ManifestText(const std::vector<std::string>& heading, const BundleContents& contents) {
    std::string text;
    for (const auto& line : heading) text += line + "\n";
    text += "\nIncluded:\n";
    for (const auto& line : contents.included) text += "  " + line + "\n";
    // Padded by hand to the same 22 columns as the other names, and without a size, since this
    // text is still being put together.
    text += "  manifest.txt          this list\n";
    // The second heading appears only when something was left out.
    if (!contents.left_out.empty()) {
        text += "\nNot included:\n";
        for (const auto& line : contents.left_out) text += "  " + line + "\n";
    }
    return text;
}

namespace {

constexpr std::size_t kKernelLines = 400;
// 4 MiB of output and, below, 30 seconds are the most the separate listing program is given.
constexpr std::size_t kMaxListingBytes = 4u << 20;
constexpr platform::Millis kListingLimit = 30000;

std::string VersionsText() {
    std::string text = VersionText();
    text += "built-in firmware " + std::string(app::kBuiltInVersion) + "\n";
    text += "built-in image sha256 " + std::string(resources::BuiltInImageSha256()) + "\n";
    text += "system " + platform::SystemDescription() + "\n";
    const auto host = platform::Current().system->HostName();
    text += "host " + (host ? platform::Shown(*host) : std::string("unknown")) + "\n";
    return text;
}

// What the controllers say of themselves, as --list --json gives it; asked only while no
// update runs, whose exchanges these questions must not come between.
void AddListings(BundleContents& contents, bool emulated) {
    bool existed = false;
    // The handle is kept in a variable until the function returns, so it lives through both
    // listings.
    auto instance = platform::Current().instances->Create(app::kInstanceName, existed);
    if (existed) {
        const std::string why =
            app::AnotherCopyText(platform::Current().instances->Holder(app::kInstanceName));
        // Both listings would question the controllers, so both are left out, each with a line of
        // its own.
        contents.left_out.push_back("controllers.json: " + why);
        contents.left_out.push_back("hidlist.json: " + why);
        return;
    }
    const auto reports = app::ReportControllers();
    AddMade(
        contents, "controllers.json", ListingText(reports, true),
        std::string(kProgramName) + " --list --json" + (emulated ? " (emulated controllers)" : ""));
    std::string why;
    if (auto out = platform::SiblingProgramOutput("qtc3300-hidlist", {"--json"}, kMaxListingBytes,
                                                  kListingLimit, &why)) {
        AddMade(contents, "hidlist.json", std::move(*out), "qtc3300-hidlist --json");
    } else {
        // Only this listing is lost; controllers.json is in the bundle by now.
        contents.left_out.push_back("hidlist.json: " + why);
    }
}

void AddKernelLines(BundleContents& contents) {
    auto lines = platform::KernelHidLines(kKernelLines);
    // No text means the log could not be read, and why is told. An empty text means it was read
    // and held no such line; the entry then says so instead of being an empty file.
    if (!lines.text) {
        contents.left_out.push_back("kernel-hid.txt: " + lines.why);
        return;
    }
    if (lines.text->empty()) *lines.text = "(no HID or USB line in this boot's kernel log)\n";
    AddMade(contents, "kernel-hid.txt", std::move(*lines.text),
            "the kernel's HID and USB lines of this boot, from " + lines.source);
}

}  // namespace

int RunSupportBundle(const Options& options) {
    // The option must be set before this is called, as it is dereferenced unchecked.
    const std::string file = platform::AbsolutePath(*options.support_bundle);
    BundleContents contents;
    const auto folder = platform::Current().records->Path();
    if (folder) {
        AddRecords(*folder, contents);
    } else {
        // Without a record folder the bundle is still made, from the versions, listings and kernel
        // lines.
        contents.left_out.push_back("the records: the record folder is not known");
    }
    AddMade(contents, "versions.txt", VersionsText(),
            "the program's and the firmware's versions, the image's hash");
    // Emulation changes only the description of the listing in the manifest here.
    AddListings(contents, options.emulate.has_value());
    AddKernelLines(contents);
    const std::vector<std::string> heading = {
        "Support bundle of " + std::string(kProgramName) + " " +
            std::string(settings::kProgramVersion) + ", made " + platform::UtcTimestamp(),
        "Record folder: " + (folder ? platform::Shown(*folder) : std::string("not known")),
        "Nothing of this machine is in the bundle but what is listed below."};
    // Has to come after the last step that adds or leaves out something, or the manifest would not
    // tell of it.
    const std::string manifest = ManifestText(heading, contents);
    // Put in directly and not through AddMade(), whose line would come too late for a text already
    // made; ManifestText() lists the manifest itself.
    contents.entries.push_back({"manifest.txt", manifest});
    std::string why;
    if (!platform::WriteArchive(file, contents.entries, &why)) {
        std::fprintf(stderr, QTC_TR("%s: the support bundle cannot be written: %s\n"),
                     kProgramName.data(), platform::Shown(why).c_str());
        return kExitFailed;
    }
    std::printf(QTC_TR("Support bundle written: %s (%s)\n\n%s"), platform::Shown(file).c_str(),
                std::string(platform::ArchiveKind()).c_str(), manifest.c_str());
    return 0;
}

}  // namespace qtc::ui::cli
