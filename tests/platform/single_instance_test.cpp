// The single-instance guard across real processes: a holder program takes it, the test and
// further holders try it, the holder is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/single_instance_linux.h"

// Checks that a guard name has one holder at a time and that whoever asks later learns who it is.
// A Holder object spawns the helper program, by default on the lock folder from Folder(), and its
// Said() is read before a test goes on, since that line marks the point where the helper has its
// verdict. The test process then asks through its own LinuxInstanceGuard: Create() tells whether
// the name is taken, Holder() by whom. Fresh names from UniqueName() keep the tests from meeting
// each other's holds.
extern char** environ;

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// Generous bounds: they only keep a broken guard from hanging the test.
constexpr auto kLimit = 20s;

// The holder program counts as a copy of the program in these tests.
const std::vector<std::string> kPrograms = {"instance_holder"};

// The lock folder of this test process, sticky and open to all as /run/lock is: the tests
// never meet another run's guards, nor the machine's.
const std::string& Folder() {
    // The string is never deleted, so the exit handler below can still read it while static
    // objects are being destroyed.
    static const std::string* folder = [] {
        std::string path = (std::filesystem::temp_directory_path() /
                            ("qtc-guard-test-" + std::to_string(::getpid())))
                               .string();
        std::filesystem::remove_all(path);
        // The umask cuts the mode given at creation, so the chmod that follows is what sets the
        // sticky bit and the write permission for everyone.
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), 01777);
        return new std::string(path);
    }();
    // Being a static, this registers the removal once, however often Folder() is called.
    static const bool cleaned = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(*folder, ignored);
               }) == 0;
    }();
    (void)cleaned;
    return *folder;
}

