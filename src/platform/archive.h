#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qtc::platform {

// One file of an archive: its name inside the archive and its bytes.
struct ArchiveEntry {
    std::string name;
    std::string bytes;
};

// The kind of archive this platform writes, as its files are usually named: "tar.gz" on
// Linux, "zip" on Windows, where every machine opens one without another program.
std::string_view ArchiveKind();

// Writes `entries` as one archive at `path`, replacing what is there only once the whole
// archive is made. False and `why` (naming the path) when it cannot.
bool WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                  std::string* why);

}  // namespace qtc::platform
