// --all in-process: several emulated controllers, each page on its own thread, shown on
// screens that record what each is given.
#include "ui/cli/all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "app/history.h"
#include "platform/file.h"
#include "program_resources.h"
#include "sim/scenario.h"
#include "sim/sim_fixture.h"
#include "sim/sim_hid.h"
#include "support/test_services.h"
#include "transport/registry.h"
#include "ui/cli/options.h"

namespace qtc::ui::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every call as a line of text.
class TextScreen : public Screen {
  public:
    // The program may show the same page many times over. Only a change of the status text adds a
    // line, and a page without that label adds none. The mutex covers lines_ but not status_, so
    // one screen's Show calls must come from one thread at a time.
    void Show(const PageModel& page) override {
        const auto it = page.labels.find(app::kStatusLabel);
        if (it != page.labels.end() && it->second.text != status_) {
            status_ = it->second.text;
            Add("status " + status_);
        }
    }
    void LogLine(std::string_view line) override { Add("log " + std::string(line)); }
    void ShowBox(const BoxText& box, bool waits) override {
        // The suffix lets a test tell from the recorded text alone whether a box held up its page.
        Add("box " + box.text + (waits ? " (waits)" : ""));
    }
    void HideBox() override {}
    void Note(std::string_view text) override { Add("note " + std::string(text)); }
    void Outcome(int, std::string_view, std::string_view text, const std::optional<std::string>&,
                 const std::optional<std::string>&) override {
        Add("outcome " + std::string(text));
    }
    void Summary(const std::vector<SummaryRow>&) override { Add("summary"); }
    // Returns a copy made under the lock, so a test can go through the lines while a page's thread
    // still adds to them.
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(std::string_view start) const {
        const auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    }

  private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::string status_;
    std::vector<std::string> lines_;
};

// Gives the run one screen of its own and each place another. A std::map fits because its elements
// stay where they are when more are added, so the references handed out remain valid, and because
// it can build a TextScreen in place although its mutex makes it impossible to move. Looking up a
// place that was never added creates an empty screen.
class TextScreens : public SeveralScreens {
  public:
    Screen& Run() override { return run; }
    Screen& Add(const std::string& place) override { return of[place]; }
    TextScreen run;
    std::map<std::string, TextScreen> of;
};

class AllRunTest : public test::SimTest {
  protected:
    AllRunTest() {
        auto installed = platform::Current();
        installed.resources = &resources::ProgramResources();
        scope_.emplace(installed);
        folder_ = fs::temp_directory_path() /
                  ("qtc-all-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        services_.records.folder = folder_.string();
    }
    ~AllRunTest() override {
        // The pages' channels go while the program's resources are still installed.
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    sim::Controller& Add(const std::string& scenario) { return AddController(scenario); }
    // Runs the whole run, within a bound of real time: a run that does not end is closed,
    // and the test fails.
    std::optional<Outcome> RunAll(const std::function<void(AllRun&)>& meanwhile = {}) {
        AllRun run(screens_, false);
        auto done = std::async(std::launch::async, [&] { return run.Run(); });
        if (meanwhile) meanwhile(run);
        if (done.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            run.PostInterrupt(kExitInterrupted);
        }
        auto outcome = done.get();
        rows_ = run.Rows();
        return outcome;
    }
    const SummaryRow* Row(const std::string& place) const {
        for (const auto& row : rows_)
            if (row.place == place) return &row;
        return nullptr;
    }
    // The entries as --history pairs them: each update's end, or its last line of course.
    std::vector<app::HistoryEntry> History() const {
        std::ifstream in(folder_ / "history.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        std::vector<app::HistoryEntry> entries;
        for (auto& record : app::ReadHistory(text.str())) {
            EXPECT_TRUE(record.entry) << record.line;
            if (record.entry) entries.push_back(std::move(*record.entry));
        }
        return entries;
    }
    const app::HistoryEntry* EntryOf(const std::vector<app::HistoryEntry>& entries,
                                     const std::string& place) const {
        for (const auto& entry : entries)
            if (entry.place == place) return &entry;
        return nullptr;
    }

    std::optional<platform::ScopedServices> scope_;
    fs::path folder_;
    TextScreens screens_;
    std::vector<SummaryRow> rows_;
};

// The emulated bus as a HID system that cannot tell where a device is (its places are
// all empty), as the HID system's own default.
class PlacelessHid : public platform::HidSystem {
  public:
    explicit PlacelessHid(platform::HidSystem& inner) : inner_(inner) {}
    std::optional<std::vector<std::string>> ListInterfaces() override {
        return inner_.ListInterfaces();
    }
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override {
        return inner_.OpenQuery(path);
    }
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override {
        return inner_.Open(path, why);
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
    platform::HidSystem& inner_;
};

// Each page takes its controller by the place discovery found for it, even an empty one,
// never by the name its block is shown under (the path, when the place is empty).
TEST_F(AllRunTest, EachPageTakesTheControllerByThePlaceFoundEvenAnEmptyOne) {
    auto& only = Add("version=1.100,restart=1s");
    PlacelessHid placeless(hid_);
    auto installed = platform::Current();
    installed.hid = &placeless;
    platform::ScopedServices scope(installed);
    const auto outcome = RunAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, 0) << outcome->text;
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].place, "/dev/hidraw0#0003:F1E3:1501#col02");
    EXPECT_EQ(rows_[0].outcome, "updated");
    EXPECT_EQ(only.State().version, "1.213");
}

// Four at once, each as it would go alone; what each controller took shows that no page
// sent anything to another page's controller.
TEST_F(AllRunTest, FourControllersAtOnceEachEndAsItWouldAlone) {
    auto& healthy = Add("version=1.100,place=bench/A");
    auto& current = Add("version=1.213,place=bench/B");
    auto& retried = Add("version=1.100,leave=3A01@300,place=bench/C");
    auto& gone = Add("version=1.100,leave=3A01@1,noreturn=@2,place=odd/../D");
    const auto outcome = RunAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitFailed) << outcome->text;
    EXPECT_EQ(outcome->text, "4 controllers: 2 updated, 1 already current, 1 failed.");
    ASSERT_EQ(rows_.size(), 4u);

