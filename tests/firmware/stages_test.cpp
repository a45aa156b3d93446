// The loader test and the erase and download stages, on an emulated controller whose
// every received report is recorded, with a host that records what the page would show.
#include "firmware/stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/builtin_image.h"
#include "image_writer.h"
#include "platform/services.h"
#include "program_resources.h"
#include "sim/sim_fixture.h"
#include "transport/device_api.h"

namespace qtc::test {
namespace {

using firmware::Block;
using firmware::FirmwareImage;
using firmware::kDownloadBar;
using firmware::kEraseBar;

// ---------------------------------------------------------------------------------------
// What the controller receives: every report written successfully to any device file.

class WireTap : public platform::HidSystem {
  public:
    // Keeps a reference, so the wrapped system must outlive the tap.
    explicit WireTap(platform::HidSystem& inner) : inner_(inner) {}

    // Returns a copy made under the lock, so a test can walk the list while another thread is
    // still writing reports.
    std::vector<Bytes> Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Reports received with this command byte and byte 3.
    std::vector<Bytes> Received(std::uint8_t command, std::uint8_t sub) const {
        std::vector<Bytes> out;
        for (auto& r : Received()) {
            // The size test comes first because bytes 2 and 3 are read next; shorter reports are
            // left out of the filtered list but stay in the full one.
            if (r.size() > 3 && r[2] == command && r[3] == sub) out.push_back(r);
        }
        return out;
    }

    std::optional<std::vector<std::string>> ListInterfaces() override {
        return inner_.ListInterfaces();
    }
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override {
        return inner_.OpenQuery(path);
    }
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override {
        auto file = inner_.Open(path, why);
        if (!file) return nullptr;
        // The wrapper refers back to this tap for its list and lock, so the tap must outlive every
        // file it opens.
        return std::make_unique<File>(std::move(file), *this);
    }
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
    class File : public platform::HidFile {
      public:
        File(std::unique_ptr<platform::HidFile> inner, WireTap& tap)
            : inner_(std::move(inner)), tap_(tap) {}
        platform::PlatformHandle Handle() const override { return inner_->Handle(); }
        std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                          platform::Millis limit) override {
            // The write goes through before the lock is taken, so a slow write does not hold up
            // Received. A result of 0 counts as not received and leaves no entry; otherwise the
            // report is in the list before the caller gets control back, which lets a hook that
            // runs before the next device call see it.
            const auto n = inner_->Write(report, completion, limit);
            if (n != 0) {
                std::lock_guard lock(tap_.mutex_);
                tap_.received_.emplace_back(report.begin(), report.end());
            }
            return n;
        }
        platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                                  const platform::Event& stop, platform::Millis limit) override {
            return inner_->Read(buffer, completion, stop, limit);
        }

      private:
        std::unique_ptr<platform::HidFile> inner_;
        WireTap& tap_;
    };

    platform::HidSystem& inner_;
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
};

// ---------------------------------------------------------------------------------------
// A page that records what it shows at every refresh and repaint.

struct Bar {
    // These defaults apply to a bar the stage has not fully set up: bars[...] creates the entry on
    // first use. That is why the download bar is expected with step 10.
    int low = 0, high = 100, pos = 0, step = 10;
    bool operator==(const Bar&) const = default;
};

// A full copy of the page state at one refresh or repaint, so later changes to the host do not
// alter earlier shots.
struct Shot {
    enum Kind { kRefresh, kRepaint } kind;
    std::map<int, Bar> bars;
    std::string erase_text, download_text, status;
    int cursor = 0;
};

struct Box {
    std::string text, caption;
    std::uint32_t flags;
};

// The setters only change the current state; nothing enters shots until Refresh or RepaintNow
// takes a snapshot. A test can thus tell what was shown from what was merely set. The tests with
// several cases assign a new RecordingHost for each one, which also drops the on_handle hook and
// the held handle.
class RecordingHost : public firmware::StageHost {
  public:
    transport::DeviceHandle handle = 0;
    transport::DeviceRecord record{};
    // Not owned. It must be set before a stage calls Image, which dereferences it, and the image
    // must live until the stage returns.
    const FirmwareImage* image = nullptr;
    // Runs whenever the stage asks for the handle, that is, right before each device call.
    std::function<void()> on_handle;

    std::map<int, Bar> bars;
    // Each entry copies the whole bar just after its range was set, so position and step are the
    // values of that moment.
    std::vector<std::pair<int, Bar>> range_calls;  // (bar, range set)
    std::string erase_text, download_text, status;
    std::vector<Shot> shots;
    std::vector<std::string> log;
    std::vector<Box> boxes;
    int cursor = 0;
    // The deepest nesting reached; 1 means the wait cursor was never begun twice without an end
    // between.
    int cursor_max = 0;
    std::vector<int> cursor_at_device_calls;
    int releases = 0;
    std::optional<int> wait_seconds;
    std::vector<std::pair<unsigned, std::uint32_t>> timers;

