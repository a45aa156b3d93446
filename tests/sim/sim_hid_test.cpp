/*
 * Checks the emulated HID system at two levels. The lower one reads and writes files opened
 * straight from hid_, which shows what is queued for each collection, what a failed write leaves
 * behind and how a departed controller looks to an open file. The upper one opens a CHidTouch on
 * the vendor path and exchanges commands, which brings in the channel's port thread and its
 * waiters. Scenario times and limits run on the scaled clock of SimTest, where 100 ms pass in 1
 * ms. Each test adds its controllers first, since a path exists only while its controller is
 * present.
 */
#include "sim/sim_hid.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/linux/hid_descriptor.h"
#include "protocol/frame.h"
#include "sim_fixture.h"
#include "support/scripted_device.h"
#include "transport/hid_touch.h"

namespace qtc::test {
namespace {

using sim::Collection;
using transport::CHidTouch;
using transport::CTouchHook;
using transport::Report;

// Path of a default controller without the collection: #col01 is the digitizer, #col02 the vendor
// collection. The last part is the product id, so it differs with a scenario's pid and in the boot
// loader.
constexpr const char* kBase = "/dev/hidraw0#0003:F1E3:1501";

class SimHidTest : public SimTest {
  protected:
    // The path is looked up at each call, so after a restart the same index opens the controller
    // under its new node. Null when there is no such path at the moment.
    std::unique_ptr<CHidTouch> OpenVendor(std::size_t index = 0) {
        const auto path = hid_.PathOf(index, Collection::kVendor);
        if (!path) return nullptr;
        return CHidTouch::Open(path->c_str(), 64, 64);
    }
    // Exchange of a command without parameters, awaiting its own code. A reply ends the
    // wait at once, so a limit far above the controller's only bounds a lost one, however
    // slow a loaded machine is.
    int Exchange(CHidTouch& channel, std::uint8_t command, Report& reply,
                 platform::Millis limit = 3000) {
        // The command's code is both sent and awaited. The tests expect 1 for an answered exchange
        // and 0 on a dead channel. The default limit of 3000 is 30 ms of real time.
        const auto report = protocol::BuildCommand(command);
        return channel.ExchangeReport(report, 64, command, &reply, &CHidTouch::CopyReply, limit);
    }
    static constexpr platform::Millis kAnswered = 200000;  // 2 s at the tests' scale
    std::size_t Write(platform::HidFile& file, std::initializer_list<std::uint8_t> bytes) {
        auto completion = platform::CreateEvent();
        return file.Write(MakeReport(bytes), *completion, 2000);
    }
    // The buffer is cut to the length read, so it is empty when no report came and must not be
    // indexed then. Nothing sets the stop event, so a quiet file holds the read for its whole
    // limit, 20 ms of real time. A dead file shows as `started` being false.
    platform::ReadResult Read(platform::HidFile& file, Bytes& buffer) {
        auto completion = platform::CreateEvent();
        auto stop = platform::CreateEvent();
        buffer.assign(64, 0);
        const auto result = file.Read(buffer, *completion, *stop, 2000);
        buffer.resize(result.length);
        return result;
    }
};

TEST_F(SimHidTest, PresentsTwoCollectionsAsTheLinuxBackendWould) {
    AddController();
    const auto paths = hid_.ListInterfaces();
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<std::string>{std::string(kBase) + "#col01",
                                                std::string(kBase) + "#col02"}));

    auto digitizer = hid_.OpenQuery((*paths)[0]);
    auto vendor = hid_.OpenQuery((*paths)[1]);
    ASSERT_TRUE(digitizer && vendor);
    EXPECT_EQ(vendor->Attributes()->vendor_id, 0xF1E3);
    EXPECT_EQ(vendor->Attributes()->product_id, 0x1501);
    EXPECT_EQ(vendor->ProductString(), "QTC3300 Touch Controller (emulated)");

    // The capabilities are what the report descriptor gives.
    const auto parsed = platform::hid::ParseReportDescriptor(sim::Controller::ReportDescriptor());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->collections.size(), 2u);
    const platform::HidCaps caps[] = {*digitizer->Caps(), *vendor->Caps()};
    // Each row holds usage page, usage, input length and output length, in the order of the paths
    // above: digitizer, then vendor. The digitizer's output length of 0 means that it takes no
    // output reports.
    const std::uint16_t expected[][4] = {{0x0D, 0x04, 6, 0}, {0xFF00, 0x01, 64, 64}};
    for (int i = 0; i < 2; ++i) {
        const auto& c = parsed->collections[i];
        EXPECT_EQ(caps[i].usage_page, expected[i][0]);
        EXPECT_EQ(caps[i].usage, expected[i][1]);
        EXPECT_EQ(caps[i].input_report_length, expected[i][2]);
        EXPECT_EQ(caps[i].output_report_length, expected[i][3]);
        EXPECT_EQ(c.usage_page, caps[i].usage_page);
        EXPECT_EQ(c.usage, caps[i].usage);
        EXPECT_EQ(c.input_report_length, caps[i].input_report_length);
        EXPECT_EQ(c.output_report_length, caps[i].output_report_length);
        EXPECT_EQ(c.report_ids, caps[i].report_ids);
    }

    // Discovery keeps only the vendor collection.
    const auto record = Discover();
    EXPECT_EQ(std::string(record.DevicePath), std::string(kBase) + "#col02");
    EXPECT_EQ(record.InputReportLength, 64);
    EXPECT_EQ(record.OutputReportLength, 64);
}

