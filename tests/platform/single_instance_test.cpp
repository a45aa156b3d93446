// The single-instance guard across real processes: a holder program takes it, the test and
// further holders try it, the holder is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/single_instance_linux.h"

// POSIX leaves it to the program to declare environ. It goes to posix_spawn so that the holder
// runs with the test's own environment.
extern char** environ;

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// Generous bounds: they only keep a broken guard from hanging the test.
constexpr auto kLimit = 20s;

// The process id keeps test programs running side by side apart, and the counter separates the
// names within one of them: the second call in process 4242 gives a name ending in ".test.4242.2".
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
        // Close-on-exec keeps the pipes out of other holders. If a later holder inherited the
        // write end of this one's input, closing it here would not bring end of file, and Release
        // would have no effect.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry close-on-exec, so the holder starts with
        // descriptors 0 and 1 on the pipes while the originals close.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all = {QTC_INSTANCE_HOLDER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, so that vector must not change between here
        // and the spawn. The list has to end with a null pointer.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // After a failed spawn the process id is unspecified, so it is set to -1, which Running
        // takes as no process.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The test keeps only its own two ends. With the holder's ends closed on this side, a read
        // from its output reaches end of file once the holder is gone.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Running also collects a holder that has already ended. One that is still alive is killed, so
    // a test that stops early leaves no process behind.
    ~Holder() {
        if (Running()) Kill();
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The holder's one line ("taken", "existed", "failed"); empty when none came in time.
    std::string Said() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (line.find('\n') == std::string::npos) {
            // The time left is worked out again for each byte, so the limit covers the whole line
            // and not each wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            // End of file or an error ends the line early, and the caller gets what had arrived by
            // then.
            if (::read(stdout_, &c, 1) != 1) break;
            line += c;
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // Its exit status, waiting at most `limit`; nullopt while it still runs.
    std::optional<int> Exit(std::chrono::milliseconds limit = kLimit) {
        // The system reports the end of a child only once, so the status is kept for later calls.
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                return status_;
            }
            // The deadline is looked at after waitpid, so a limit of 0 still asks exactly once.
            // Running depends on that.
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }
    bool Running() { return pid_ > 0 && !Exit(0ms); }
    pid_t Pid() const { return pid_; }
    // Ends the hold the normal way: standard input closes.
    void Release() {
        ::close(stdin_);
        // Marks the descriptor as closed, so that the destructor does not close the same number
        // again after it may have been reused.
        stdin_ = -1;
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        // Waits until the killed process has been collected. By then the system has closed its
        // descriptors, so a caller may test at once whether the guard is free.
        Exit();
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::optional<int> status_;
};

// A process that is still running, or that was ended by a signal, counts as neither success nor
// failure with a code: the answer is false for both.
bool ExitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Whether the guard exists now, as a copy starting now would find it.
bool Exists(const std::string& name) {
    // Finds out by trying to take the guard. If it was free, this call holds it for a moment and
    // gives it up on return, so a holder starting at the same time could be told that a copy
    // exists.
    platform::LinuxInstanceGuard guard;
    bool existed = false;
    auto handle = guard.Create(name, existed);
    EXPECT_NE(handle, nullptr);
    return existed;
}

// The second attempt is made twice, once from this process and once from a real second program.
// Neither attempt, nor the closing of its handle, may end the first holder's hold.
TEST(SingleInstanceTest, ASecondCopyFindsTheGuardAndLeavesTheFirstAlone) {
    const std::string name = UniqueName();
    Holder first({name});
    ASSERT_EQ(first.Said(), "taken");

    platform::LinuxInstanceGuard guard;
    bool existed = false;
    auto handle = guard.Create(name, existed);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(existed);
    handle.reset();  // closing the second copy's handle

    Holder second({name});
    EXPECT_EQ(second.Said(), "existed");
    // A holder that finds the guard taken ends by itself with 0; nobody closes its input first.
    EXPECT_TRUE(ExitedWith(second.Exit(), 0));

    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(Exists(name));

    first.Release();
    EXPECT_TRUE(ExitedWith(first.Exit(), 0));
    EXPECT_FALSE(Exists(name));
}

// SIGKILL gives the holder no chance to clean up, so the guard has to vanish with the process
// alone. A fresh holder must then be able to take the same name.
TEST(SingleInstanceTest, AKilledHolderLeavesNothingBehind) {
    const std::string name = UniqueName();
    {
        Holder first({name});
        ASSERT_EQ(first.Said(), "taken");
        first.Kill();
        ASSERT_FALSE(first.Running());
    }
    EXPECT_FALSE(Exists(name));
    Holder next({name});
    EXPECT_EQ(next.Said(), "taken");
}

TEST(SingleInstanceTest, AnotherUserIsRefusedToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second copy as another user";
    const std::string name = UniqueName();
    Holder first({name});
    ASSERT_EQ(first.Said(), "taken");
    // Runs under a different user id, which only root can arrange. The answer must be "existed"
    // and not "failed", so lacking rights over the first holder may not look like an error.
    Holder other({"--uid", "65534", name});
    EXPECT_EQ(other.Said(), "existed");
    EXPECT_TRUE(ExitedWith(other.Exit(), 0));
    EXPECT_TRUE(first.Running());
}

TEST(SingleInstanceTest, AProgramStartedByTheHolderDoesNotKeepTheGuard) {
    const std::string name = UniqueName();
    platform::LinuxInstanceGuard guard;
    // Starts as true so that the check below proves Create wrote false.
    bool existed = true;
    auto handle = guard.Create(name, existed);
    ASSERT_NE(handle, nullptr);
    ASSERT_FALSE(existed);

    // A child that outlives this copy's hold.
    Holder child({UniqueName()});
    // The line shows that the child's program is running. Had the child inherited the guard's
    // descriptor, the name would stay taken after the reset below.
    ASSERT_EQ(child.Said(), "taken");
    handle.reset();
    EXPECT_FALSE(Exists(name));
}

// A user id with no entry in the user database is named by its number, and the guard is expected
// to do the same.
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
    // Starting a holder as another user takes root, so otherwise only the first case runs.
    if (::geteuid() == 0) cases.push_back({"another user", {"--uid", "65534"}, 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName();
        platform::LinuxInstanceGuard guard;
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
        }
        EXPECT_TRUE(first.Running());
        first.Release();
        EXPECT_TRUE(ExitedWith(first.Exit(), 0));
        EXPECT_EQ(guard.Holder(name), std::nullopt);
    }
}

// The name is bound but nobody listens, so a connection to it is refused. The guard must still
// count it as a copy, though it cannot say who holds it.
TEST(SingleInstanceTest, ANameHeldByASocketThatDoesNotListenStillCountsAsACopy) {
    const std::string name = UniqueName();
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying from the second byte leaves a zero in front, which puts the name in Linux's abstract
    // namespace, with no file on disk. The length passed to bind covers only the name, because in
    // that namespace trailing zeros would be part of it.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    platform::LinuxInstanceGuard guard;
    bool existed = false;
    EXPECT_NE(guard.Create(name, existed), nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(guard.Holder(name), std::nullopt);
    ::close(squatter);
}

TEST(SingleInstanceTest, UnusableNamesGiveNoHandle) {
    platform::LinuxInstanceGuard guard;
    // An empty name, and one longer than the 108 bytes a Linux socket address has for it.
    for (const std::string& name : {std::string(), std::string(200, 'x')}) {
        // Starts as true: a failed Create must also set it to false, so that a failure is not
        // mistaken for a second copy.
        bool existed = true;
        EXPECT_EQ(guard.Create(name, existed), nullptr);
        EXPECT_FALSE(existed);
    }
}

}  // namespace
}  // namespace qtc::test
