// The lines a stop at once writes for the updates in course: each once, the newest made,
// none for an update whose page took its line back.
#include "app/stop_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/records.h"

namespace qtc::app {
namespace {

namespace fs = std::filesystem;

// Drives StopRecordSlot and WriteStopRecords in one process, against real files in a temporary
// folder. A test begins slots on held append files, publishes history lines into them and then
// calls WriteStopRecords with an end time and a status, as a stop would. WriteStopRecords takes no
// slot, so it reaches the begun ones through state outside the test's objects, and a slot's End
// then tells the page whether its entry is still its own to write. The files are compared byte for
// byte with what HistoryLine gives for the same entry.
constexpr char kEnd[] = "2026-12-18T20:01:02Z";

class StopRecordTest : public ::testing::Test {
  protected:
    StopRecordTest() {
        // The object's address joins the test's name, so two processes running the same test are
        // unlikely to share a folder; what an earlier run left under the name is removed first.
        dir_ = fs::temp_directory_path() /
               ("qtc-stop-record-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~StopRecordTest() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path(const char* name = "history.jsonl") const { return (dir_ / name).string(); }
    std::unique_ptr<platform::HeldAppendFile> Held(const char* name = "history.jsonl") const {
        std::string why;
        auto file = platform::HeldAppendFile::Open(Path(name), &why);
        EXPECT_TRUE(file) << why;
        return file;
    }
    std::string Contents(const char* name = "history.jsonl") const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static HistoryEntry Entry(std::string status) {
        HistoryEntry e;
        e.start = "2026-12-18T20:00:00Z";
        e.path = "/dev/hidraw3";
        e.vendor_id = 0xF1E3;
        e.product_id = 0x1501;
        e.version_before = e.version_after = "1.100";
        e.attempts.push_back({std::move(status), {"Erase \"Firmware\" Fail!"}});
        e.outcome = "stopped";
        e.left = "Stopped during the download: the controller is in its boot loader.";
        return e;
    }
    // The expected bytes: the published entry with the end and exit status that only the stop
    // knows, closed by a newline.
    static std::string Written(HistoryEntry e, int status) {
        e.end = kEnd;
        e.exit_status = status;
        return HistoryLine(e) + "\n";
    }

    fs::path dir_;
};

TEST_F(StopRecordTest, AStopWritesTheNewestLineOfEachUpdateOnceWithItsEndAndStatus) {
    StopRecordSlot first;
    StopRecordSlot second;
    ASSERT_TRUE(first.Begin(Held()));
    ASSERT_TRUE(second.Begin(Held("other.jsonl")));
    first.Publish(HistoryLineAround(Entry("Erasing...")));
    first.Publish(HistoryLineAround(Entry("Downloading...")));
    second.Publish(HistoryLineAround(Entry("Erase Finish!")));

    // Two slots, two lines: the first slot's "Erasing..." was replaced by "Downloading..." and
    // must not be written as well.
    EXPECT_EQ(WriteStopRecords(kEnd, 143), 2);
    const std::string line = Written(Entry("Downloading..."), 143);
    EXPECT_EQ(Contents(), line);
    EXPECT_EQ(Contents("other.jsonl"), Written(Entry("Erase Finish!"), 143));
    // ParseHistoryLine takes a line without its newline, hence the last character is cut off.
    const auto back = ParseHistoryLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->end, kEnd);
    EXPECT_EQ(back->exit_status, 143);

    // Taken: nothing goes out again, and the pages write no entry of their own.
    first.Publish(HistoryLineAround(Entry("Download Finish!")));
    EXPECT_EQ(WriteStopRecords(kEnd, 130), 0);
    // False means the stop has taken the line, so a page that wrote its own entry now would record
    // the update twice.
    EXPECT_FALSE(first.End());
    EXPECT_FALSE(second.End());
    EXPECT_EQ(Contents(), line);
}

TEST_F(StopRecordTest, AnUpdateThatEndedFirstOrHasNoPlaceGivesAStopNothing) {
    StopRecordSlot ended;
    ASSERT_TRUE(ended.Begin(Held()));
    ended.Publish(HistoryLineAround(Entry("Erasing...")));
    EXPECT_TRUE(ended.End());  // the page writes the entry itself
    // Begun but never published: it holds a place, yet has no line for a stop to write.
    StopRecordSlot unpublished;
    ASSERT_TRUE(unpublished.Begin(Held()));
    StopRecordSlot none;  // never begun
    none.Publish(HistoryLineAround(Entry("Erasing...")));
    EXPECT_EQ(WriteStopRecords(kEnd, 130), 0);
    EXPECT_TRUE(unpublished.End());
    EXPECT_TRUE(none.End());
    EXPECT_EQ(Contents(), "");

    // The places are few and come back when an update ends.
    std::vector<std::unique_ptr<StopRecordSlot>> slots;
    // Takes places until Begin refuses one. The bound makes a Begin that never refuses fail the
    // test instead of looping on.
    for (;;) {
        slots.push_back(std::make_unique<StopRecordSlot>());
        if (!slots.back()->Begin(Held())) break;
        ASSERT_LT(slots.size(), 1000u);
    }
    // The last slot is the refused one and holds no place, so it must not be counted.
    slots.pop_back();
    EXPECT_GE(slots.size(), 8u);
    slots.front()->End();
    StopRecordSlot again;
    EXPECT_TRUE(again.Begin(Held()));
}

}  // namespace
}  // namespace qtc::app
