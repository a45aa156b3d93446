#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/page_fixture.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;

// Two emulated controllers: the page updates B while A, a bystander, stays attached.
class SeveralTest : public PageTest {
  protected:
    SeveralTest() {
        folder_ = fs::temp_directory_path() /
                  ("qtc-several-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_);
        system_.program_path = (folder_ / "qtc3300-fwupdate").string();
    }
    ~SeveralTest() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    bool Succeeded() const {
        const auto course = StatusCourse();
        return std::find(course.begin(), course.end(), "Firmware Update Success!") != course.end();
    }
    fs::path folder_;
};

// A is plugged in while the page updates B: during each of B's restarts A is the only
// controller attached.
TEST_F(SeveralTest, ABystanderInItsApplicationIsNeverSentACommandWhileTheOtherRestarts) {
    auto& b = AddController("version=1.100,restart=20s,place=1-2");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return page().EraseDone == 1; }));
    auto& a = AddController("version=1.100,place=1-1");
    ASSERT_TRUE(RunToQuit());
    EXPECT_EQ(loop_.ExitCode(), 0);
    EXPECT_EQ(page().ControllerPlace(), "1-2");
    EXPECT_EQ(page().FirmwareVersion, "1.213");
    EXPECT_EQ(b.State().version, "1.213");
    EXPECT_EQ(b.State().restarts, 2u);
    const auto bystander = a.State();
    EXPECT_EQ(bystander.commands, 0u);
    EXPECT_EQ(bystander.setting, (std::array<std::uint8_t, 2>{0x81, 0x02}));
    EXPECT_EQ(bystander.version, "1.100");
}

// A sits in its boot loader, which the page would otherwise take for B's; B, the chosen
// one, never comes back after the erase's restart.
TEST_F(SeveralTest, ABystanderInItsBootLoaderIsNotFlashedAndNoSuccessComesWhileTheOtherIsAway) {
    auto& a = AddController("mode=loader,place=1-1");
    auto& b = AddController("version=1.100,noreturn=@1,place=1-2");
    page().SetControllerPlace("1-2");
    StartPage();
    ASSERT_TRUE(
        RunUntil([&] { return page().StatusLine == "Firmware update FAIL! Please try again!"; }));
    EXPECT_FALSE(Succeeded());
    EXPECT_FALSE(loop_.QuitPending());
    EXPECT_FALSE(b.State().on_bus);
    const auto bystander = a.State();
    EXPECT_EQ(bystander.commands, 0u);
    EXPECT_EQ(bystander.blocks_written, 0u);
    EXPECT_EQ(bystander.mode, sim::Mode::kLoader);
}

// With two attached and none chosen, the page takes neither; once one has gone, it takes
// the other.
TEST_F(SeveralTest, BeforeItHoldsOneThePageWaitsUntilOnlyOneIsAttached) {
    auto& a = AddController("version=1.100,place=1-1");
    auto& b = AddController("version=1.100,place=1-2");
    StartPage();
    RunUntil([] { return false; }, std::chrono::milliseconds(100));  // about ten polls
    EXPECT_EQ(page().DeviceHandle, 0);
    EXPECT_EQ(page().ControllerPlace(), std::nullopt);
    EXPECT_EQ(a.State().commands, 0u);
    EXPECT_EQ(b.State().commands, 0u);
    a.Unplug();
    ASSERT_TRUE(RunUntil([&] { return page().DeviceHandle != 0; }));
    EXPECT_EQ(page().ControllerPlace(), "1-2");
    EXPECT_GT(b.State().commands, 0u);
    EXPECT_EQ(a.State().commands, 0u);
}

}  // namespace
}  // namespace qtc::test
