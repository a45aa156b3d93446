// Makes one record-file call, for record_files_test to watch its system calls from outside
// (under strace): the order of writes, flushes and renames is what keeps a record whole
// after a power loss, and no return value shows it.
//   record_calls_probe replace PATH TEXT
//   record_calls_probe replace-swapped PATH VICTIM TEXT   (SIGUSR1 plants PATH -> VICTIM)
//   record_calls_probe append PATH TEXT
//   record_calls_probe held PATH TEXT
// Exit status 0 when the call succeeded, 1 when it refused (the reason on stderr).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace {

const char* g_path = nullptr;
const char* g_victim = nullptr;

// A link planted under the name while the new text is being written.
void PlantLink(int) {
    const int saved = errno;
    ::unlink(g_path);
    if (::symlink(g_victim, g_path) != 0) ::_exit(3);
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qtc::platform;
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const std::string path = argv[2];
    std::string why;
    bool ok = false;
    if (mode == "replace") {
        ok = ReplaceFileContents(path, argv[3], &why);
    } else if (mode == "replace-swapped" && argc == 5) {
        g_path = argv[2];
        g_victim = argv[3];
        struct sigaction action {};
        action.sa_handler = PlantLink;
        ::sigaction(SIGUSR1, &action, nullptr);
        ok = ReplaceFileContents(path, argv[4], &why);
    } else if (mode == "append") {
        ok = AppendToFile(path, argv[3], &why);
    } else if (mode == "held") {
        const auto held = HeldAppendFile::Open(path, &why);
        const std::string_view piece = argv[3];
        ok = held && held->AppendNow(&piece, 1);
        if (held && !ok) why = "AppendNow failed";
    } else {
        return 2;
    }
    if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
    return ok ? 0 : 1;
}
