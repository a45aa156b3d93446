// The standard descriptors of a program started with some of them closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "platform/system.h"

namespace qtc::platform {
namespace {

bool IsNullDevice(int fd) {
    struct stat seen {
    }, null{};
    return ::fstat(fd, &seen) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(seen.st_mode) &&
           seen.st_rdev == null.st_rdev;
}

// In a child, closes the descriptors of `closed` (bit n: descriptor n), opens what is
// missing, then checks: 0 on what the child exits with, else the first check that failed.
int ChildCheck(unsigned closed) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        struct stat before[3]{};
        for (int fd = 0; fd < 3; ++fd) {
            if (closed & (1u << fd))
                ::close(fd);
            else if (::fstat(fd, &before[fd]) != 0)
                ::_exit(9);
        }
        OpenMissingStandardDescriptors();
        for (int fd = 0; fd < 3; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1) ::_exit(10 + fd);
            struct stat now {};
            ::fstat(fd, &now);
            if (closed & (1u << fd)) {
                if (!IsNullDevice(fd)) ::_exit(20 + fd);
                // Output goes nowhere, input ends at once.
                const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
                if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(30 + fd);
            } else if (now.st_ino != before[fd].st_ino || now.st_dev != before[fd].st_dev) {
                ::_exit(40 + fd);  // an open one is left as it was
            }
        }
        // The next file opened takes no standard number.
        const int next = ::open("/dev/null", O_RDONLY);
        ::_exit(next > 2 ? 0 : 50);
    }
    // Bounded: a child that hangs is a failure, not a hung test.
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(StandardDescriptorsTest, TheClosedOnesAreOpenedOnTheNullDeviceAndTheOpenOnesKept) {
    for (unsigned closed = 0; closed < 8; ++closed) {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        EXPECT_EQ(ChildCheck(closed), 0);
    }
}

}  // namespace
}  // namespace qtc::platform
