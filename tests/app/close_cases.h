// The window closed while a handler runs, the same for every window front end: when the close
// comes, and what the end shows. Each front end's test runs the table on its own window.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/page_fixture.h"
#include "firmware/stage_host.h"

namespace qtc::test {

// The window's title call, given to `when` as its bar.
inline constexpr int kTitleCall = -2;

// What a closing window saw.
struct CloseSeen {
    bool asked = false;
    std::uint64_t commands = 0;  // the controller's when the close was asked for
    std::string title_after;     // the title once it acknowledged the close (UTF-8)
    int acknowledged_at = -1;    // the download bar's position then
    std::vector<std::string> statuses;
};

struct CloseCase {
    const char* name;
    const char* scenario;
    // When the close is asked for: in the handler of a bar's or the title's change.
    bool (*when)(const app::CUpdatePage& page, int bar, int position);
    // During the download: said in the title while blocks still go out, and no reset step
    // after it. Otherwise after the attach that queued the download: no command after it.
    bool during_download;
};

inline void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

inline const CloseCase kCloseCases[] = {
    {"AfterTheAttachWithTheDownloadQueued", "newversion=1.300,slowreply=44@3,slowby=2500ms",
     [](const app::CUpdatePage& p, int bar, int) {
         return bar == kTitleCall && p.EraseDone && p.DeviceHandle != 0 &&
                p.Watch().Current() == app::StepWatch::Step::kAttach;
     },
     false},
    {"DuringTheDownload", "mode=loader,newversion=1.300",
     [](const app::CUpdatePage&, int bar, int position) {
         return bar == firmware::kDownloadBar && position == 100;
     },
     true},
};

inline const CloseCase& CloseDuringTheDownload() {
    return kCloseCases[1];
}

inline std::string CloseCaseName(const ::testing::TestParamInfo<CloseCase>& info) {
    return info.param.name;
}

// The end every window shows for `c`: the step in course ran to its end, nothing after it,
// and no channel left open.
inline void ExpectClosedAfterTheStep(const CloseCase& c, const sim::Controller& controller,
                                     const CloseSeen& seen) {
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
    if (!c.during_download) {
        EXPECT_EQ(controller.State().commands, seen.commands);
        return;
    }
    EXPECT_EQ(seen.title_after.rfind("QTC3300 FWUpdate v1.0.3.1 for Kestrin - Closing when the "
                                     "current step ends (the download, about ",
                                     0),
              0u)
        << seen.title_after;
    // Said while the blocks still went out.
    EXPECT_GT(seen.acknowledged_at, 100) << ::testing::PrintToString(seen.statuses);
    EXPECT_LT(seen.acknowledged_at, 1500);
    EXPECT_EQ(std::find(seen.statuses.begin(), seen.statuses.end(), "Reset Controller Done!"),
              seen.statuses.end());
}

}  // namespace qtc::test