    struct Expected {
        std::string place, before, after, outcome;
    };
    const Expected expected[] = {{"bench/A", "1.100", "1.213", "updated"},
                                 {"bench/B", "1.213", "1.213", "current"},
                                 {"bench/C", "1.100", "1.213", "updated"},
                                 {"odd/../D", "1.100", "Unknown", "failed"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.place);
        const auto* row = Row(e.place);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->version_before, e.before);
        EXPECT_EQ(row->version_after, e.after);
        EXPECT_EQ(row->outcome, e.outcome);
    }

    // What each controller took.
    const auto a = healthy.State();
    EXPECT_EQ(a.version, "1.213");
    EXPECT_EQ(a.erases, 1u);
    EXPECT_GT(a.block_writes, 300u);
    const auto b = current.State();
    EXPECT_EQ(b.commands, 3u) << "only start-up's identification questions";
    EXPECT_EQ(b.erases, 0u);
    EXPECT_EQ(b.restarts, 0u);
    const auto c = retried.State();
    EXPECT_EQ(c.version, "1.213");
    EXPECT_EQ(c.erases, 2u);
    EXPECT_GT(c.block_writes, a.block_writes);
    EXPECT_LT(c.block_writes, 2 * a.block_writes);
    // Erased, then gone at its first block for good: the others went on without it.
    const auto d = gone.State();
    EXPECT_FALSE(d.on_bus);
    EXPECT_EQ(d.restarts, 2u);
    EXPECT_EQ(d.erases, 1u);
    EXPECT_EQ(d.block_writes, 0u);

    // The failed one's result file, named after its place inside the record folder; none
    // for the others.
    const auto result = folder_ / "FW_UpdateResult-odd_.._D.txt";
    ASSERT_NE(Row("odd/../D"), nullptr);
    EXPECT_EQ(Row("odd/../D")->result_file, result.string());
    std::ifstream in(result, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().starts_with("FAIL\r\n")) << text.str();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"FW_UpdateResult-odd_.._D.txt", "history.jsonl"}));

    // One history entry per update, each with its place.
    const auto history = History();
    EXPECT_EQ(history.size(), 3u);
    for (const auto& [place, ended] : std::vector<std::pair<std::string, std::string>>{
             {"bench/A", "finished"}, {"bench/C", "finished"}, {"odd/../D", "failed"}}) {
        SCOPED_TRACE(place);
        const auto* entry = EntryOf(history, place);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->outcome, ended);
    }
    ASSERT_NE(EntryOf(history, "bench/C"), nullptr);
    EXPECT_EQ(EntryOf(history, "bench/C")->attempts.size(), 2u);
    EXPECT_EQ(EntryOf(history, "odd/../D")->result_file, result.string());

    // The machine's checks once for the run; a controller's boxes never wait.
    EXPECT_EQ(services_.instances.Created().size(), 1u);
    EXPECT_EQ(services_.power.Reads(), 1);
    const auto run_lines = screens_.run.Lines();
    EXPECT_EQ(std::count_if(run_lines.begin(), run_lines.end(),
                            [](const std::string& l) { return l.starts_with("box The software"); }),
              1);
    EXPECT_TRUE(screens_.of["bench/B"].Has("box The current firmware version is newer"));
    for (const auto& [place, screen] : screens_.of) {
        SCOPED_TRACE(place);
        for (const auto& line : screen.Lines()) EXPECT_FALSE(line.ends_with("(waits)")) << line;
    }
    EXPECT_TRUE(screens_.of["bench/C"].Has("status Firmware Update Error, Wait Retry (2)!"));
    EXPECT_FALSE(screens_.of["bench/A"].Has("status Firmware Update Error"));
}