    transport::DeviceHandle HeldHandle() const override {
        // The interface makes this method const, yet the call itself has to be recorded. The hook
        // runs before the handle is read, so it can close the device, or change the value, just
        // ahead of the command that is about to use it.
        auto* self = const_cast<RecordingHost*>(this);
        self->cursor_at_device_calls.push_back(cursor);
        if (on_handle) on_handle();
        return handle;
    }
    const transport::DeviceRecord& HeldRecord() const override { return record; }
    const FirmwareImage& Image() const override { return *image; }

    void SetBarRange(int bar, std::uint16_t low, std::uint16_t high) override {
        bars[bar].low = low;
        bars[bar].high = high;
        range_calls.push_back({bar, bars[bar]});
    }
    void SetBarPos(int bar, int position) override { bars[bar].pos = position; }
    void SetBarStep(int bar, int step) override { bars[bar].step = step; }
    void SetErasePercentText(std::string text) override { erase_text = std::move(text); }
    void SetDownloadPercentText(std::string text) override { download_text = std::move(text); }
    void SetStatusLine(std::string text) override { status = std::move(text); }
    void AppendErrorLog(std::string_view entry) override { log.emplace_back(entry); }

    void Refresh() override { Snap(Shot::kRefresh); }
    void RepaintNow() override { Snap(Shot::kRepaint); }
    void BeginWaitCursor() override { cursor_max = std::max(cursor_max, ++cursor); }
    void EndWaitCursor() override { --cursor; }
    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override {
        boxes.push_back({std::string(text), std::string(caption), flags});
        return 1;
    }
    void ReleaseController() override {
        // Closes the device first, then clears the handle and the record, and refreshes last. The
        // snapshot therefore shows the page after the release, and a successful download has one
        // refresh more than its progress steps.
        ++releases;
        if (handle) transport::CloseHIDDevice(handle);
        handle = 0;
        record = {};
        Refresh();
    }
    void SetWaitSeconds(int seconds) override { wait_seconds = seconds; }
    void SetTimer(unsigned timer, std::uint32_t period_ms) override {
        timers.push_back({timer, period_ms});
    }

    std::vector<Shot> Refreshes() const {
        std::vector<Shot> out;
        for (const auto& s : shots) {
            if (s.kind == Shot::kRefresh) out.push_back(s);
        }
        return out;
    }
    // There are only two kinds of shot, so whatever is not a refresh is a repaint.
    std::size_t Repaints() const { return shots.size() - Refreshes().size(); }

  private:
    void Snap(Shot::Kind kind) {
        shots.push_back({kind, bars, erase_text, download_text, status, cursor});
    }
};

// ---------------------------------------------------------------------------------------
// Images built in memory.

template <typename Container>
void Put16(Container& bytes, std::size_t at, std::uint16_t value) {
    // Low byte first: 0x1234 is stored as 34 12.
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

Block MakeBlock(std::uint8_t page, std::uint8_t number, std::uint32_t seed) {
    std::array<std::uint8_t, firmware::kBlockDataSize> data{};
    for (std::size_t j = 0; j < data.size(); ++j) {
        data[j] = static_cast<std::uint8_t>(static_cast<std::size_t>(seed) * 31 + j * 17 + 3);
    }
    return fwgen::MakeBlock(page, number, data);
}

// Changes a data byte so that the block's computed sum becomes `sum`; the stored one follows.
void SetSum(Block& block, std::uint8_t sum) {
    // Shifts one data byte by the difference between the wanted and the current sum, modulo 256.
    // With a current sum of 0x30 and 0x0A wanted, the byte grows by 0xDA, which is -0x26. The
    // computed sum must be read before byte 34 is set, and a check word made earlier over this
    // data has to be made again.
    block.bytes[2] = static_cast<std::uint8_t>(block.bytes[2] + sum - block.ComputedSum());
    block.bytes[34] = sum;
}

// The flag is copied into the group as it is and does not depend on the sums, so a group can be
// marked invalid while its blocks are intact.
struct GroupShape {
    std::size_t blocks;
    bool valid;
};

// `main` blocks, 16 a page from page 20; groups on pages 120 on. The check word is the
// emulated controller's rule over the main blocks' data.
std::unique_ptr<FirmwareImage> MemoryImage(std::int16_t header_length, std::size_t main,
                                           const std::vector<GroupShape>& groups = {}) {
    // Fills the parsed form directly, without writing or parsing bytes, which allows shapes such
    // as 2048 main blocks or groups in a format 1 image. Only the header length and the check word
    // are put in the header.
    auto image = std::make_unique<FirmwareImage>();
    Put16(image->header, firmware::header::kHeaderLength,
          static_cast<std::uint16_t>(header_length));
    for (std::size_t i = 0; i < main; ++i) {
        image->main_blocks[i] =
            MakeBlock(static_cast<std::uint8_t>(20 + i / 16), static_cast<std::uint8_t>(i % 16),
                      static_cast<std::uint32_t>(i));
    }
    image->main_block_count = main;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& group = image->groups[g];
        for (std::size_t b = 0; b < groups[g].blocks; ++b) {
            group.blocks[b] =
                MakeBlock(static_cast<std::uint8_t>(120 + g), static_cast<std::uint8_t>(b),
                          static_cast<std::uint32_t>(1000 + 40 * g + b));
        }
        group.block_count = groups[g].blocks;
        group.valid = groups[g].valid;
    }
    image->group_count = groups.size();
    // Comes after the blocks and their count are in place, because the word is made over
    // MainBlocks.
    Put16(image->header, firmware::header::kCheckWord, fwgen::CheckWordFor(image->MainBlocks()));
    return image;
}

