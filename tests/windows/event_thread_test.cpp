/*
 * Pins down what the rest of the program may expect from Windows events and threads. An event
 * stays signalled until it is reset, a wait on two events tells which one ended it, and a thread
 * is created suspended and runs its body after Resume or Join. The thread tests use events and
 * atomics to see from outside whether the body has run.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/windows/event_windows.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

// A wait with a limit of zero merely polls. The second successful wait is the telling one: an
// auto-reset event would have been cleared by the first and would time out here.
TEST(WindowsEvent, IsManualResetAndCreatedUnsignalled) {
    auto event = WindowsEvent::Make();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->IsSet());
    EXPECT_EQ(event->Wait(0), WaitResult::kTimeout);
    event->Set();
    // Stays signalled through any number of waits until reset.
    EXPECT_EQ(event->Wait(0), WaitResult::kFirst);
    EXPECT_EQ(event->Wait(0), WaitResult::kFirst);
    EXPECT_TRUE(event->IsSet());
    event->Reset();
    EXPECT_FALSE(event->IsSet());
    EXPECT_TRUE(event->CanWaitWithDevice());
}

struct EitherCase {
    bool first_set;
    bool second_set;
    WaitResult expected;
};

class WaitForEitherTest : public ::testing::TestWithParam<EitherCase> {};

// With both events set the first one wins, so a caller should pass the event that matters more as
// the first argument. The 20 ms limit is used up just in the case where neither is set.
TEST_P(WaitForEitherTest, TellsWhichEventWasSignalled) {
    auto first = WindowsEvent::Make();
    auto second = WindowsEvent::Make();
    ASSERT_TRUE(first && second);
    if (GetParam().first_set) first->Set();
    if (GetParam().second_set) second->Set();
    EXPECT_EQ(WaitForEither(*first, *second, 20), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitForEitherTest,
                         ::testing::Values(EitherCase{true, false, WaitResult::kFirst},
                                           EitherCase{false, true, WaitResult::kSecond},
                                           EitherCase{true, true, WaitResult::kFirst},
                                           EitherCase{false, false, WaitResult::kTimeout}));

// An event of another platform's kind has no handle to wait on.
class ForeignEvent : public Event {
  public:
    void Set() override {}
    void Reset() override {}
    bool IsSet() const override { return false; }
    int PollFd() const override { return -1; }
    WaitResult Wait(Millis) const override { return WaitResult::kFailed; }
};

// The native event is already signalled, so a wait that looked at it alone would succeed. Failure
// in both orders shows that each argument must have a handle before any result counts.
TEST(WindowsEvent, WaitForEitherFailsOnAnEventWithoutAHandle) {
    auto native = WindowsEvent::Make();
    ForeignEvent foreign;
    native->Set();
    EXPECT_EQ(WaitForEither(*native, foreign, 0), WaitResult::kFailed);
    EXPECT_EQ(WaitForEither(foreign, *native, 0), WaitResult::kFailed);
}

TEST(WindowsEvent, AWaitOnAnotherThreadEndsWhenTheEventIsSet) {
    auto event = WindowsEvent::Make();
    WindowsThreadFactory threads;
    std::atomic<WaitResult> result{WaitResult::kFailed};
    auto waiter = threads.CreateSuspended([&] { result = event->Wait(60000); });
    ASSERT_TRUE(waiter);
    waiter->Resume();
    // The waiter may not have reached its wait yet. That does no harm, because the event stays
    // signalled and a wait that starts later ends at once.
    event->Set();
    // The body writes to locals of this test through references, so it must have ended before the
    // result is read and before those locals go away.
    waiter->Join();
    EXPECT_EQ(result.load(), WaitResult::kFirst);
}

TEST(WindowsThread, RunsItsBodyOnlyOnceResumed) {
    WindowsThreadFactory threads;
    auto ran = WindowsEvent::Make();
    auto thread = threads.CreateSuspended([&] { ran->Set(); });
    ASSERT_TRUE(thread);
    // A suspended thread never runs: the short wait has nothing to see.
    EXPECT_EQ(ran->Wait(50), WaitResult::kTimeout);
    thread->Resume();
    EXPECT_EQ(ran->Wait(60000), WaitResult::kFirst);
    thread->Join();
}

TEST(WindowsThread, JoinResumesAThreadThatWasNeverResumed) {
    WindowsThreadFactory threads;
    std::atomic<int> runs{0};
    {
        auto thread = threads.CreateSuspended([&] { ++runs; });
        ASSERT_TRUE(thread);
        // Waiting on a thread that is still suspended would never end, so Join has to start it
        // first. The body therefore runs even though Resume is never called here.
        thread->Join();
        thread->Join();  // a second join returns at once
    }
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qtc::platform
