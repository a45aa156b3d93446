// Takes the single-instance guard NAME in a process of its own, as a second copy of the
// program would, and says on standard output what it found: "taken", "existed" or "failed".
// With the guard taken it holds it until standard input closes (or the process is killed);
// otherwise it ends at once. Options: --folder DIR, the guard's lock folder; --uid N and
// --gid N, the user and group it first becomes (needs root); --own-network, a network
// namespace of its own first (needs root).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/single_instance_linux.h"

int main(int argc, char** argv) {
    std::string folder = "/run/lock";
    long uid = -1;
    long gid = -1;
    bool own_network = false;
    int arg = 1;
    for (; arg + 1 < argc; ++arg) {
        if (std::strcmp(argv[arg], "--own-network") == 0) {
            own_network = true;
        } else if (std::strcmp(argv[arg], "--folder") == 0) {
            folder = argv[++arg];
        } else if (std::strcmp(argv[arg], "--uid") == 0) {
            uid = std::strtol(argv[++arg], nullptr, 10);
        } else if (std::strcmp(argv[arg], "--gid") == 0) {
            gid = std::strtol(argv[++arg], nullptr, 10);
        } else {
            break;
        }
    }
    if (argc != arg + 1) {
        std::fprintf(stderr,
                     "usage: instance_holder [--folder DIR] [--uid N] [--gid N] [--own-network] "
                     "NAME\n");
        return 2;
    }
    if (own_network && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 2;
    }
    if (gid >= 0 && ::setgid(static_cast<gid_t>(gid)) != 0) {
        std::perror("setgid");
        return 2;
    }
    if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) {
        std::perror("setuid");
        return 2;
    }
    qtc::platform::LinuxInstanceGuard guard(folder);
    bool existed = false;
    auto handle = guard.Create(argv[arg], existed);
    const char* said = !handle ? "failed\n" : existed ? "existed\n" : "taken\n";
    if (::write(STDOUT_FILENO, said, std::strlen(said)) < 0) return 2;
    if (!handle || existed) return 0;
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
