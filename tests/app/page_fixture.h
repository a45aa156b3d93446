/*
 * Runs one update page on a real message loop against emulated controllers and keeps what happened
 * for the test to check. The constructor installs the services before it builds the window and the
 * page, then puts a recorder between the loop and the page, so that each event is noted and still
 * handled. A test adds its controllers, calls StartPage, then RunUntil or RunToQuit; these turn
 * the loop and gather the status texts that StatusCourse and WaitCounts later sort out.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/message_loop.h"
#include "app/recording_window.h"
#include "app/update_page.h"
#include "platform/services.h"
#include "platform/system.h"
#include "program_resources.h"
#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "support/test_services.h"
#include "transport/registry.h"

namespace qtc::test {

// The answers are public fields, so a test can change them before the page asks. The Windows
// version and the program path are unknown until set.
class TestSystemInfo : public platform::SystemInfo {
  public:
    std::optional<platform::OsVersion> WindowsVersion() const override { return version; }
    std::optional<std::string> ProgramPath() const override { return program_path; }
    std::optional<std::string> HostName() const override { return host_name; }
    std::optional<platform::OsVersion> version;
    std::optional<std::string> program_path;
    std::optional<std::string> host_name = "kiosk-17";
};

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default scenario.
inline sim::Scenario Scenario(const std::string& text) {
    auto parsed = sim::ParseScenario(text);
    EXPECT_TRUE(parsed.scenario) << parsed.error;
    return parsed.scenario.value_or(sim::Scenario{});
}

// Stands between the loop and the page: hands everything on and keeps the course of the
// update (messages, notices, timer ticks of the waits, status texts as they show).
class CourseRecorder : public app::PageHandlers {
  public:
    explicit CourseRecorder(app::CUpdatePage& page) : page_(page) {}
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        // Noted before the page handles it, so whatever the handling itself brings about comes
        // later in the list.
        events.push_back(message == app::UM_UPDATE_STEP      ? "step"
                         : message == app::UM_UPDATE_FAILED  ? "failed"
                         : message == app::UM_DEVICE_REMOVED ? "removed"
                                                             : "other");
        return page_.OnPageMessage(message);
    }
    void OnTimer(unsigned timer) override {
        // Presence ticks are left out of the record, yet the page still gets them.
        if (timer != app::kPresenceTimer) events.push_back("tick " + std::to_string(timer));
        page_.OnTimer(timer);
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        // Only the completed removal of an open handle counts as a notice; other device changes,
        // and those without data, are passed on unrecorded.
        if (event == platform::kDeviceRemoveComplete && data &&
            data->device_type == platform::kDeviceTypeHandle) {
            events.push_back("notice");
        }
        return page_.OnDeviceChange(event, data);
    }
    // Counts whole names only: "tick 3" finds that timer's ticks, "tick" alone finds none.
    std::size_t Count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }
    std::vector<std::string> events;

  private:
    app::CUpdatePage& page_;
};

// An update page in a recording window on the portable loop, with emulated controllers,
// the built-in image and the clock scaled down 100 times (a 60 s wait takes 0.6 s).
class PageTest : public ::testing::Test {
  protected:
    explicit PageTest(std::uint32_t divisor = 100) : services_(&hid_, divisor) {
        auto installed = platform::Current();
        installed.resources = &resources::ProgramResources();
        installed.system = &system_;
        scope_.emplace(installed);
        window_ = std::make_unique<RecordingWindow>(loop_);
        page_ = std::make_unique<app::CUpdatePage>();
        page_->AttachWindow(window_.get());
        course_ = std::make_unique<CourseRecorder>(*page_);
        loop_.SetHandlers(course_.get());
    }
    ~PageTest() override {
        // The page goes first, while its window and services still exist. From then on the
        // recorder's reference dangles, so the loop must drop the recorder before anything else is
        // dispatched.
        page_.reset();
        loop_.SetHandlers(nullptr);
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }

    sim::Controller& AddController(const std::string& scenario = "") {
        return hid_.Add(Scenario(scenario));
    }

    // Runs the page's loop until `done` holds; false when it does not within `limit` of
    // real time.
    template <typename F>
    bool RunUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so one that already holds succeeds without a
        // turn of the loop.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            const std::size_t seen = window_->snapshots.size();
            loop_.RunOne(std::chrono::milliseconds(1));
            // One turn may refresh the window several times; reading each new snapshot keeps texts
            // that were replaced within the turn. The page's own line then adds a text not yet
            // shown by a refresh.
            for (std::size_t i = seen; i < window_->snapshots.size(); ++i) {
                Note(window_->snapshots[i].Text(app::kStatusLabel));
            }
            if (page_) Note(page_->StatusLine);
        }
        return true;
    }
    // Runs until the page has asked the loop to end.
    bool RunToQuit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return RunUntil([&] { return loop_.QuitPending(); }, limit);
    }
    // The status texts as they showed, without the seconds of the waits.
    std::vector<std::string> StatusCourse() const {
        std::vector<std::string> course;
        for (const auto& text : status_course_) {
            if (text.rfind("Wait device response: ", 0) == 0) continue;
            // Dropping the waits can bring equal texts together, so they are merged again: A, wait
            // 1, wait 2, A gives a single A.
            if (course.empty() || course.back() != text) course.push_back(text);
        }
        return course;
    }
    // The seconds that the wait texts counted, in order.
    std::vector<int> WaitCounts() const {
        std::vector<int> counts;
        for (const auto& text : status_course_) {
            int n = 0;
            if (std::sscanf(text.c_str(), "Wait device response: %d secs", &n) == 1)
                counts.push_back(n);
        }
        return counts;
    }
    void StartPage() {
        page_->OnInitDialog();
        // RunUntil looks only at snapshots taken during its own turns, so the first status is
        // noted here.
        Note(page_->StatusLine);
    }
    void Note(const std::string& status) {
        if (status_course_.empty() || status_course_.back() != status)
            status_course_.push_back(status);
    }

    app::CUpdatePage& page() { return *page_; }
    RecordingWindow& window() { return *window_; }

    // Members are destroyed in reverse order: the emulated bus comes first because the services
    // point to it, and the scope follows everything it installs.
    sim::SimHid hid_;
    TestServices services_;
    TestSystemInfo system_;
    std::optional<platform::ScopedServices> scope_;
    app::MessageLoop loop_;
    std::unique_ptr<RecordingWindow> window_;
    std::unique_ptr<app::CUpdatePage> page_;
    std::unique_ptr<CourseRecorder> course_;
    std::vector<std::string> status_course_;
};

}  // namespace qtc::test