// The block as the write command carries it: page, block number, sum, then the data.
bool Carries(const Bytes& report, const Block& block) {
    // Compares with the sum computed from the data, not with the stored one. The report must have
    // at least 7 + 32 = 39 bytes, since no length is checked here.
    return report[4] == block.Page() && report[5] == block.Number() &&
           report[6] == block.ComputedSum() &&
           std::equal(block.Data().begin(), block.Data().end(), report.begin() + 7);
}

// ---------------------------------------------------------------------------------------

class StagesTest : public ::testing::Test {
  protected:
    // The services get the tap rather than the emulated bus, so device traffic passes through the
    // recorder. Each of the three members uses the one before it, which makes their declaration
    // order matter.
    StagesTest() : wire_(sim_), services_(&wire_, 100) {}
    ~StagesTest() override {
        // Runs before the members are destroyed, so the channels go while the tap and the emulated
        // bus still exist.
        transport::Registry().RemoveAllChannels();
        sim_.Clear();
    }

    // Puts a controller on the bus and has the host hold its vendor collection.
    sim::Controller& Attach(const std::string& scenario) {
        auto& controller = sim_.Add(MustParse(scenario));
        // Asks for the controller at index 0, so the bus should be empty before Attach; tests that
        // attach repeatedly clear it first.
        const auto path = sim_.PathOf(0, sim::Collection::kVendor);
        EXPECT_TRUE(path.has_value());
        // Copies at most one byte less than the field holds. The closing zero comes from the
        // record having been zeroed, which is another reason to start each case with a new host.
        std::strncpy(host_.record.DevicePath, path.value_or("").c_str(),
                     sizeof host_.record.DevicePath - 1);
        host_.record.InputReportLength = 64;
        host_.record.OutputReportLength = 64;
        host_.handle = transport::OpenHIDDevice(host_.record);
        EXPECT_NE(host_.handle, 0);
        return controller;
    }

    // Closes the held handle once the controller has received `command` `sub`, as a page
    // whose controller vanished would find it, and keeps handing out the stale value.
    void CloseHandleAfter(std::uint8_t command, std::uint8_t sub) {
        // Reports from earlier cases stay in the tap, so only those after this point may trigger
        // the close.
        const auto from = wire_.Received().size();
        // The hook is called when the stage asks for the handle. After a match on 3A FE, for
        // instance, the close happens as the stage fetches the handle for its next command, the
        // reset. Install it after host_ is renewed, or the assignment discards it.
        host_.on_handle = [this, command, sub, from] {
            // Closes once only; a test with several cases must set closed_ back to false, or the
            // hook does nothing in the next one.
            if (closed_) return;
            const auto received = wire_.Received();
            for (std::size_t i = from; i < received.size(); ++i) {
                if (received[i][2] == command && received[i][3] == sub) {
                    closed_ = true;
                    transport::CloseHIDDevice(host_.handle);
                    return;
                }
            }
        };
    }

    std::vector<Bytes> Blocks() const { return wire_.Received(0x3A, 0x01); }

