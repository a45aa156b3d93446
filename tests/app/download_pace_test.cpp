// The download's time left, as the close's acknowledgement tells it, from the pace of its
// blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/step_watch.h"

namespace qtc::app {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadPace::Clock;

struct Move {
    std::chrono::milliseconds after;  // since the move before
    long done;
};

struct PaceCase {
    const char* name;
    std::vector<Move> moves;
    long total;
    std::optional<std::chrono::milliseconds> left;
};

std::vector<Move> Blocks(long from, long to, std::chrono::milliseconds each) {
    std::vector<Move> moves;
    for (long done = from; done <= to; ++done) moves.push_back({each, done});
    return moves;
}

std::vector<Move> Then(std::vector<Move> first, const std::vector<Move>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(DownloadPaceTest, TheTimeLeftFollowsThePaceOfTheRecentBlocks) {
    const PaceCase cases[] = {
        {"steady", Blocks(1, 20, 100ms), 120, 10000ms},
        // The second block waited out its 3 s limit and was written again; the rest are
        // quick: the time left is theirs, not 100 blocks of the slow one's.
        {"one block retried early",
         Then(Then(Blocks(1, 1, 0ms), Blocks(2, 2, 3000ms)), Blocks(3, 10, 20ms)), 120, 2200ms},
        // The controller has become slow: the recent blocks tell.
        {"slower since", Then(Blocks(1, 10, 10ms), Blocks(11, 25, 200ms)), 125, 20000ms},
        // The extended groups move the bar a group at a time: 30 blocks in 300 ms.
        {"a group at a time", Then(Blocks(1, 10, 10ms), {{300ms, 40}, {300ms, 70}}), 100, 300ms},
        {"one block written", Blocks(1, 1, 10ms), 100, std::nullopt},
        {"all written", Blocks(1, 50, 10ms), 50, std::nullopt},
        // A bar that does not move on tells nothing new.
        {"a repeated position", Then(Blocks(1, 5, 10ms), {{5000ms, 5}, {10ms, 6}}), 16, 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadPace pace;
        pace.Reset();
        auto when = Clock::time_point(1h);
        for (const auto& move : c.moves) {
            when += move.after;
            pace.Note(when, move.done);
        }
        const auto left = pace.Left(c.total);
        ASSERT_EQ(left.has_value(), c.left.has_value());
        if (c.left) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*left), *c.left);
        }
    }
}

}  // namespace
}  // namespace qtc::app