// In process 1234 the first name is QTC3300_FW_UPDATE.test.1234.1 and the next ends in .2. The
// process number matters because abstract socket names are shared by the whole network namespace
// and are not confined to Folder().
std::string UniqueName() {
    static int counter = 0;
    return "QTC3300_FW_UPDATE.test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

// One run of the holder program, with its standard input and output on pipes.
class Holder {
  public:
    explicit Holder(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's ends out of this helper and of those spawned later. A
        // stray copy of in[1] would keep the helper's input from ending when Release() closes
        // ours. The copies made by dup2 below do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all = {QTC_INSTANCE_HOLDER, "--folder", Folder()};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, which must not change or go away before
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the content of pid_ is not specified; -1 is the value Running()
        // takes as no process.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the parent's copy of out[1] closed, reading out[0] meets the end of the stream once
        // the helper is gone, so Said() need not sit out its whole limit for a helper that died.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Holder() {
        // A helper never released is killed and reaped here, so a test that stops at a failed
        // ASSERT leaves no process holding its name.
        if (Running()) Kill();
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The holder's one line ("taken", "existed", "failed"); empty when none came in time.
    std::string Said() {
        std::string line;
        // One deadline covers the whole line, not each byte. On a timeout, an error or the end of
        // the stream, whatever has arrived so far is returned.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(stdout_, &c, 1) != 1) break;
            line += c;
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // Its exit status, waiting at most `limit`; nullopt while it still runs.
    std::optional<int> Exit(std::chrono::milliseconds limit = kLimit) {
        // A process can be reaped only once, so the status is kept and later calls answer from it.
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // WNOHANG makes this a look rather than a wait; with a limit of 0 ms there is exactly
            // one look, which is how Running() uses it.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                return status_;
            }
            // A failing waitpid also gives nullopt, which callers cannot tell from a process that
            // still runs.
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }
    // The check of pid_ comes first because waitpid on -1 means any child and could reap the
    // process of another Holder.
    bool Running() { return pid_ > 0 && !Exit(0ms); }
    pid_t Pid() const { return pid_; }
    // Ends the hold the normal way: standard input closes.
    void Release() {
        ::close(stdin_);
        // Keeps the destructor from closing the same number again, when it may already belong to
        // another file.
        stdin_ = -1;
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        // SIGKILL leaves the helper no chance to clean up. Waiting here means that its descriptors
        // are closed by the kernel before the caller looks at the guard.
        Exit();
    }

  private:
    pid_t pid_ = -1;
    // Nothing is ever written to this end; closing it is the whole message.
    int stdin_ = -1;
    int stdout_ = -1;
    // The raw wait status, to be read with WIFEXITED and its kin; set once the process has been
    // reaped.
    std::optional<int> status_;
};

// False also for a process that still runs and for one ended by a signal.
bool ExitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Whether the guard exists now, as a copy starting now would find it.
bool Exists(const std::string& name) {
    // Asking takes the guard for a moment when the name is free; the handle goes at the return. So
    // this must not run while a helper is still trying for the same name.
    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    bool existed = false;
    auto handle = guard.Create(name, existed);
    EXPECT_NE(handle, nullptr);
    return existed;
}

TEST(SingleInstanceTest, ASecondCopyFindsTheGuardAndLeavesTheFirstAlone) {
    const std::string name = UniqueName();
    Holder first({name});
    ASSERT_EQ(first.Said(), "taken");

    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    // Starts as the opposite of what is expected, so the check below fails if Create() leaves it
    // untouched.
    bool existed = false;
    auto handle = guard.Create(name, existed);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(existed);
    handle.reset();  // closing the second copy's handle

    Holder second({name});
    EXPECT_EQ(second.Said(), "existed");
    EXPECT_TRUE(ExitedWith(second.Exit(), 0));

    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(Exists(name));

    first.Release();
    // Closing the input only asks the helper to end. Its exit is awaited before the name is looked
    // at again, or the answer would depend on timing.
    EXPECT_TRUE(ExitedWith(first.Exit(), 0));
    EXPECT_FALSE(Exists(name));
}

TEST(SingleInstanceTest, AKilledHolderLeavesNothingBehind) {
    const std::string name = UniqueName();
    {
        Holder first({name});
        ASSERT_EQ(first.Said(), "taken");
        first.Kill();
        ASSERT_FALSE(first.Running());
    }
    EXPECT_FALSE(Exists(name));
    // Exists() showed that this process could take the name; a fresh process must be able to as
    // well.
    Holder next({name});
    EXPECT_EQ(next.Said(), "taken");
}

TEST(SingleInstanceTest, AnotherUserIsRefusedToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second copy as another user";
    const std::string name = UniqueName();
    Holder first({name});
    ASSERT_EQ(first.Said(), "taken");
    Holder other({"--uid", "65534", "--gid", "65533", name});
    EXPECT_EQ(other.Said(), "existed");
    EXPECT_TRUE(ExitedWith(other.Exit(), 0));
    EXPECT_TRUE(first.Running());
}

TEST(SingleInstanceTest, AProgramStartedByTheHolderDoesNotKeepTheGuard) {
    const std::string name = UniqueName();
    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    bool existed = true;
    auto handle = guard.Create(name, existed);
    ASSERT_NE(handle, nullptr);
    ASSERT_FALSE(existed);

    // A child that outlives this copy's hold.
    Holder child({UniqueName()});
    // By now the child has inherited every descriptor that was not close-on-exec. A flock or a
    // bound socket lasts until its last descriptor closes, so an inherited one would keep `name`
    // held past the reset below. The child's own guard has a different name and plays no part.
    ASSERT_EQ(child.Said(), "taken");
    handle.reset();
    EXPECT_FALSE(Exists(name));
}

// Falls back to the number where the user database has no entry, so the tests expect the same
// fallback from the guard.
std::string NameOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

TEST(SingleInstanceTest, ASecondCopyLearnsTheHoldersProcessAndUser) {
    struct Case {
        const char* name;
        std::vector<std::string> as;  // holder options
        uid_t uid;
    };
    std::vector<Case> cases = {{"same user", {}, ::geteuid()}};
    // Its group differs from its user, so that a group read as the user shows.
    if (::geteuid() == 0)
        cases.push_back({"another user", {"--uid", "65534", "--gid", "65533"}, 65534});
    // In a network namespace of its own, the holder is found by its lock.
    if (::geteuid() == 0) {
        // Abstract socket names are separate in each network namespace, so a socket bound in the
        // helper's cannot be reached from here.
        cases.push_back({"another network namespace", {"--own-network"}, ::geteuid()});
        cases.push_back({"another user in another network namespace",
                         {"--own-network", "--uid", "65534", "--gid", "65533"},
                         65534});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName();
        platform::LinuxInstanceGuard guard(Folder(), kPrograms);
        EXPECT_EQ(guard.Holder(name), std::nullopt);  // nobody holds it yet
        auto args = c.as;
        args.push_back(name);
        Holder first(args);
        ASSERT_EQ(first.Said(), "taken");
        // Asked by several copies in turn, the holder is named to each.
        for (int ask = 0; ask < 3; ++ask) {
            const auto holder = guard.Holder(name);
            ASSERT_TRUE(holder.has_value());
            EXPECT_EQ(holder->process, first.Pid());
            EXPECT_EQ(holder->user, NameOf(c.uid));
            EXPECT_EQ(holder->kind, platform::InstanceHolder::Kind::kCopy);
        }
        EXPECT_TRUE(first.Running());
        first.Release();
        EXPECT_TRUE(ExitedWith(first.Exit(), 0));
        // The same guard object must see the change: an answer remembered from the earlier
        // questions would fail here.
        EXPECT_EQ(guard.Holder(name), std::nullopt);
    }
}

TEST(SingleInstanceTest, ANameHeldByASocketThatDoesNotListenStillCountsAsACopy) {
    const std::string name = UniqueName();
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which makes the name abstract. The length passed to
    // bind counts that byte and the name but no terminator, as each byte counted is part of an
    // abstract name: 29 characters give 2 + 1 + 29 = 32.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    // The socket is bound but never listens, so a connection to it is refused. That must not be
    // read as a free name.
    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    bool existed = false;
    EXPECT_NE(guard.Create(name, existed), nullptr);
    EXPECT_TRUE(existed);
    // Named as what it is: no copy answers there.
    const auto holder = guard.Holder(name);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->kind, platform::InstanceHolder::Kind::kSilentSocket);
    ::close(squatter);
}

std::string LockPath(const std::string& name) {
    return Folder() + "/" + name + ".lock";
}

TEST(SingleInstanceTest, TheLockAloneStopsASecondCopy) {
    // As a copy in another network namespace holds it: its socket is not seen here.
    const std::string name = UniqueName();
    const int lock = ::open(LockPath(name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // flock locks belong to the open file description, not to the process, so the guard's own open
    // of this file conflicts with it even inside one process. This is also why the holder expected
    // below is the test itself.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    bool existed = false;
    EXPECT_NE(guard.Create(name, existed), nullptr);
    EXPECT_TRUE(existed);
    const auto holder = guard.Holder(name);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->process, ::getpid());
    ::close(lock);
    EXPECT_FALSE(Exists(name));  // the lock went with its holder's descriptor
}

TEST(SingleInstanceTest, AHolderThatIsAnotherProgramIsNamedAsSuch) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        platform::InstanceHolder::Kind kind;
    };
    // The same helper runs in both cases; only the list of program names given to the asking guard
    // differs.
    const std::vector<Case> cases = {
        {"one of our programs", {"instance_holder"}, platform::InstanceHolder::Kind::kCopy},
        {"not one of them",
         {"qtc3300-fwupdate-cli"},
         platform::InstanceHolder::Kind::kOtherProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName();
        Holder first({name});
        ASSERT_EQ(first.Said(), "taken");
        platform::LinuxInstanceGuard guard(Folder(), c.programs);
        bool existed = false;
        EXPECT_NE(guard.Create(name, existed), nullptr);
        EXPECT_TRUE(existed);
        const auto holder = guard.Holder(name);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->kind, c.kind);
        EXPECT_EQ(holder->process, first.Pid());
        // The path is compared with links resolved, so the build's path to the helper is made
        // canonical first.
        EXPECT_EQ(holder->program, std::filesystem::canonical(QTC_INSTANCE_HOLDER).string());
    }
}

