// What a support bundle asks of the machine on Linux: the kernel's HID and USB lines (from
// the journal, else the kernel's own log) and the output of a program installed beside
// this one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/diagnostics.h"
#include "platform/services.h"

extern char** environ;

namespace qtc::platform {
namespace {

bool AboutDevices(std::string_view line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("hid") != std::string::npos || lower.find("usb") != std::string::npos;
}

// A device's strings reach the kernel's lines: nothing in them may act on a terminal.
std::string Printable(std::string_view line) {
    std::string out(line);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

void Keep(std::deque<std::string>& lines, std::string line, std::size_t max_lines) {
    lines.push_back(std::move(line));
    if (lines.size() > max_lines) lines.pop_front();
}

std::string Joined(const std::deque<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// This boot's kernel lines from the journal; nullopt when the journal holds none this user
// may read (no journal, or not in its group).
std::optional<std::string> FromJournal(std::size_t max_lines) {
    sd_journal* journal = nullptr;
    if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return std::nullopt;
    sd_id128_t boot{};
    char boot_match[64] = "_BOOT_ID=";
    if (sd_id128_get_boot(&boot) >= 0) sd_id128_to_string(boot, boot_match + 9);
    sd_journal_add_match(journal, "_TRANSPORT=kernel", 0);
    sd_journal_add_match(journal, boot_match, 0);
    std::size_t entries = 0;
    std::deque<std::string> lines;
    // Newest first, up to a bound, so that a long uptime costs no more than a short one.
    for (sd_journal_seek_tail(journal); entries < 200000 && sd_journal_previous(journal) > 0;) {
        ++entries;
        const void* data = nullptr;
        std::size_t length = 0;
        if (sd_journal_get_data(journal, "MESSAGE", &data, &length) < 0) continue;
        std::string_view message(static_cast<const char*>(data), length);
        message.remove_prefix(std::min<std::size_t>(8, message.size()));  // "MESSAGE="
        if (!AboutDevices(message)) continue;
        std::uint64_t usec = 0;
        sd_journal_get_monotonic_usec(journal, &usec, nullptr);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ",
                      static_cast<unsigned long long>(usec / 1000000),
                      static_cast<unsigned long long>(usec % 1000000));
        lines.push_front(stamp + Printable(message));
        if (lines.size() >= max_lines) break;
    }
    sd_journal_close(journal);
    if (entries == 0) return std::nullopt;
    return Joined(lines);
}

// The kernel's ring buffer, as dmesg reads it; readable by root (or all where the kernel
// allows it).
std::optional<std::string> FromKernelLog(std::size_t max_lines, std::string* why) {
    const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("/dev/kmsg: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::deque<std::string> lines;
    char record[8192];
    for (;;) {
        const ssize_t n = ::read(fd, record, sizeof record);
        if (n < 0 && errno == EPIPE) continue;  // overwritten while read: go on with the next
        if (n <= 0) break;
        // "priority,sequence,microseconds,flags;message\n" and continuation lines.
        const std::string_view text(record, static_cast<std::size_t>(n));
        const auto semicolon = text.find(';');
        if (semicolon == std::string_view::npos) continue;
        auto message = text.substr(semicolon + 1);
        message = message.substr(0, message.find('\n'));
        if (!AboutDevices(message)) continue;
        unsigned long long usec = 0;
        const auto first = text.find(','), second = text.find(',', first + 1);
        if (first != std::string_view::npos && second != std::string_view::npos)
            usec = std::strtoull(std::string(text.substr(second + 1)).c_str(), nullptr, 10);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", usec / 1000000, usec % 1000000);
        Keep(lines, stamp + Printable(message), max_lines);
    }
    ::close(fd);
    return Joined(lines);
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const std::string& path, const std::vector<std::string>& arguments, std::string* why) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Child child;
    const int error =
        ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        *why = path + ": " + std::strerror(error);
        return {};
    }
    child.out = pipe_fds[0];
    return child;
}

// Reads until the end, `max_bytes` or the deadline; false when the deadline came first.
bool ReadAll(int fd, std::size_t max_bytes, std::chrono::steady_clock::time_point deadline,
             std::string& out) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR)
            return true;
        if (p.revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buffer, std::min(static_cast<std::size_t>(n), max_bytes - out.size()));
        if (out.size() >= max_bytes) return true;
    }
}

// Whether the child ended by the deadline (it may hold its output closed and go on).
bool Reaped(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(10);
    }
}

}  // namespace

KernelLines KernelHidLines(std::size_t max_lines) {
    KernelLines lines;
    if (auto text = FromJournal(max_lines)) {
        lines.text = std::move(text);
        lines.source = "the journal";
        return lines;
    }
    lines.text = FromKernelLog(max_lines, &lines.why);
    if (lines.text)
        lines.source = "/dev/kmsg";
    else
        lines.why = "no journal this user may read, and " + lines.why;
    return lines;
}

std::optional<std::string> SiblingProgramOutput(const std::string& name,
                                                const std::vector<std::string>& arguments,
                                                std::size_t max_bytes, Millis limit,
                                                std::string* why) {
    const auto self = Current().system->ProgramPath();
    if (!self) {
        *why = "this program's folder is not known";
        return std::nullopt;
    }
    const std::string path = (std::filesystem::path(*self).parent_path() / name).string();
    if (::access(path.c_str(), X_OK) != 0) {
        *why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const Child child = Spawn(path, arguments, why);
    if (child.pid < 0) return std::nullopt;
    std::string out;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(RealTime(limit));
    bool in_time = ReadAll(child.out, max_bytes, deadline, out);
    ::close(child.out);
    in_time = in_time && Reaped(child.pid, deadline);
    if (!in_time) {
        ::kill(child.pid, SIGKILL);
        while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *why = path + ": no answer within " + std::to_string(limit / 1000) + " s";
        return std::nullopt;
    }
    return out;
}

}  // namespace qtc::platform
