// logind's inhibitor lock taken for real over a system bus of the test's own, with
// python3-dbusmock's logind on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/sleep_inhibitor_linux.h"
#include "support/logind_mock.h"

namespace qtc::test {
namespace {

// Both texts must come back from the list of inhibitors exactly as they were passed in.
constexpr const char* kWho = "QTC3300 FWUpdate";
constexpr const char* kWhy = "Updating the touch controller's firmware";

// Points the process's system bus at `address` for the scope.
class SystemBus {
  public:
    // The variable applies to the whole process, so it must be set before HoldOff connects and two
    // of these must not overlap.
    explicit SystemBus(const std::string& address) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST(LogindSleepInhibitorTest, TheLockIsListedWhileHeldAndGoneOnceReleased) {
    LogindMock logind;
    if (!logind.Unavailable().empty()) GTEST_SKIP() << "logind's mock: " << logind.Unavailable();
    SystemBus bus(logind.Address());

    std::string why_not;
    // The inhibitor object is a temporary and gone after this statement; the lock lives on in the
    // returned hold alone.
    auto hold = platform::LogindSleepInhibitor().HoldOff(kWho, kWhy, why_not);
    ASSERT_NE(hold, nullptr) << why_not;
    const std::vector<Inhibitor> held = {
        {std::string(platform::kLogindInhibitWhat), kWho, kWhy, "block"}};
    EXPECT_EQ(logind.ListInhibitors(), held);
    EXPECT_EQ(std::string(platform::kLogindInhibitWhat),
              "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
              "handle-power-key");

    hold.reset();
    // The release reaches the mock in its own time, so the empty list is awaited rather than read
    // once.
    EXPECT_EQ(logind.AwaitInhibitors({}), std::vector<Inhibitor>{});
}

TEST(LogindSleepInhibitorTest, WithoutLogindNoHoldAndTheReason) {
    // Starts the bus without a logind on it, which the second case below needs.
    LogindMock bare(false);
    if (!bare.Unavailable().empty())
        GTEST_SKIP() << "a bus of the test's own: " << bare.Unavailable();
    struct Case {
        const char* name;
        std::string address;
        std::string reason_begins;
    };
    const Case cases[] = {
        {"no bus at all", "unix:path=/nonexistent/qtc-no-bus", "no system bus: "},
        {"a bus without logind", bare.Address(), "logind: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemBus bus(c.address);
        std::string why_not;
        EXPECT_EQ(platform::LogindSleepInhibitor().HoldOff(kWho, kWhy, why_not), nullptr);
        // Finding the text at position 0 makes this a test of how the reason begins. The next
        // check wants details after that beginning.
        EXPECT_EQ(why_not.rfind(c.reason_begins, 0), 0u) << why_not;
        EXPECT_GT(why_not.size(), c.reason_begins.size()) << why_not;
    }
}

}  // namespace
}  // namespace qtc::test