TEST_F(SimHidTest, OpensOnlyPresentPathsWithUniqueHandles) {
    AddController();
    std::string why;
    EXPECT_EQ(hid_.Open("/dev/hidraw9#0003:F1E3:1501#col02", &why), nullptr);
    EXPECT_EQ(why, "no such device");
    EXPECT_EQ(hid_.OpenQuery(std::string(kBase) + "#col03"), nullptr);

    std::set<platform::PlatformHandle> handles;
    std::vector<std::unique_ptr<platform::HidFile>> files;
    // Even turns open the digitizer and odd ones the vendor collection, so each is opened twice.
    // The files stay open in the vector, so the four handles must differ while in use together;
    // the set would drop a duplicate.
    for (int i = 0; i < 4; ++i) {
        files.push_back(hid_.Open(
            *hid_.PathOf(0, i % 2 ? Collection::kVendor : Collection::kDigitizer), nullptr));
        ASSERT_NE(files.back(), nullptr);
        EXPECT_NE(files.back()->Handle(), 0);
        handles.insert(files.back()->Handle());
    }
    EXPECT_EQ(handles.size(), 4u);
}

TEST_F(SimHidTest, EachFileReadsOnlyItsCollection) {
    auto& controller = AddController();
    auto digitizer = hid_.Open(*hid_.PathOf(0, Collection::kDigitizer), nullptr);
    auto vendor = hid_.Open(*hid_.PathOf(0, Collection::kVendor), nullptr);
    EXPECT_EQ(Write(*digitizer, {0x03, 0x01, 0x44}), 0u);  // no output reports there
    EXPECT_EQ(Write(*vendor, {0x03, 0x01, 0x44}), 64u);
    controller.StartTouches(100, 2);
    // Both touches must have been sent before the reads begin, or a read could reach its short
    // limit first.
    ASSERT_TRUE(Eventually([&] { return controller.State().touch_reports == 2; }));

    Bytes report;
    ASSERT_TRUE(Read(*vendor, report).started);
    // The reply was queued before the touches started, so it comes first. Its second byte counts
    // what follows: 6 is the command code and the five characters of "1.100".
    EXPECT_EQ(report, MakeReport({0x03, 0x06, 0x44, '1', '.', '1', '0', '0'}));
    // A touch sends one report to each collection, so two touches leave two in either file.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Read(*vendor, report).length, 64u);
        EXPECT_EQ(report[1], 0x85);
        ASSERT_EQ(Read(*digitizer, report).length, sim::kDigitizerInputLength);
        EXPECT_EQ(report[0], sim::kDigitizerReportId);
    }
    // Nothing else is waiting: the reads end empty at their (scaled) limit.
    EXPECT_EQ(Read(*vendor, report).length, 0u);
    EXPECT_EQ(Read(*digitizer, report).length, 0u);
}

TEST_F(SimHidTest, AFileOfADepartedControllerReadsWhatWasQueuedThenFails) {
    // 60 s are 0.6 s of real time, long enough for the controller to stay away during the checks
    // below.
    AddController("restart=60s");
    auto file = hid_.Open(*hid_.PathOf(0, Collection::kVendor), nullptr);
    Write(*file, {0x03, 0x01, 0x45});
    // This command makes the controller leave. It has left by the time the write returns, so the
    // listing is checked without waiting.
    Write(*file, {0x03, 0x02, 0x3A, 0xFF});
    EXPECT_EQ(hid_.ListInterfaces()->size(), 0u);
    Bytes report;
    auto result = Read(*file, report);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(report[2], 0x45);
    // The reply queued before the departure has been read, so this read finds the file dead, which
    // is not the same as finding nothing in time.
    result = Read(*file, report);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(Write(*file, {0x03, 0x01, 0x45}), 0u);
}

TEST_F(SimHidTest, AFailedWriteNeverReachesTheControllerWhichStays) {
    // Fails the first write of command 0x45; the second one goes through.
    auto& controller = AddController("writefail=45@1");
    auto file = hid_.Open(*hid_.PathOf(0, Collection::kVendor), nullptr);
    EXPECT_EQ(Write(*file, {0x03, 0x01, 0x45}), 0u);
    EXPECT_EQ(controller.State().commands, 0u);
    // A failed write must not look like a departure: both collections stay listed and the same
    // file goes on working.
    EXPECT_EQ(hid_.ListInterfaces()->size(), 2u);
    EXPECT_EQ(Write(*file, {0x03, 0x01, 0x45}), 64u);
    Bytes report;
    ASSERT_EQ(Read(*file, report).length, 64u);
    EXPECT_EQ(report[2], 0x45);
    EXPECT_EQ(Read(*file, report).length, 0u);  // one reply only
}

