// The HID system's queries against a collection of our own (the class driver's calls stood in
// for), its open failures, and its device-notice watches counted at every registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pipe_device.h"
#include "platform/windows/hid_windows.h"

namespace qtc::platform {
namespace {

// A temporary file that stands in for a device path where only the opening matters.
class TemporaryFile {
  public:
    // GetTempFileNameA with 0 as its number also creates the file, so the path can be opened at
    // once. If either call fails the path stays empty, which the tests check before they use it.
    TemporaryFile() {
        char folder[MAX_PATH] = {};
        char name[MAX_PATH] = {};
        if (::GetTempPathA(MAX_PATH, folder) && ::GetTempFileNameA(folder, "qtc", 0, name))
            path_ = name;
    }
    // Windows does not delete a file held open without delete sharing. Declare the object before
    // whatever opens it, so that those handles are closed first.
    ~TemporaryFile() {
        if (!path_.empty()) ::DeleteFileA(path_.c_str());
    }
    // A copy would delete the same file a second time, or while the other object still needs it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A top-level collection as the class driver describes it: the report IDs of its input
// controls (button capabilities), and of its output and feature controls (value
// capabilities). Preparsed data handed out are counted until freed.
struct Collection {
    std::vector<UCHAR> input_ids;
    std::vector<UCHAR> output_ids;
    std::vector<UCHAR> feature_ids;
    bool caps_readable = true;
    int outstanding = 0;  // preparsed data handed out and not yet freed
    int stray_frees = 0;  // frees of data this collection never handed out
};

// The lambdas in CollectionCalls capture nothing and reach the collection under test through this
// pointer. It must be set before the first of them runs.
Collection* collection = nullptr;

// Uses the collection's address as the opaque handle. The replaced calls only compare it, so a
// handle from elsewhere is recognised and nothing is read through it.
PHIDP_PREPARSED_DATA DataOf(Collection& c) {
    return reinterpret_cast<PHIDP_PREPARSED_DATA>(&c);
}

// Replaces the class driver's calls with answers taken from the current collection. A query gets
// the handle first, then the counts from get_caps, then the controls themselves from the button
// and value calls, and gives the handle back at the end; outstanding and stray_frees record
// whether that balanced.
HidSystemCalls CollectionCalls() {
    HidSystemCalls calls;
    calls.get_attributes = [](HANDLE, PHIDD_ATTRIBUTES attributes) -> BOOLEAN {
        attributes->VendorID = 0x1234;
        attributes->ProductID = 0x5678;
        return TRUE;
    };
    calls.get_preparsed_data = [](HANDLE, PHIDP_PREPARSED_DATA* data) -> BOOLEAN {
        ++collection->outstanding;
        *data = DataOf(*collection);
        return TRUE;
    };
    calls.free_preparsed_data = [](PHIDP_PREPARSED_DATA data) -> BOOLEAN {
        if (data != DataOf(*collection)) {
            ++collection->stray_frees;
            return FALSE;
        }
        --collection->outstanding;
        return TRUE;
    };
    calls.get_caps = [](PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) -> NTSTATUS {
        // Refuses only after the handle has been given out, so the failing case still has
        // something to free.
        if (data != DataOf(*collection) || !collection->caps_readable)
            return HIDP_STATUS_INVALID_PREPARSED_DATA;
        *caps = {};
        caps->UsagePage = 0xff00;
        caps->Usage = 1;
        caps->InputReportByteLength = 64;
        caps->OutputReportByteLength = 64;
        // Inputs are declared only as buttons, outputs and features only as values; the other
        // counts stay 0. Finding every report ID therefore takes both kinds of call and all three
        // report types.
        caps->NumberInputButtonCaps = static_cast<USHORT>(collection->input_ids.size());
        caps->NumberOutputValueCaps = static_cast<USHORT>(collection->output_ids.size());
        caps->NumberFeatureValueCaps = static_cast<USHORT>(collection->feature_ids.size());
        return HIDP_STATUS_SUCCESS;
    };
    calls.get_button_caps = [](HIDP_REPORT_TYPE type, PHIDP_BUTTON_CAPS list, PUSHORT n,
                               PHIDP_PREPARSED_DATA data) -> NTSTATUS {
        if (data != DataOf(*collection) || type != HidP_Input)
            return HIDP_STATUS_INVALID_PREPARSED_DATA;
        const auto& ids = collection->input_ids;
        // On entry n is the room in the list, on return the number of entries written.
        if (*n < ids.size()) return HIDP_STATUS_BUFFER_TOO_SMALL;
        // Clears each entry, then sets its report ID. There is one entry per control, so an ID
        // shared by two controls appears twice.
        for (std::size_t i = 0; i < ids.size(); ++i) list[i] = {}, list[i].ReportID = ids[i];
        *n = static_cast<USHORT>(ids.size());
        return HIDP_STATUS_SUCCESS;
    };
    calls.get_value_caps = [](HIDP_REPORT_TYPE type, PHIDP_VALUE_CAPS list, PUSHORT n,
                              PHIDP_PREPARSED_DATA data) -> NTSTATUS {
        if (data != DataOf(*collection) || type == HidP_Input)
            return HIDP_STATUS_INVALID_PREPARSED_DATA;
        // Inputs were refused above, so whatever is not an output is taken as a feature.
        const auto& ids = type == HidP_Output ? collection->output_ids : collection->feature_ids;
        if (*n < ids.size()) return HIDP_STATUS_BUFFER_TOO_SMALL;
        for (std::size_t i = 0; i < ids.size(); ++i) list[i] = {}, list[i].ReportID = ids[i];
        *n = static_cast<USHORT>(ids.size());
        return HIDP_STATUS_SUCCESS;
    };
    return calls;
}

struct CapsCase {
    const char* name;
    Collection collection;
    // Copied over the collection's caps_readable by the test, so this is the field to set in a
    // case.
    bool readable;
    // Expected in ascending order, each ID once.
    std::vector<std::uint8_t> report_ids;
};

void PrintTo(const CapsCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsHidCaps : public ::testing::TestWithParam<CapsCase> {};

// The report IDs in use, ID 0 (no report IDs) left out; the preparsed data freed whether
// the capabilities could be read or not.
TEST_P(WindowsHidCaps, GiveTheReportIdsInUseAndFreeTheDescriptor) {
    // A copy, because the parameter is const and the counters change during the test.
    Collection c = GetParam().collection;
    c.caps_readable = GetParam().readable;
    collection = &c;
    TemporaryFile device;
    ASSERT_FALSE(device.Path().empty());
    WindowsHidSystem hid(CollectionCalls());
    auto query = hid.OpenQuery(device.Path());
    ASSERT_NE(query, nullptr);
    const auto attributes = query->Attributes();
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->vendor_id, 0x1234);
    const auto caps = query->Caps();
    if (GetParam().readable) {
        ASSERT_TRUE(caps.has_value());
        EXPECT_EQ(caps->usage_page, 0xff00);
        EXPECT_EQ(caps->output_report_length, 64);
        EXPECT_EQ(caps->report_ids, GetParam().report_ids);
    } else {
        EXPECT_FALSE(caps.has_value());
        // An unreadable descriptor has to give both an empty result and a reason in words.
        EXPECT_EQ(query->CapsProblem(), "the capabilities cannot be read");
    }
    // Checked while the query is still alive, so the handle must have been freed by the time Caps
    // returned, not by the query's destructor.
    EXPECT_EQ(c.outstanding, 0);
    EXPECT_EQ(c.stray_frees, 0);
    collection = nullptr;
}

// In NumberedReports the controls give 3, 1, then 2, then 2, 9; sorted and with the second 2
// dropped that is 1, 2, 3, 9. NoReportIds has only zeros and so expects an empty list.
INSTANTIATE_TEST_SUITE_P(
    Collections, WindowsHidCaps,
    ::testing::Values(CapsCase{"NoReportIds", {{0, 0}, {0}, {0}}, true, {}},
                      CapsCase{"NumberedReports", {{3, 1}, {2}, {2, 9}}, true, {1, 2, 3, 9}},
                      CapsCase{"OnlyFeatureReportsNumbered", {{0}, {0}, {7}}, true, {7}},
                      CapsCase{"CapsUnreadable", {{1}, {}, {}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The product string as the class driver gives it, wide, comes out as UTF-8: every
// character kept, whatever the ANSI code page.
TEST(WindowsHidQuery, GivesTheProductStringAsUtf8) {
    HidSystemCalls calls;
    calls.get_product_string = [](HANDLE, PVOID buffer, ULONG length) -> BOOLEAN {
        // Mixes a Latin accent, Cyrillic and a trade mark sign: code page 1252 lacks the Cyrillic
        // letters and 1251 lacks the accented one, so a detour through either would lose
        // characters.
        const wchar_t text[] = L"Touch \u00e9cran \u041f\u0430\u043d\u0435\u043b\u044c \u2122";
        // Both sizes are in bytes, and the text's includes its terminator, which is copied too.
        if (length < sizeof text) return FALSE;
        std::copy(std::begin(text), std::end(text), static_cast<wchar_t*>(buffer));
        return TRUE;
    };
    TemporaryFile device;
    ASSERT_FALSE(device.Path().empty());
    WindowsHidSystem hid(calls);
    auto query = hid.OpenQuery(device.Path());
    ASSERT_NE(query, nullptr);
    // The literal is split after \xa9 because the next letter, c, is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(query->ProductString(),
              "Touch \xc3\xa9"
              "cran \xd0\x9f\xd0\xb0\xd0\xbd\xd0\xb5\xd0\xbb\xd1\x8c \xe2\x84\xa2");
}

// What the port's file and another program's query need of each other: the device file is
// shared for reading and writing, so a second opening for transfers still succeeds.
TEST(WindowsHidOpen, TheDeviceFileIsSharedForReadingAndWriting) {
    TemporaryFile device;
    ASSERT_FALSE(device.Path().empty());
    WindowsHidSystem hid;
    // Stays open to the end of the test, so the two later openings meet a file already in use.
    auto first = hid.Open(device.Path());
    ASSERT_NE(first, nullptr);
    std::string why;
    auto second = hid.Open(device.Path(), &why);
    EXPECT_NE(second, nullptr) << why;
    EXPECT_NE(hid.OpenQuery(device.Path()), nullptr);
}

struct OpenFailureCase {
    const char* name;
    // Selects how the test makes the path impossible to open.
    enum { kHeldExclusively, kMissing, kFolder } how;
    const char* why;
};

void PrintTo(const OpenFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsHidOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// Each way of failing must return null and put its own fixed wording into why.
TEST_P(WindowsHidOpenFailure, SaysWhyInWords) {
    TemporaryFile device;
    ASSERT_FALSE(device.Path().empty());
    std::string path = device.Path();
    HANDLE held = INVALID_HANDLE_VALUE;
    switch (GetParam().how) {
        case OpenFailureCase::kHeldExclusively:
            // A share mode of 0 refuses any further opening for as long as this handle lives.
            held = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            break;
        case OpenFailureCase::kMissing:
            path += ".gone";
            break;
        case OpenFailureCase::kFolder:
            // Cuts the path back to the temporary folder. CreateFile denies access to a folder
            // unless it is asked for backup semantics.
            path.resize(path.find_last_of('\\'));
            break;
    }
    WindowsHidSystem hid;
    std::string why;
    EXPECT_EQ(hid.Open(path, &why), nullptr);
    EXPECT_EQ(why, GetParam().why);
    // Must come before the end of the test, where the temporary file is deleted; the exclusive
    // handle would prevent that.
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WindowsHidOpenFailure,
    ::testing::Values(OpenFailureCase{"HeldExclusively", OpenFailureCase::kHeldExclusively,
                                      "held open by another program"},
                      OpenFailureCase{"Missing", OpenFailureCase::kMissing, "no such device"},
                      OpenFailureCase{"AFolder", OpenFailureCase::kFolder, "permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The system's watches, counted: each unregistration must end a watch that is live.
std::mutex watches_mutex;
// Shared with the two replaced calls and guarded by watches_mutex, so the counts hold whichever
// thread makes the calls.
std::set<HDEVNOTIFY> live_watches;
int stray_unregistrations = 0;

// Passes registrations on to Windows and keeps a record of them, so the tests run with real
// watches.
HidSystemCalls CountingCalls() {
    HidSystemCalls calls;
    calls.register_notification = [](HANDLE recipient, LPVOID filter, DWORD flags) {
        const HDEVNOTIFY watch = ::RegisterDeviceNotificationA(recipient, filter, flags);
        std::lock_guard lock(watches_mutex);
        // A failed registration returns null and is not counted as live.
        if (watch) live_watches.insert(watch);
        return watch;
    };
    calls.unregister_notification = [](HDEVNOTIFY watch) -> BOOL {
        {
            // The entry is removed before Windows ends the watch, so a handle value reused by a
            // new registration cannot be erased by mistake. The block releases the lock before the
            // system call.
            std::lock_guard lock(watches_mutex);
            if (live_watches.erase(watch) == 0) {
                // A handle that is not live is counted and refused without being passed to
                // Windows.
                ++stray_unregistrations;
                return FALSE;
            }
        }
        return ::UnregisterDeviceNotification(watch);
    };
    return calls;
}

std::size_t LiveWatches() {
    std::lock_guard lock(watches_mutex);
    return live_watches.size();
}

class WindowsHidWatches : public ::testing::Test {
  protected:
    // The records are globals and outlast a test, so each one starts them afresh.
    void SetUp() override {
        std::lock_guard lock(watches_mutex);
        live_watches.clear();
        stray_unregistrations = 0;
    }
    // Runs after the test body's locals are destroyed, so unregistrations made by the HID system's
    // destructor are judged too.
    void TearDown() override {
        std::lock_guard lock(watches_mutex);
        EXPECT_EQ(stray_unregistrations, 0);
    }
};

void Ignore(const DeviceNotice&) {}

// Follows the count through each step: two handle registrations and one shared interface watch
// make 3. Ending a leaves 2, ending i changes nothing, ending j leaves 1 and ending b leaves 0.
TEST_F(WindowsHidWatches, EachEndedRegistrationEndsItsWatchAndTheLastInterfaceOneTheSharedWatch) {
    WindowsHidSystem hid(CountingCalls());
    pipes::PipeDevice first(hid);
    pipes::PipeDevice second(hid);
    ASSERT_TRUE(first.Ready() && second.Ready());
    const auto a = hid.RegisterHandleNotice(first.File().Handle(), Ignore);
    const auto b = hid.RegisterHandleNotice(second.File().Handle(), Ignore);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(LiveWatches(), 2u);
    const auto i = hid.RegisterInterfaceNotice(Ignore);
    const auto j = hid.RegisterInterfaceNotice(Ignore);
    ASSERT_NE(i, 0u);
    ASSERT_NE(j, 0u);
    EXPECT_EQ(LiveWatches(), 3u);  // one watch serves both interface registrations

    EXPECT_TRUE(hid.UnregisterNotice(a));
    EXPECT_EQ(LiveWatches(), 2u);
    EXPECT_TRUE(hid.UnregisterNotice(i));
    EXPECT_EQ(LiveWatches(), 2u);  // still needed by the other
    EXPECT_TRUE(hid.UnregisterNotice(j));
    EXPECT_EQ(LiveWatches(), 1u);
    // A registration already ended is refused. The unchanged count, with the stray count checked
    // in TearDown, shows that no watch was ended a second time.
    EXPECT_FALSE(hid.UnregisterNotice(j));
    EXPECT_FALSE(hid.UnregisterNotice(a));
    EXPECT_EQ(LiveWatches(), 1u);
    EXPECT_TRUE(hid.UnregisterNotice(b));
    EXPECT_EQ(LiveWatches(), 0u);
    // The shared watch is made again for a new interface registration.
    const auto k = hid.RegisterInterfaceNotice(Ignore);
    ASSERT_NE(k, 0u);
    EXPECT_EQ(LiveWatches(), 1u);
    EXPECT_TRUE(hid.UnregisterNotice(k));
    EXPECT_EQ(LiveWatches(), 0u);
}

TEST_F(WindowsHidWatches, TheSystemEndsTheWatchesLeftWhenItGoes) {
    {
        WindowsHidSystem hid(CountingCalls());
        pipes::PipeDevice device(hid);
        ASSERT_TRUE(device.Ready());
        // The registration numbers are not kept, so only the HID system's destructor can end these
        // watches.
        ASSERT_NE(hid.RegisterHandleNotice(device.File().Handle(), Ignore), 0u);
        ASSERT_NE(hid.RegisterInterfaceNotice(Ignore), 0u);
        EXPECT_EQ(LiveWatches(), 2u);
    }
    // Has to stand outside the block, since the watches end only when hid is destroyed at its
    // close.
    EXPECT_EQ(LiveWatches(), 0u);
}

}  // namespace
}  // namespace qtc::platform
