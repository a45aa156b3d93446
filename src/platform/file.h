#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::platform {

// The record files (the result file and the history) are written by these alone. None of
// them follows a symbolic link or writes into anything but a regular file of the running
// user, so that a link planted where a record goes cannot turn a write elsewhere. On
// failure each returns false (or nullopt) and, when given, sets `why` to a short reason
// that names the path.

// Gives the file at `path` exactly `bytes`: written to a new file in the same folder,
// flushed, then renamed over the old one, so that a reader sees the old text or the new,
// never a part. The old file is left as it was when anything fails.
bool ReplaceFileContents(const std::string& path, std::string_view bytes,
                         std::string* why = nullptr);

// Adds `bytes` at the end of the file at `path`, creating it when missing, in one write,
// and flushes it. When the file ends in a torn line (a short write, a power loss), a line
// end goes first, so that the torn line stays alone and `bytes` begin a line of their own.
bool AppendToFile(const std::string& path, std::string_view bytes, std::string* why = nullptr);

// A file held open to append to, for an end that cannot open one then (a signal handler).
// Opened with AppendToFile's checks; what it names may move or go afterwards, the file
// written is the one that passed them.
class HeldAppendFile {
  public:
    static std::unique_ptr<HeldAppendFile> Open(const std::string& path,
                                                std::string* why = nullptr);
    ~HeldAppendFile();
    HeldAppendFile(const HeldAppendFile&) = delete;
    HeldAppendFile& operator=(const HeldAppendFile&) = delete;
    // Adds the pieces, one after the other, at the file's end in one system call, and
    // flushes them; after a torn line, on a fresh line as AppendToFile does. False when
    // any part was not written. On POSIX safe in a signal handler: no allocation, no lock.
    bool AppendNow(const std::string_view* pieces, std::size_t count) const noexcept;

  private:
    explicit HeldAppendFile(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;  // the descriptor, or the Windows handle
};

// The most ReadWholeFile and ReadConfigurationFile read: far above any history, result or
// configuration file, so that a file that never ends cannot fill the memory.
inline constexpr std::size_t kMaxReadFileSize = std::size_t{64} << 20;

// The whole of the regular file at `path`; nullopt when it cannot be read or holds more than
// kMaxReadFileSize bytes (`missing` set when it does not exist).
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* why = nullptr,
                                         bool* missing = nullptr);

// The whole of a configuration file, when no one but root or the running user could have
// written it: a regular file (a link is followed) of theirs, that neither its group nor
// others may write. nullopt and `why` otherwise (`missing` set when it does not exist).
std::optional<std::string> ReadConfigurationFile(const std::string& path, std::string* why,
                                                 bool* missing);

// Whether ReplaceFileContents could write `path` now: its folder exists and takes a new
// file of `room` bytes, and `path` is missing or names a regular file of the running user.
bool CanReplaceFile(const std::string& path, std::string* why = nullptr, std::size_t room = 0);

// Whether AppendToFile could add `room` bytes to `path` now: it passes the open's checks
// (and is made, empty, when missing) and its folder has the room.
bool CanAppendToFile(const std::string& path, std::size_t room, std::string* why = nullptr);

// Makes the folder `path` when it is missing (its missing parents too; `private_folder`:
// only the running user may enter what is made), then checks that it is a folder of the
// running user that no one else may write in, and that it takes a new file.
bool PrepareFolder(const std::string& path, bool private_folder, std::string* why = nullptr);

// Opens `path` (UTF-8) for writing from its start, as fopen's "wb" does, for the traffic
// recording: with the checks of AppendToFile (no link, a regular file of the running user
// with one name, never a FIFO or a device), emptied only once they passed. nullptr and
// `why` when it may not be.
std::FILE* OpenStreamForWriting(const std::string& path, std::string* why = nullptr);

// `path` made absolute against the current folder (as it stands when it already is).
std::string AbsolutePath(const std::string& path);

// The folder part of a file path, with its final separator ("" when there is none).
std::string FolderOf(const std::string& path);

}  // namespace qtc::platform