TEST(SingleInstanceTest, SomethingElseInTheLockFilesPlaceCountsAsACopyAndIsNamed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    // The link leads to a regular file, so a guard that followed it would find nothing wrong with
    // the type; only a look at the link itself gives the expected reason.
    const std::vector<Case> cases = {
        {"a symbolic link",
         [](const std::string& path) { ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0); },
         "symbolic link"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName();
        // Must come before Create(), which would otherwise make its own lock file at this path.
        c.make(LockPath(name));
        platform::LinuxInstanceGuard guard(Folder(), kPrograms);
        bool existed = false;
        EXPECT_NE(guard.Create(name, existed), nullptr);
        EXPECT_TRUE(existed);
        const auto holder = guard.Holder(name);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->kind, platform::InstanceHolder::Kind::kUnusableLock);
        EXPECT_NE(holder->detail.find(LockPath(name)), std::string::npos) << holder->detail;
        EXPECT_NE(holder->detail.find(c.why), std::string::npos) << holder->detail;
    }
}

TEST(SingleInstanceTest, TheLockFileIsOpenToEveryUserWhateverItsMakersUmask) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second copy as another user";
    const std::string name = UniqueName();
    // The helper inherits this umask, under which a file created with 0644 ends as 0600 and shuts
    // out other users.
    const mode_t before = ::umask(077);
    {
        Holder first({name});
        // Kept in a variable so that the umask is put back before an ASSERT can leave the test.
        const std::string said = first.Said();
        ::umask(before);
        ASSERT_EQ(said, "taken");
        first.Release();
        ASSERT_TRUE(ExitedWith(first.Exit(), 0));
    }
    struct stat status {};
    // The holder has exited by now, so this also relies on the lock file staying in place after
    // its hold ends.
    ASSERT_EQ(::stat(LockPath(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Root's file in a sticky folder, opened by another user (without O_CREAT, which
    // fs.protected_regular would refuse).
    Holder other({"--uid", "65534", "--gid", "65533", name});
    EXPECT_EQ(other.Said(), "taken");
}

TEST(SingleInstanceTest, WhereNoLockFileCanBeMadeTheSocketAloneGuards) {
    struct Case {
        const char* name;
        std::string folder;
        std::vector<std::string> as;  // holder options
    };
    const std::string locked = Folder() + "/root-only";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0755);
    std::vector<Case> cases = {{"no folder", Folder() + "/none", {}}};
    // Not as root: root may write anywhere.
    if (::geteuid() == 0)
        cases.push_back(
            {"a folder this user may not write in", locked, {"--uid", "65534", "--gid", "65533"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName();
        auto args = c.as;
        // Holder has already put --folder with the shared folder in front, so the case tests the
        // intended folder only if the helper lets the later option win.
        args.insert(args.end(), {"--folder", c.folder, name});
        Holder first(args);
        ASSERT_EQ(first.Said(), "taken");
        Holder second(args);
        EXPECT_EQ(second.Said(), "existed");
        platform::LinuxInstanceGuard guard(c.folder, kPrograms);
        // With no lock file to look at, the first copy can be found only through its socket.
        const auto holder = guard.Holder(name);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->process, first.Pid());
        EXPECT_EQ(holder->kind, platform::InstanceHolder::Kind::kCopy);
    }
}

TEST(SingleInstanceTest, UnusableNamesGiveNoHandle) {
    platform::LinuxInstanceGuard guard(Folder(), kPrograms);
    // Unusable in three ways: empty, longer than the 108 bytes of sun_path on Linux, and with a
    // slash that would point the lock path into a subfolder.
    for (const std::string& name : {std::string(), std::string(200, 'x'), std::string("a/b")}) {
        bool existed = true;
        EXPECT_EQ(guard.Create(name, existed), nullptr);
        // No handle must not be mistaken for a running copy, so `existed`, set to true beforehand,
        // has to come back false.
        EXPECT_FALSE(existed);
    }
}

}  // namespace
}  // namespace qtc::test
