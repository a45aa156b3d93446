// Takes the single-instance guard NAME in a process of its own, as a second copy of the
// program would, and says on standard output what it found: "taken", "existed" or "failed".
// With the guard taken it holds it until standard input closes (or the process is killed);
// otherwise it ends at once. With --uid N it first becomes user N (needs root).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/single_instance_linux.h"

int main(int argc, char** argv) {
    int arg = 1;
    if (argc == 4 && std::strcmp(argv[1], "--uid") == 0) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::perror("setuid");
            return 2;
        }
        arg = 3;
    }
    if (argc != arg + 1) {
        std::fprintf(stderr, "usage: instance_holder [--uid N] NAME\n");
        return 2;
    }
    qtc::platform::LinuxInstanceGuard guard;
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
