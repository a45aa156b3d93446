#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "ui/cli/options.h"

namespace qtc::ui::cli {

// What a support bundle holds and what it left out, with why: its manifest.
struct BundleContents {
    std::vector<platform::ArchiveEntry> entries;
    std::vector<std::string> included;  // "name  size  what", in the entries' order
    std::vector<std::string> left_out;  // "name: why"
};

// The records of `folder` (with its final separator) that support needs: the history, every
// result file and the newest recordings. Only regular files of the folder itself, none
// through a link, none over its size limit; everything else is named in `left_out`.
void AddRecords(const std::string& folder, BundleContents& contents);

// Adds one file the program made (a listing, the versions) to the bundle.
void AddMade(BundleContents& contents, std::string name, std::string bytes,
             const std::string& what);

// The manifest's text: the heading lines, then what is in the bundle and what is not.
std::string ManifestText(const std::vector<std::string>& heading, const BundleContents& contents);

// --support-bundle FILE: gathers the records and what the machine says of its controllers
// into one archive, and says what it took; 0, or 1 when the archive cannot be written.
int RunSupportBundle(const Options& options);

// At most this many recordings, the newest, each at most kMaxRecordingBytes.
inline constexpr std::size_t kMaxRecordings = 3;
inline constexpr std::uintmax_t kMaxRecordingBytes = 16u << 20;
inline constexpr std::uintmax_t kMaxHistoryBytes = 32u << 20;
inline constexpr std::uintmax_t kMaxResultFileBytes = 1u << 20;

}  // namespace qtc::ui::cli
