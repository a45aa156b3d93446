// Which controller start-up, the page and the listing take when places are shared or a
// path passes to another device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/controller_list.h"
#include "app/loop_desktop.h"
#include "app/page_fixture.h"
#include "app/update_app.h"

namespace qtc::test {
namespace {

using app::StartUpStop;

// Boxes recorded and dismissed at once.
class BoxDesktop : public app::LoopDesktop {
  public:
    using LoopDesktop::LoopDesktop;
    int MessageBox(std::string_view text, std::string_view, std::uint32_t) override {
        boxes.emplace_back(text);
        return app::kIdOk;
    }
    std::uint32_t ButtonFaceColor() const override { return 0; }
    void AnotherCopyRunning(std::string_view) override {}
    std::vector<std::string> boxes;

  protected:
    std::unique_ptr<app::LoopWindow> MakeWindow(app::MessageLoop& loop) override {
        return std::make_unique<RecordingWindow>(loop);
    }
};

class SharedPlaceTest : public PageTest {
  protected:
    SharedPlaceTest() : desktop_(loop_) {}
    BoxDesktop desktop_;
};

// Two devices in one place: start-up names the place and both paths in its box, ends,
// and neither device is asked anything; so does a start-up that was told the place.
TEST_F(SharedPlaceTest, StartUpRefusesTwoDevicesInOnePlaceAndAsksNeither) {
    auto& a = AddController("place=bt-0,sharedplace");
    auto& b = AddController("place=bt-0,sharedplace,version=1.050");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "not named");
        desktop_.boxes.clear();
        app::CUpdateApp app(desktop_);
        if (named) app.chosen_place = "bt-0";
        EXPECT_EQ(app.StartUpChecks(), 0);
        EXPECT_EQ(app.Stop(), StartUpStop::kSharedPlace);
        EXPECT_TRUE(app.Found().empty());
        ASSERT_EQ(desktop_.boxes.size(), 1u);
        EXPECT_EQ(desktop_.boxes[0], std::string(app::kSharedPlaceHead) +
                                         "  bt-0: /dev/hidraw0#0003:F1E3:1501#col02, "
                                         "/dev/hidraw1#0003:F1E3:1501#col02\n" +
                                         std::string(app::kSharedPlaceTail));
    }
    EXPECT_EQ(a.State().commands, 0u);
    EXPECT_EQ(b.State().commands, 0u);
}

// The page holding a place takes nothing there once a second device gives it too: the
// wrong one would be erased.
TEST_F(SharedPlaceTest, ThePageTakesNothingFromAPlaceOfTwoDevices) {
    auto& a = AddController("place=bt-0,sharedplace");
    auto& b = AddController("place=bt-0,sharedplace");
    page().SetControllerPlace("bt-0");
    EXPECT_EQ(page().AttachController(), 0);
    EXPECT_EQ(page().DeviceHandle, 0);
    page().SetControllerPlace("");
    EXPECT_EQ(a.State().commands, 0u);
    EXPECT_EQ(b.State().commands, 0u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

// The listing asks each controller and closes it again.
TEST_F(SharedPlaceTest, TheListingLeavesNoControllerOpen) {
    auto& a = AddController("place=1-1");
    auto& b = AddController("place=1-2,mode=loader");
    std::vector<transport::SharedPlace> shared;
    const auto reports = app::ReportControllers(&shared);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].opened);
    EXPECT_TRUE(reports[1].opened);
    EXPECT_TRUE(shared.empty());
    EXPECT_EQ(transport::Registry().Size(), 0u);
    EXPECT_GT(a.State().commands, 0u);
    EXPECT_GT(b.State().commands, 0u);
}

// The emulated bus, but at the open of one path that follows discovery's own, `racer`
// runs first: the path passes to another device between discovery and the open.
class RacingHid : public platform::HidSystem {
  public:
    RacingHid(platform::HidSystem& inner, std::string path, std::function<void()> racer)
        : inner_(inner), path_(std::move(path)), racer_(std::move(racer)) {}
    std::optional<std::vector<std::string>> ListInterfaces() override {
        return inner_.ListInterfaces();
    }
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override {
        return inner_.OpenQuery(path);
    }
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override {
        if (path == path_ && ++opens_ == 2 && racer_) racer_();
        return inner_.Open(path, why);
    }
    std::string PlaceOf(const std::string& path) override { return inner_.PlaceOf(path); }
    std::string DeviceKeyOf(const std::string& path) override { return inner_.DeviceKeyOf(path); }
    platform::NoticeRegistration RegisterHandleNotice(platform::PlatformHandle handle,
                                                      platform::NoticeSink sink) override {
        return inner_.RegisterHandleNotice(handle, std::move(sink));
    }
    platform::NoticeRegistration RegisterInterfaceNotice(platform::NoticeSink sink) override {
        return inner_.RegisterInterfaceNotice(std::move(sink));
    }
    bool UnregisterNotice(platform::NoticeRegistration registration) override {
        return inner_.UnregisterNotice(registration);
    }

  private:
    platform::HidSystem& inner_;
    std::string path_;
    std::function<void()> racer_;
    int opens_ = 0;
};

// The controller in 1-1 is pulled just before the page opens its path, and the one in
// 1-2, pulled and put back, takes its hidraw number and so the very same path: the page
// must see that what it opened is elsewhere and let it go unasked.
TEST_F(SharedPlaceTest, AnOpenThatFindsAnotherControllerOnThePathLetsItGo) {
    auto& a = AddController("place=1-1");
    auto& b = AddController("place=1-2");
    const std::string path = "/dev/hidraw0#0003:F1E3:1501#col02";
    ASSERT_EQ(hid_.PathOf(0, sim::Collection::kVendor), path);
    RacingHid racing(hid_, path, [&] {
        a.Unplug();
        b.Unplug();
        b.Replug();
    });
    auto installed = platform::Current();
    installed.hid = &racing;
    platform::ScopedServices scope(installed);
    ASSERT_EQ(hid_.PathOf(1, sim::Collection::kVendor), "/dev/hidraw1#0003:F1E3:1501#col02");

    page().SetControllerPlace("1-1");
    EXPECT_EQ(page().AttachController(), 0);
    ASSERT_EQ(hid_.PathOf(1, sim::Collection::kVendor), path);
    EXPECT_EQ(page().DeviceHandle, 0);
    EXPECT_EQ(b.State().commands, 0u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

}  // namespace
}  // namespace qtc::test