TEST_F(SimHidTest, RestartHangsUpTheChannelAndComesBackUnderNewNumbers) {
    auto& controller = AddController("restart=500ms");
    auto channel = OpenVendor();
    ASSERT_NE(channel, nullptr);
    Report reply{};
    ASSERT_EQ(Exchange(*channel, 0x45, reply), 1);

    // After this command and the restart that follows, the controller returns with product id 15FF
    // in place of 1501. The exchange also names the first parameter, 0xFE, as part of what it
    // awaits.
    const auto invalidate = protocol::BuildCommand(0x3A, {0xFE, 0x5A, 0xA5, 0x3C});
    ASSERT_EQ(
        channel->ExchangeReport(invalidate, 64, 0x3A, 0xFE, &reply, &CHidTouch::CopyReply, 3000),
        1);
    // The restart command itself is still written in full, though the controller leaves on it.
    EXPECT_EQ(channel->WriteReport(protocol::BuildCommand(0x3A, {0xFF}), 64), 64);
    EXPECT_EQ(hid_.ListInterfaces()->size(), 0u);
    // The port thread finds out about the departure on its own, so its end has to be waited for.
    EXPECT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(channel->WriteReport(protocol::BuildCommand(0x45), 64), 0);

    // Back in its boot loader, on hidraw1 since the old file is still open.
    ASSERT_TRUE(Eventually([&] { return hid_.ListInterfaces()->size() == 2; }));
    const std::string loader = "/dev/hidraw1#0003:F1E3:15FF";
    EXPECT_EQ(*hid_.ListInterfaces(),
              (std::vector<std::string>{loader + "#col01", loader + "#col02"}));
    EXPECT_EQ(controller.ProductId(), 0x15FF);
    EXPECT_EQ(Exchange(*channel, 0x45, reply), 0);  // the old channel stays dead

    auto second = OpenVendor();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Exchange(*second, 0x45, reply), 1);

    // With the first file closed, the next return takes hidraw0 again.
    channel->CloseChannel();
    // Until the old file is closed it keeps hidraw0 taken, even though its controller has gone.
    channel.reset();
    // The second channel still holds hidraw1, so hidraw0 is the free number. As above, the listing
    // is empty once the write returns, so the two entries awaited next can only be the new ones.
    second->WriteReport(protocol::BuildCommand(0x3A, {0xFF}), 64);
    ASSERT_TRUE(Eventually([&] { return hid_.ListInterfaces()->size() == 2; }));
    EXPECT_EQ((*hid_.ListInterfaces())[1], "/dev/hidraw0#0003:F1E3:15FF#col02");
    second->CloseChannel();
}

TEST_F(SimHidTest, SeveralControllersAreListedInHidrawOrderAndAnswerApart) {
    AddController("version=1.100");
    AddController("version=1.050,pid=6201,uniq=qtc-sim-0002");
    const auto paths = *hid_.ListInterfaces();
    // Two paths for each controller, so indexes 1 and 3 are the vendor collections.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[1], std::string(kBase) + "#col02");
    EXPECT_EQ(paths[3], "/dev/hidraw1#0003:F1E3:6201#col02");
    auto first = OpenVendor(0);
    auto second = OpenVendor(1);
    Report a{}, b{};
    ASSERT_EQ(Exchange(*first, 0x44, a), 1);
    ASSERT_EQ(Exchange(*second, 0x44, b), 1);
    // The version text starts at byte 3, after the report id, the count and the command code.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[3]), 5), "1.100");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), 5), "1.050");
    first->CloseChannel();
    second->CloseChannel();
}

TEST_F(SimHidTest, TouchReportsNeverAnswerAnExchange) {
    // Every vendor touch report repeats the last command's code at byte 2.
    auto& controller = AddController("touch=100ms,drop=45");
    auto channel = OpenVendor();
    Report reply{};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Exchange(*channel, 0x44, reply, kAnswered), 1);
    // Touch reports now carry 0x45, which the controller never answers: the waiter of an
    // exchange for it must get none of them.
    int delivered = 0;
    // Added before the command is written, so no report that carries 0x45 can pass before the
    // waiter is there.
    CTouchHook* waiter = channel->AddWaiter(&delivered, 0x45, [](void* count, auto) {
        ++*static_cast<int*>(count);
        return 1;
    });
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(channel->WriteReport(protocol::BuildCommand(0x45), 64), 64);
    // Counted after the write, so the 20 further reports come while 0x45 is the last command.
    const auto before = controller.State().touch_reports;
    ASSERT_TRUE(Eventually([&] { return controller.State().touch_reports >= before + 20; }));
    // The port thread reads in order: once the next reply is in, so are the touch reports
    // before it.
    ASSERT_EQ(Exchange(*channel, 0x44, reply, kAnswered), 1);
    // The waiter points at the local count, so it has to be removed before the test returns, and
    // the count is read after that.
    EXPECT_EQ(channel->RemoveWaiter(waiter), 1);
    EXPECT_EQ(delivered, 0);
    channel->CloseChannel();
}

}  // namespace
}  // namespace qtc::test