// Every one updated or already current: 0.
TEST_F(AllRunTest, UpdatedAndAlreadyCurrentGiveZero) {
    Add("version=1.100,place=p1");
    Add("version=1.213,place=p2");
    const auto outcome = RunAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitFinished) << outcome->text;
    ASSERT_EQ(rows_.size(), 2u);
    EXPECT_EQ(Row("p1")->outcome, "updated");
    EXPECT_EQ(Row("p2")->outcome, "current");
    EXPECT_TRUE(screens_.run.Has("summary"));
}

// None attached: the run ends before the mains check, as start-up does for one.
TEST_F(AllRunTest, NoControllerEndsTheRunBeforeTheMainsCheck) {
    // Run is called on the test's own thread here, as start-up ends it at once. An empty outcome
    // means that no page ran, and Starter().Stop() holds the reason.
    AllRun run(screens_, false);
    EXPECT_FALSE(run.Run());
    EXPECT_EQ(run.Starter().Stop(), app::StartUpStop::kNoController);
    EXPECT_EQ(services_.power.Reads(), 0);
}

// Another copy holds the guard: the run ends before any controller is asked anything.
TEST_F(AllRunTest, AnotherCopyEndsTheRunBeforeAnythingIsSent) {
    // A controller is attached so that the guard alone can be what ends the run.
    auto& controller = Add("version=1.100,place=p1");
    const auto held = services_.instances.Hold(app::kInstanceName);
    AllRun run(screens_, false);
    EXPECT_FALSE(run.Run());
    EXPECT_EQ(run.Starter().Stop(), app::StartUpStop::kAnotherCopy);
    // A controller that is merely identified takes 3 commands, as bench/B does above; here not
    // even the first may arrive.
    EXPECT_EQ(controller.State().commands, 0u);
    EXPECT_EQ(services_.power.Reads(), 0);
    EXPECT_TRUE(screens_.of.empty());
}

// The operator's close reaches every page: each ends when its running handler returns
// (here both wait for their controller after its first restart), and the run ends with the
// close's status.
TEST_F(AllRunTest, ACloseEndsEveryPage) {
    auto& first = Add("version=1.100,noreturn=@1,place=q1");
    auto& second = Add("version=1.100,noreturn=@1,place=q2");
    // Restarted once and off the bus: from then on the page can only wait, which is the step the
    // close has to interrupt.
    auto away = [](const sim::Controller& c) {
        const auto state = c.State();
        return state.restarts == 1 && !state.on_bus;
    };
    const auto outcome = RunAll([&](AllRun& run) {
        // The wait is bounded at 30 s, inside RunAll's 60 s, so the close is posted even if a
        // controller never goes away.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!(away(first) && away(second)) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(2ms);
        }
        run.PostInterrupt(kExitInterrupted);
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitInterrupted);
    ASSERT_EQ(rows_.size(), 2u);
    for (const auto& row : rows_) {
        SCOPED_TRACE(row.place);
        EXPECT_EQ(row.outcome, "closed");
    }
    for (const auto* c : {&first, &second}) {
        EXPECT_EQ(c->State().erases, 0u);
        EXPECT_EQ(c->State().block_writes, 0u);
    }
    const auto history = History();
    // Unlike a controller that is already current, an update closed half way has begun and so
    // leaves an entry.
    ASSERT_EQ(history.size(), 2u);
    for (const auto& entry : history) EXPECT_EQ(entry.outcome, "closed");
}