    // The order of these members counts: the tap is built on sim_ and the services on the tap, and
    // destruction runs the other way round.
    sim::SimHid sim_;
    WireTap wire_;
    TestServices services_;
    RecordingHost host_;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------------------

TEST(IsLoader, FindsALoaderIdAnywhereInThePathCaseBlind) {
    struct Case {
        const char* path;
        bool loader;
    };
    // The near misses matter as much as the hits: 15FE differs in its last digit and 15F is one
    // digit short, so part of an ID is not enough.
    const Case cases[] = {
        {"/dev/hidraw3#0003:F1E3:15FF#col02", true},
        {"/dev/hidraw3#0003:F1E3:62FF#col02", true},
        {"/dev/hidraw3#0003:F1E3:33FF#col02", true},
        {"\\\\?\\hid#vid_f1e3&pid_33ff&col02#7&2a3b&0&0001#{4d1e55b2-f16f}", true},
        // Outside the product ID too: the search is over the whole path.
        {"\\\\?\\hid#vid_f1e3&pid_1501&col02#7&62ff0&0&0001#{4d1e55b2-f16f}", true},
        {"/dev/hidraw3#0003:F1E3:1501#col02", false},
        {"/dev/hidraw3#0003:F1E3:15FE#col02", false},
        {"/dev/hidraw3#0003:F1E3:15F#col02", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(firmware::IsLoader(c.path), c.loader);
    }
}

TEST(PercentText, IsANumberASpaceAndThePercentSign) {
    EXPECT_EQ(firmware::PercentText(0), " 0 %");
    EXPECT_EQ(firmware::PercentText(25), " 25 %");
    EXPECT_EQ(firmware::PercentText(100), " 100 %");
}

// ---------------------------------------------------------------------------------------
// Erase stage.

TEST_F(StagesTest, EraseStageInvalidatesAndResets) {
    auto& controller = Attach("");
    EXPECT_EQ(firmware::RunEraseStage(host_), 1);

    const auto refreshes = host_.Refreshes();
    ASSERT_EQ(refreshes.size(), 2u);
    // Range 0 to 6, position 3, step 1. The erase bar is shared by both stages: this one leaves it
    // at 3 with 25 %, and the download stage carries it through 4, 5 and 6 with 50, 75 and 100 %.
    // The percentage is thus not simply position over range.
    const Bar three_of_six{0, 6, 3, 1};
    EXPECT_EQ(refreshes[0].bars.at(kEraseBar), three_of_six);
    EXPECT_EQ(refreshes[0].erase_text, " 25 %");
    EXPECT_EQ(refreshes[0].status, "Erasing...");
    EXPECT_EQ(refreshes[1].bars.at(kEraseBar), three_of_six);
    EXPECT_EQ(refreshes[1].erase_text, " 25 %");
    EXPECT_EQ(refreshes[1].status, "Eras Finish, Wait for controller reset!");
    EXPECT_EQ(host_.Repaints(), 0u);
    EXPECT_TRUE(host_.log.empty());
    EXPECT_TRUE(host_.boxes.empty());

    // The wait cursor is up for both commands and down again at the end.
    EXPECT_EQ(refreshes[0].cursor, 1);
    EXPECT_EQ(host_.cursor_max, 1);
    EXPECT_EQ(host_.cursor, 0);
    // The host notes the cursor depth each time the handle is fetched, which shows that the cursor
    // was up at the commands themselves and not just at some refresh.
    EXPECT_TRUE(std::all_of(host_.cursor_at_device_calls.begin(),
                            host_.cursor_at_device_calls.end(), [](int c) { return c == 1; }));

    const auto received = wire_.Received();
    // Exactly two reports, in this order: the application is invalidated first and the controller
    // reset second.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0][2], 0x3A);
    EXPECT_EQ(received[0][3], 0xFE);
    EXPECT_EQ(received[1][2], 0x3A);
    EXPECT_EQ(received[1][3], 0xFF);
    // The controller changes mode on its own time after the reset, so the state is polled instead
    // of read once.
    EXPECT_TRUE(Eventually([&] { return controller.State().mode == sim::Mode::kLoader; }));
}

TEST_F(StagesTest, EraseStageFailures) {
    struct Case {
        const char* name;
        const char* scenario;
        bool hold_handle;
        bool close_after_invalidate;
        const char* log;
        // The expected erase bar position: 0 when the invalidate command fails, because the bar
        // has not moved yet, and 3 when that command worked and only the reset failed.
        int bar;
    };
    const Case cases[] = {
        {"invalidate reply lost", "drop=3AFE", true, false, "DevIAPInvalidAppInfo Fail!\r\n", 0},
        {"wrong guard bytes", "guard=01:02:03", true, false, "DevIAPInvalidAppInfo Fail!\r\n", 0},
        {"no handle held", "", false, false, "DevIAPInvalidAppInfo Fail!\r\n", 0},
        {"handle gone before the reset", "", true, true, "DevMCUReset Fail!\r\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no channels, an empty bus, a new host and the hook re-armed. The
        // tap is the exception: it keeps its list, so its length is noted and used as the start of
        // this case's reports.
        transport::Registry().RemoveAllChannels();
        sim_.Clear();
        host_ = RecordingHost{};
        closed_ = false;
        const auto before = wire_.Received().size();

        Attach(c.scenario);
        if (!c.hold_handle) {
            // The handle is closed and then zeroed, so the stage finds no handle at all. This
            // differs from CloseHandleAfter, which leaves the old value in place.
            transport::CloseHIDDevice(host_.handle);
            host_.handle = 0;
        }
        if (c.close_after_invalidate) CloseHandleAfter(0x3A, 0xFE);

        EXPECT_EQ(firmware::RunEraseStage(host_), 0);
        EXPECT_EQ(host_.log, std::vector<std::string>{c.log});
        EXPECT_EQ(host_.bars.at(kEraseBar).pos, c.bar);
        EXPECT_TRUE(host_.boxes.empty());
        EXPECT_EQ(host_.cursor, 0);
        EXPECT_EQ(host_.cursor_max, 1);
        const auto received = wire_.Received();
        for (std::size_t i = before; i < received.size(); ++i) {
            // No failure may let the reset through. In the last case the stage does attempt it,
            // but on a closed handle, so the controller gets nothing.
            EXPECT_FALSE(received[i][2] == 0x3A && received[i][3] == 0xFF) << "reset sent";
        }
    }
}

// ---------------------------------------------------------------------------------------
// Download stage.

TEST_F(StagesTest, DownloadsTheBuiltInImage) {
    auto image = std::make_unique<FirmwareImage>();
    {
        // Copies the current services and adds the program resources, from which the built-in
        // image is parsed. The scope ends with this block, so the stage itself runs on the
        // fixture's services again.
        auto with = platform::Current();
        with.resources = &resources::ProgramResources();
        platform::ScopedServices scope(with);
        ASSERT_TRUE(firmware::ParseBuiltInFirmwareImage(*image));
    }
    host_.image = image.get();
    auto& controller = Attach("mode=loader");
    // Kept because the release sets the host's handle to 0, and the old value is needed later to
    // show that its channel is gone.
    const auto held = host_.handle;

    ASSERT_EQ(firmware::RunDownloadStage(host_), 1);
    EXPECT_TRUE(host_.log.empty());
    EXPECT_TRUE(host_.boxes.empty());

    // Every main block in order, then the blocks of the valid groups 1 to 4.
    const auto blocks = Blocks();
    ASSERT_EQ(image->main_block_count, 1560u);
    std::vector<const Block*> expected;
    for (const auto& block : image->MainBlocks()) expected.push_back(&block);
    // Groups 0 and 5 are marked invalid in the built-in image and must be skipped. The other four
    // hold 16 + 16 + 5 + 32 = 69 blocks.
    for (std::size_t g : {1, 2, 3, 4}) {
        for (const auto& block : image->groups[g].Blocks()) expected.push_back(&block);
    }
    ASSERT_EQ(expected.size(), 1560u + 69u);
    ASSERT_EQ(blocks.size(), expected.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // ASSERT stops at the first mismatch; one missing block would otherwise report a failure
        // for each block after it.
        ASSERT_TRUE(Carries(blocks[i], *expected[i])) << "block " << i;
        ASSERT_EQ(blocks[i][1], 5 + 32) << "block " << i;  // the data length as stored
    }

    const auto received = wire_.Received();
    ASSERT_GE(received.size(), 2u);
    // The check is the last report but one, just before the reset. It carries the total length of
    // the main blocks only, 1560 x 32 = 49920 or 0xC300, low byte first as 00 C3, and then the
    // image's check word in the same order.
    const auto& check = received[received.size() - 2];
    const std::uint16_t word = image->CheckWord();
    EXPECT_EQ(Bytes(check.begin() + 2, check.begin() + 8),
              (Bytes{0x3A, 0x05, 49920 & 0xFF, 49920 >> 8, static_cast<std::uint8_t>(word),
                     static_cast<std::uint8_t>(word >> 8)}));
    EXPECT_EQ(received.back()[2], 0x3A);
    EXPECT_EQ(received.back()[3], 0xFF);

    // Released, forgotten, and the download wait started.
    EXPECT_EQ(host_.releases, 1);
    EXPECT_EQ(host_.handle, 0);
    EXPECT_EQ(transport::Registry().FindChannel(held), nullptr);
    EXPECT_EQ(host_.record.DevicePath[0], '\0');
    EXPECT_EQ(host_.record.InputReportLength, 0);
    // The wait counter is set to 0 rather than left unset, and timer 2 is started once with a
    // period of 1000 ms.
    EXPECT_EQ(host_.wait_seconds, 0);
    EXPECT_EQ(host_.timers, (std::vector<std::pair<unsigned, std::uint32_t>>{{2, 1000}}));

    // Erase bar to 6 in three refreshed steps, one refresh per main block, one per valid
    // group, one for the release; a repaint before each main block and each valid group.
    const auto refreshes = host_.Refreshes();
    ASSERT_EQ(refreshes.size(), 3u + 1560u + 4u + 1u);
    EXPECT_EQ(host_.Repaints(), 1560u + 4u);
    const char* erase_texts[] = {" 50 %", " 75 %", " 100 %"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(refreshes[k].bars.at(kEraseBar).pos, 4 + k);
        EXPECT_EQ(refreshes[k].erase_text, erase_texts[k]);
    }
    struct After {
        std::size_t block;
        const char* text;
    };
    // The text is blocks done x 100 / 1560, rounded down: 17 blocks give 1.09 and show 1 %, 780
    // give exactly 50 %, and 1559 give 99.9 and show 99 %. Only the last block brings 100 %.
    for (const auto& a : {After{0, " 0 %"}, After{16, " 1 %"}, After{779, " 50 %"},
                          After{1558, " 99 %"}, After{1559, " 100 %"}}) {
        // The first three refreshes belong to the erase bar, so main block n is shown in refresh 3
        // + n.
        const auto& shot = refreshes[3 + a.block];
        EXPECT_EQ(shot.bars.at(kDownloadBar), (Bar{0, 1559, static_cast<int>(a.block) + 1, 10}))
            << a.block;
        EXPECT_EQ(shot.download_text, a.text) << a.block;
    }
    // The groups have their own range, 0 to 5 for six groups, and k + 1 is the index of the group
    // just sent. The text is (index + 1) x 100 / 6 rounded down: group 1 gives 33 % and group 4
    // gives 83 %. The invalid groups at both ends bring no refresh of their own.
    const char* group_texts[] = {" 33 %", " 50 %", " 66 %", " 83 %"};
    for (int k = 0; k < 4; ++k) {
        const auto& shot = refreshes[3 + 1560 + k];
        EXPECT_EQ(shot.bars.at(kDownloadBar), (Bar{0, 5, k + 1, 10})) << k;
        EXPECT_EQ(shot.download_text, group_texts[k]) << k;
    }

    // The controller took the image and comes back with its new application.
    EXPECT_TRUE(Eventually([&] {
        const auto state = controller.State();
        return state.on_bus && state.mode == sim::Mode::kApplication && state.version == "1.213";
    }));
}

// A small format 2 image: 20 main blocks (page 20 block 3 with the sum 0x0A), group 0 of
// 2 blocks, group 1 invalid, group 2 of 3 blocks.
std::unique_ptr<FirmwareImage> SmallImage() {
    auto image =
        MemoryImage(firmware::kFormat2HeaderLength, 20, {{2, true}, {4, false}, {3, true}});
    // A sum below 0x10 makes the error log show its leading zero, as in "CRC: 0A".
    SetSum(image->main_blocks[3], 0x0A);
    // SetSum changed a data byte, so the word MemoryImage stored no longer fits the main blocks
    // and is made again.
    Put16(image->header, firmware::header::kCheckWord, fwgen::CheckWordFor(image->MainBlocks()));
    return image;
}

TEST_F(StagesTest, DownloadFailures) {
    const auto image = SmallImage();
    const Block& group2_first = image->groups[2].blocks[0];
    const std::string extend_text =
        "Downalod Extend Fail: Block: 2, Page: 122, Blk: 0, CRC: " +
        [&] {
            // Two hex digits and the closing zero. The sum is taken from the block instead of
            // written out, so the expected text follows the data pattern.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", group2_first.ComputedSum());
            return std::string(hex);
        }() +
        "\r\n";
    // The last command the controller received in a case. kNone stands for no report at all, as
    // when no handle is held.
    enum Stop { kNone, kAtReady, kAtErase, kAtBlock3, kAtGroup2, kAtCheck };
    struct Case {
        const char* name;
        const char* scenario;
        bool hold_handle;
        bool close_after_check;
        std::string log;
        Stop stop;
        // The bar moves to 4 before the loader is queried, to 5 once the loader is ready and to 6
        // once the erase has worked. The position therefore tells how far the stage came, and
        // block, check and reset failures all leave it at 6.
        int erase_bar;
    };
    // Main blocks 0-19, then group 0's two blocks: the 23rd write is group 2's first.
    const Case cases[] = {
        {"no handle", "mode=loader", false, false, "Device Error!\r\n", kNone, 4},
        {"loader not ready", "mode=loader,drop=3901", true, false, "Query Loader Ready Fail!\r\n",
         kAtReady, 4},
        {"erase fails", "mode=loader,erasefail", true, false, "Erase Firmware Fail!\r\n", kAtErase,
         5},
        {"main block echo wrong", "mode=loader,badecho=@4*4", true, false,
         "Downalod Fail: Page: 20, Block: 3, CRC: 0A\r\n", kAtBlock3, 6},
        {"extended block echo wrong", "mode=loader,badecho=@23*4", true, false, extend_text,
         kAtGroup2, 6},
        {"image check fails", "mode=loader,checkfail", true, false, "Erase Fail!\r\n", kAtCheck, 6},
        {"handle gone before the reset", "mode=loader", true, true, "MCU Reset Fail!\r\n", kAtCheck,
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport::Registry().RemoveAllChannels();
        sim_.Clear();
        host_ = RecordingHost{};
        host_.image = image.get();
        closed_ = false;
        const auto before = wire_.Received().size();

        Attach(c.scenario);
        if (!c.hold_handle) {
            transport::CloseHIDDevice(host_.handle);
            host_.handle = 0;
        }
        // The check itself gets through, and the handle is closed when the stage fetches it for
        // the reset. The last report received is then still the check, just as in the case where
        // the check fails.
        if (c.close_after_check) CloseHandleAfter(0x3A, 0x05);

        EXPECT_EQ(firmware::RunDownloadStage(host_), 0);
        EXPECT_EQ(host_.log, std::vector<std::string>{c.log});
        EXPECT_TRUE(host_.boxes.empty());
        EXPECT_EQ(host_.bars.at(kEraseBar).pos, c.erase_bar);
        // A failed download keeps the controller held and starts no wait; release, wait counter
        // and timer belong to success alone.
        EXPECT_EQ(host_.releases, 0);
        EXPECT_TRUE(host_.timers.empty());
        EXPECT_FALSE(host_.wait_seconds.has_value());

        // The stage stops at the failing command: it is the last the controller took.
        const auto all = wire_.Received();
        const std::vector<Bytes> received(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
        if (c.stop == kNone) {
            EXPECT_TRUE(received.empty());
            // There is no last report to look at in this case.
            continue;
        }
        ASSERT_FALSE(received.empty());
        const auto& last = received.back();
        switch (c.stop) {
            case kAtReady:
                EXPECT_EQ(Bytes(last.begin() + 2, last.begin() + 4), (Bytes{0x39, 0x01}));
                break;
            case kAtErase:
                EXPECT_EQ(Bytes(last.begin() + 2, last.begin() + 4), (Bytes{0x3A, 0x04}));
                break;
            case kAtBlock3:
                // Looks at the last report only, so it holds whether the block was written once or
                // several times.
                EXPECT_TRUE(Carries(last, image->main_blocks[3]));
                break;
            case kAtGroup2:
                EXPECT_TRUE(Carries(last, group2_first));
                break;
            case kAtCheck:
                EXPECT_EQ(Bytes(last.begin() + 2, last.begin() + 4), (Bytes{0x3A, 0x05}));
                break;
            case kNone:
                break;
        }
    }
}

TEST_F(StagesTest, BlockWithAWrongSumIsNeverSent) {
    struct Case {
        const char* name;
        bool in_group;
        const char* box;
        std::size_t sent;  // blocks sent before it
    };
    const Case cases[] = {
        {"main block 10", false, "Verify Block Fail!", 10},
        {"block 1 of group 2", true, "Verify Extend Block Fail!", 20 + 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport::Registry().RemoveAllChannels();
        sim_.Clear();
        host_ = RecordingHost{};
        // Built anew for each case because the next lines damage it.
        const auto image = SmallImage();
        Block& bad = c.in_group ? image->groups[2].blocks[1] : image->main_blocks[10];
        // Flipping one bit moves the byte by 64, so the computed sum no longer equals byte 34.
        // Neither the stored sum nor the check word is brought up to date.
        bad.bytes[20] ^= 0x40;  // the data no longer fits the stored sum
        host_.image = image.get();
        const auto before = Blocks().size();

        Attach("mode=loader");
        EXPECT_EQ(firmware::RunDownloadStage(host_), 0);
        ASSERT_EQ(host_.boxes.size(), 1u);
        EXPECT_EQ(host_.boxes[0].text, c.box);
        EXPECT_EQ(host_.boxes[0].caption, "Error!");
        EXPECT_EQ(host_.boxes[0].flags, firmware::kBoxOk);
        // A bad sum is found before anything is sent and is told in a message box. Failures of a
        // device command go to the error log and open no box.
        EXPECT_TRUE(host_.log.empty());
        const auto blocks = Blocks();
        // For the group case that is 20 main blocks, 2 from group 0, none from the invalid group 1
        // and the first of group 2: 23 in all.
        ASSERT_EQ(blocks.size() - before, c.sent);
        EXPECT_FALSE(Carries(blocks.back(), bad));
        EXPECT_EQ(wire_.Received().back()[2], 0x3A);
        EXPECT_EQ(wire_.Received().back()[3], 0x01);  // nothing after the last good block
    }
}

// Any header length but 162 is format 1: the groups are not sent even when present.
TEST_F(StagesTest, Format1ImageGoesStraightToTheCheck) {
    for (const std::int16_t header_length : {std::int16_t{80}, std::int16_t{100}}) {
        SCOPED_TRACE(header_length);
        transport::Registry().RemoveAllChannels();
        sim_.Clear();
        host_ = RecordingHost{};
        const auto image = MemoryImage(header_length, 20, {{2, true}, {3, true}});
        host_.image = image.get();
        const auto before = wire_.Received().size();

        Attach("mode=loader");
        EXPECT_EQ(firmware::RunDownloadStage(host_), 1);
        const auto all = wire_.Received();
        const std::vector<Bytes> received(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
        // Ready, erase, 20 blocks, check, reset.
        ASSERT_EQ(received.size(), 2u + 20u + 2u);
        EXPECT_TRUE(Carries(received[21], image->main_blocks[19]));
        EXPECT_EQ(received[22][3], 0x05);
        EXPECT_EQ(Bytes(received[22].begin() + 4, received[22].begin() + 6),
                  (Bytes{(20 * 32) & 0xFF, (20 * 32) >> 8}));
        std::vector<Bar> download_ranges;
        for (const auto& [bar, range] : host_.range_calls) {
            if (bar == kDownloadBar) download_ranges.push_back(range);
        }
        ASSERT_EQ(download_ranges.size(), 1u);
        EXPECT_EQ(download_ranges[0].high, 19);
    }
}

TEST_F(StagesTest, OneMainBlock) {
    const auto image = MemoryImage(firmware::kFormat1HeaderLength, 1);
    host_.image = image.get();
    Attach("mode=loader");
    EXPECT_EQ(firmware::RunDownloadStage(host_), 1);
    const auto refreshes = host_.Refreshes();
    ASSERT_EQ(refreshes.size(), 3u + 1u + 1u);
    // The range ends at count - 1, which is 0 for one block, while the position counts blocks done
    // and is 1.
    EXPECT_EQ(refreshes[3].bars.at(kDownloadBar), (Bar{0, 0, 1, 10}));
    EXPECT_EQ(refreshes[3].download_text, " 100 %");
    EXPECT_EQ(wire_.Received(0x3A, 0x05).at(0)[4], 32);
}

// 2048 x 32 = 65536 goes out in 16 bits as 0; the emulated controller then checks no bytes,
// which the image's check word does not fit.
TEST_F(StagesTest, TotalLengthWrapsAt2048Blocks) {
    // The pages run from 20 to 147, which still fits the block's one-byte page number.
    const auto image = MemoryImage(firmware::kFormat1HeaderLength, 2048);
    host_.image = image.get();
    Attach("mode=loader");
    EXPECT_EQ(firmware::RunDownloadStage(host_), 0);
    EXPECT_EQ(host_.log, std::vector<std::string>{"Erase Fail!\r\n"});
    // The wrapped length does not cut the download short: all blocks go out, and only the check
    // that follows fails.
    EXPECT_EQ(Blocks().size(), 2048u);
    const auto checks = wire_.Received(0x3A, 0x05);
    ASSERT_FALSE(checks.empty());
    const std::uint16_t word = image->CheckWord();
    // With a zero word, the four bytes compared below would all be zero and would say nothing
    // about where the word is placed.
    ASSERT_NE(word, 0);
    // The command may have been received more than once, so each copy is compared.
    for (const auto& check : checks) {
        EXPECT_EQ(Bytes(check.begin() + 4, check.begin() + 8),
                  (Bytes{0x00, 0x00, static_cast<std::uint8_t>(word),
                         static_cast<std::uint8_t>(word >> 8)}));
    }
}

// No main blocks and no groups: nothing to divide by, empty ranges, nothing sent but the
// check of zero bytes.
TEST_F(StagesTest, ImageWithoutBlocks) {
    const auto image = MemoryImage(firmware::kFormat2HeaderLength, 0);
    host_.image = image.get();
    Attach("mode=loader");
    EXPECT_EQ(firmware::RunDownloadStage(host_), 1);
    EXPECT_TRUE(Blocks().empty());
    std::vector<Bar> download_ranges;
    for (const auto& [bar, range] : host_.range_calls) {
        if (bar == kDownloadBar) download_ranges.push_back(range);
    }
    // One range for the main blocks and one for the groups. Both must end at 0: count - 1 for an
    // empty list would become 65535 in the 16 bits SetBarRange takes.
    ASSERT_EQ(download_ranges.size(), 2u);
    EXPECT_EQ(download_ranges[0].high, 0);
    EXPECT_EQ(download_ranges[1].high, 0);
    const auto checks = wire_.Received(0x3A, 0x05);
    // The check is still sent, with length 0. It passes because the image's word was made over the
    // same empty list of blocks, so the stage returns 1.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0][4], 0);
    EXPECT_EQ(checks[0][5], 0);
}

}  // namespace
}  // namespace qtc::test