// A close that comes once the run's checks are made, while it makes each controller's page,
// reaches the pages made after it too: none of them asks its controller anything.
TEST_F(AllRunTest, ACloseWhileThePagesAreMadeReachesThePagesMadeAfterIt) {
    auto& first = Add("version=1.100,place=q1");
    auto& second = Add("version=1.100,place=q2");
    AllRun run(screens_, false);
    // The run's checks ask for the record folder once; the run itself again before it
    // makes the pages: the close comes then.
    class ClosingFolder : public test::TestRecordFolder {
      public:
        std::optional<std::string> Prepare(std::string* why) override {
            if (++asked == 2) run->PostInterrupt(kExitInterrupted);
            return TestRecordFolder::Prepare(why);
        }
        AllRun* run = nullptr;
        int asked = 0;
    } records;
    records.folder = folder_.string();
    records.run = &run;
    auto installed = platform::Current();
    installed.records = &records;
    platform::ScopedServices closing(installed);
    auto done = std::async(std::launch::async, [&] { return run.Run(); });
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        run.PostInterrupt(kExitTerminated);
    }
    const auto outcome = done.get();
    ASSERT_GE(records.asked, 2);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitInterrupted) << outcome->text;
    const auto rows = run.Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.outcome, "closed") << row.place;
    for (const auto* c : {&first, &second}) EXPECT_EQ(c->State().commands, 0u);
}

// A result file that could not be written is found out before any controller is asked
// anything, not after a whole failed update.
TEST_F(AllRunTest, AResultFileThatCannotBeWrittenEndsTheRunBeforeAnythingIsSent) {
    auto& first = Add("version=1.100,place=p1");
    auto& second = Add("version=1.100,place=bench/B");
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    fs::create_symlink(folder_ / "elsewhere.txt", folder_ / "FW_UpdateResult-bench_B.txt");
    const auto outcome = RunAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitUsage);
    EXPECT_NE(outcome->text.find("the result file of bench/B: "), std::string::npos)
        << outcome->text;
    EXPECT_EQ(first.State().commands, 0u);
    EXPECT_EQ(second.State().commands, 0u);
    EXPECT_FALSE(fs::exists(folder_ / "elsewhere.txt"));
}

// Two places that differ only in characters a file name cannot keep: each failure keeps
// a result file of its own.
TEST_F(AllRunTest, PlacesAlikeOnceReplacedKeepTheirOwnResultFiles) {
    Add("version=1.100,noreturn=@1,place=a/b");
    Add("version=1.100,noreturn=@1,place=a:b");
    const auto outcome = RunAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, kExitFailed) << outcome->text;
    ASSERT_EQ(rows_.size(), 2u);
    ASSERT_TRUE(rows_[0].result_file && rows_[1].result_file);
    EXPECT_NE(*rows_[0].result_file, *rows_[1].result_file);
    EXPECT_TRUE(fs::exists(folder_ / "FW_UpdateResult-a_b.txt"));
    EXPECT_TRUE(fs::exists(folder_ / "FW_UpdateResult-a_b-2.txt"));
}

TEST(ResultFileNameTest, APlaceNeverPicksTheFolderOrANameOfItsOwn) {
    // Letters, digits, dots and hyphens stay, and each other character in these places becomes one
    // underscore: in "a b\c:d" and its newline, four of them do. ".." gives three dots in a row,
    // two from the place and one from ".txt"; the fixed beginning keeps it from being a folder
    // name.
    const std::pair<std::string, std::string> cases[] = {
        {"1-2.3", "FW_UpdateResult-1-2.3.txt"},
        {"bench/A", "FW_UpdateResult-bench_A.txt"},
        {"..", "FW_UpdateResult-...txt"},
        {"../../etc/x", "FW_UpdateResult-.._.._etc_x.txt"},
        {"a b\\c:d\n", "FW_UpdateResult-a_b_c_d_.txt"},
        {"usb-0000:00:14.0-1/input0", "FW_UpdateResult-usb-0000_00_14.0-1_input0.txt"},
        {"", "FW_UpdateResult-.txt"},
    };
    for (const auto& [place, name] : cases) {
        SCOPED_TRACE(place);
        EXPECT_EQ(ResultFileNameFor(place), name);
        // Checks the table's own names, which the line above has just matched with the function's,
        // for a slash that would make a path of them.
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

TEST(AllOptionsTest, AllWithAnOptionThatPicksOneControllerOrFileIsAUsageError) {
    // The last row has --history before --all, so the refusal must not depend on which option
    // comes first.
    const std::vector<std::vector<const char*>> refused = {
        {"p", "--all", "--device", "1-1"},
        {"p", "--all", "--list"},
        {"p", "--all", "--result-file", "/tmp/x"},
        {"p", "--history", "--all"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[2]);
        EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data()).options);
    }
    const char* fine[] = {"p", "--all", "--json", "--yes"};
    // The 4 counts the program's name as well, as argc does.
    const auto parsed = ParseOptions(4, fine);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_TRUE(parsed.options->all);
}

}  // namespace
}  // namespace qtc::ui::cli
