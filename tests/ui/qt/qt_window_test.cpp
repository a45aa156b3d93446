#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/page_fixture.h"
#include "app/update_app.h"
#include "dialog_template.h"
#include "qt_desktop.h"

namespace qtc::test {
namespace {

using ui::QtPageWindow;

std::string Text(const QLabel* label) {
    return label->text().toStdString();
}

// Closes every modal box as it opens, after noting what it showed.
class BoxCloser {
  public:
    // What one box showed, copied out before it closes because the box may not outlive the call
    // that opened it.
    struct Seen {
        std::string text;
        std::string caption;
        QMessageBox::Icon icon;
        bool topmost;
        QWidget* owner;
    };
    // Polls every 2 ms. An open box runs its own event loop, which keeps this timer firing while
    // the code that opened the box is blocked.
    BoxCloser() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null when the active modal widget is something else, such as the
            // program's sheet, which is then left open.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || (close_when && !close_when())) return;
            seen.push_back({box->text().toStdString(), box->windowTitle().toStdString(),
                            box->icon(), box->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
                            box->parentWidget()});
            // Ends the box with the Ok result, so the caller gets the answer a click on OK would
            // give.
            box->done(QMessageBox::Ok);
        });
        timer_.start();
    }
    std::vector<Seen> seen;
    // When set, holds a box open until it returns true; when empty, a box is closed at the first
    // poll that finds it visible.
    std::function<bool()> close_when;

  private:
    QTimer timer_;
};

// The dialog units of a font, as the dialog manager counts them.
QRect Expected(const resources::DialogControl& c, const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // In whole pixels, as the dialog manager averages the letters.
    const double cx = ((letters / 26 + 1) / 2) / 4.0;  // NOLINT(bugprone-integer-division)
    const double cy = metrics.height() / 8.0;
    // Never negative here.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto round = [](double v) { return static_cast<int>(v + 0.5); };
    return QRect(round(c.x * cx), round(c.y * cy), round(c.width * cx), round(c.height * cy));
}

TEST(QtPageGeometry, EveryControlSitsWhereTheTemplatePutsItAtEachFontSize) {
    const auto& page = resources::UpdatePageTemplate();
    // A default QSize is -1 by -1, so the first font size passes the growth check below and the
    // second is compared with the first.
    QSize previous;
    for (const int points : {10, 18}) {
        SCOPED_TRACE(points);
        QFont font = ui::QtDesktop::DialogFont();
        font.setPointSize(points);
        QtPageWindow window(font, nullptr);
        ASSERT_EQ(window.Controls().size(), page.controls.size());
        // Pairs widget and template entry by index, so Controls() must keep the template's order.
        // The size check above has to stop the test first if the counts differ.
        for (std::size_t i = 0; i < page.controls.size(); ++i) {
            const auto& control = page.controls[i];
            SCOPED_TRACE(control.id);
            EXPECT_EQ(window.Controls()[i]->geometry(), Expected(control, font));
            const bool is_bar = control.kind == resources::ControlKind::kProgress;
            EXPECT_EQ(qobject_cast<QProgressBar*>(window.Controls()[i]) != nullptr, is_bar);
        }
        // Treats the page as a control at 0,0 with the page's width and height, so its size goes
        // through the same conversion and rounding as the controls.
        EXPECT_EQ(window.size(),
                  Expected({0, {}, "", 0, 0, page.width, page.height, 0}, font).size());
        EXPECT_TRUE(window.size().width() > previous.width() &&
                    window.size().height() > previous.height());
        previous = window.size();
    }
}

// The page keeps the template's font where it fits the room, and otherwise takes the largest
// pixel size at which it does, the chrome around it included.
TEST(QtPageGeometry, TheFontFitsThePageToTheRoomItHas) {
    const QFont full = ui::QtDesktop::DialogFont();
    const QSize page = ui::PageSize(full);
    const QSize chrome(20, 90);
    struct Case {
        const char* name;
        QSize room;
        bool full;
    };
    const Case cases[] = {
        {"ample", {1280, 1024}, true},
        {"just enough", page + chrome, true},
        {"a pixel too narrow", page + chrome - QSize(1, 0), false},
        {"a pixel too low", page + chrome - QSize(0, 1), false},
        {"640x480", {640, 480}, false},
        {"scale 2 on 1024x768", {512, 384}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QFont font = ui::FittingDialogFont(full, chrome, c.room);
        const QSize needed = ui::PageSize(font) + chrome;
        EXPECT_LE(needed.width(), c.room.width());
        EXPECT_LE(needed.height(), c.room.height());
        if (c.full) {
            EXPECT_EQ(font, full);
            continue;
        }
        const int pixels = QFontInfo(font).pixelSize();
        EXPECT_LT(pixels, QFontInfo(full).pixelSize());
        // The largest that fits: a pixel more would not.
        QFont larger = font;
        larger.setPixelSize(pixels + 1);
        const QSize too_big = ui::PageSize(larger) + chrome;
        EXPECT_TRUE(too_big.width() > c.room.width() || too_big.height() > c.room.height());
    }
    // No room at all: the smallest size, not nothing.
    EXPECT_EQ(QFontInfo(ui::FittingDialogFont(full, chrome, {10, 10})).pixelSize(), 6);
}

// At a smaller font the warning's own font shrinks with the page, so that each of its two
// lines still fits the label's width, as at the template's size.
TEST(QtPageGeometry, TheWarningsFontScalesWithThePage) {
    const QFont full = ui::QtDesktop::DialogFont();
    for (const int pixels : {QFontInfo(full).pixelSize(), 11, 9, 7}) {
        SCOPED_TRACE(pixels);
        QFont font = full;
        font.setPixelSize(pixels);
        QtPageWindow window(font, nullptr);
        window.SetLabelFont(app::kWarningLabel, -20);
        const QLabel* warning = window.Label(app::kWarningLabel);
        if (pixels < QFontInfo(full).pixelSize()) {
            EXPECT_LT(warning->font().pixelSize(), 20);
        }
        const QFontMetrics metrics(warning->font());
        for (const QString& line : warning->text().split('\n'))
            EXPECT_LE(metrics.horizontalAdvance(line), warning->contentsRect().width())
                << line.toStdString();
    }
}

// Flags for one call and what the box must show. The digit in 0x10 to 0x40 selects the icon and
// 0x40000 adds topmost, so 0x40030 expects a warning that stays on top.
struct BoxCase {
    std::uint32_t flags;
    bool owned;
    QMessageBox::Icon icon;
    bool topmost;
};

TEST(QtPageBoxes, CaptionTextIconOwnerAndTopmostComeFromTheCall) {
    const BoxCase cases[] = {
        {0x00, true, QMessageBox::NoIcon, false},      {0x10, true, QMessageBox::Critical, false},
        {0x20, false, QMessageBox::Question, false},   {0x30, true, QMessageBox::Warning, false},
        {0x40, true, QMessageBox::Information, false}, {0x40030, false, QMessageBox::Warning, true},
        {0x40020, false, QMessageBox::Question, true},
    };
    QDialog sheet;
    QtPageWindow window(ui::QtDesktop::DialogFont(), &sheet);
    BoxCloser closer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each case must leave exactly one entry, so the one from the case before is dropped.
        closer.seen.clear();
        // The text carries a line break and a tag, and must reach the box unchanged.
        EXPECT_EQ(window.MessageBox(c.owned, "Verify Block Fail!\n <b>x</b>", "Caption", c.flags),
                  app::kIdOk);
        ASSERT_EQ(closer.seen.size(), 1u);
        EXPECT_EQ(closer.seen[0].text, "Verify Block Fail!\n <b>x</b>");
        EXPECT_EQ(closer.seen[0].caption, "Caption");
        EXPECT_EQ(closer.seen[0].icon, c.icon);
        EXPECT_EQ(closer.seen[0].topmost, c.topmost);
        // An owned box has the sheet as its parent; one that is not owned has none.
        EXPECT_EQ(closer.seen[0].owner, c.owned ? &sheet : nullptr);
    }
}

// What the page asked for, for tests that drive the window without a page.
class NoteHandlers : public app::PageHandlers {
  public:
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        events.push_back("message " + std::to_string(message));
        return 0;
    }
    // Stores a run of ticks of the same timer as one entry, so a box that stays open longer does
    // not fill the list. A tick after some other event is stored again.
    void OnTimer(unsigned timer) override {
        if (events.empty() || events.back() != "timer " + std::to_string(timer))
            events.push_back("timer " + std::to_string(timer));
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice*) override {
        events.push_back("notice " + std::to_string(event));
        return true;
    }
    std::vector<std::string> events;
};

TEST(QtPageLoop, MessagesAndNoticesFromAnyThreadComeInOrderAlsoInsideABox) {
    QtPageWindow window(ui::QtDesktop::DialogFont(), nullptr);
    NoteHandlers handlers;
    window.SetHandlers(&handlers);
    auto sink = window.NoticeSink();
    // Posts messages and notices in turn, 1 to 50 of each, from outside the window's thread. It is
    // joined before the box opens, so the order of posting is fixed by then: message 1, notice 1,
    // message 2 and so on.
    std::thread other([&] {
        for (std::uint32_t m = 1; m <= 50; ++m) {
            window.PostPageMessage(m);
            sink(platform::DeviceNotice{m, 0, 0, 0});
        }
    });
    other.join();
    window.SetTimer(7, 1000);
    BoxCloser closer;
    // The box stays open until everything posted, and a timer tick, has been handled.
    closer.close_when = [&] { return handlers.events.size() >= 101; };
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Clearing the condition lets the next poll close the box. If events are lost, the count check
    // then fails instead of the test waiting for ever.
    QObject::connect(&watchdog, &QTimer::timeout, [&] { closer.close_when = nullptr; });
    watchdog.start(20000);
    window.MessageBox(true, "open", "box", 0);
    ASSERT_GE(handlers.events.size(), 101u);
    std::vector<std::string> expected;
    for (int m = 1; m <= 50; ++m) {
        expected.push_back("message " + std::to_string(m));
        expected.push_back("notice " + std::to_string(m));
    }
    std::vector<std::string> posted;
    for (const auto& e : handlers.events) {
        // Timer entries are left out of the order check, since a tick may fall between any two
        // posted events.
        if (e.rfind("timer", 0) != 0) posted.push_back(e);
    }
    EXPECT_EQ(posted, expected);
    EXPECT_NE(std::find(handlers.events.begin(), handlers.events.end(), "timer 7"),
              handlers.events.end());
    EXPECT_TRUE(window.KillTimer(7));
}

// ---- the program's window on an emulated controller ----

// The widgets as they showed at one moment.
struct Sample {
    // Starting values for the bars' positions and the download bar's upper end, which tells one
    // phase of the download from another.
    int erase = 0, download = 0, download_max = 0, wait = 0;
    std::string erase_text, download_text, status, title;
    bool wait_cursor = false;
    // Take leaves this false; SamplingWindow sets it after comparing the screen.
    bool painted = false;  // the screen shows what the widgets hold
};

// Whether the screen shows what the widgets hold: what the platform was given to show (its
// backing store) against a fresh rendering of each text's area alone (which paints no bar,
// so no bar's note of what it last painted is disturbed), and the download bar's filled
// length against its position, within the chunk a bar leaves unpainted until it grows.
bool ScreenIsCurrent(QtPageWindow& window) {
    QWidget* top = window.MainWindow();
    // Both images are brought to the same pixel format, so that the comparison below is about the
    // picture and not its storage.
    const QImage shown =
        top->screen()->grabWindow(top->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    for (const int id : {1009, 1010, 1017}) {
        QLabel* label = window.Label(id);
        // Label and bar positions are relative to their parents, so they are mapped to the top
        // window, whose picture was grabbed.
        const QRect area(label->mapTo(top, QPoint(0, 0)), label->size());
        QImage fresh(area.size(), QImage::Format_RGB32);
        top->render(&fresh, QPoint(), QRegion(area));
        if (shown.copy(area) != fresh) return false;
    }
    QProgressBar* bar = window.Bar(1008);
    const QRect area(bar->mapTo(top, QPoint(0, 0)), bar->size());
    int filled = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = shown.pixelColor(x, area.center().y());
        // Counts a pixel on the bar's middle row as filled when it is clearly blue. A colour of
        // 48,140,198 counts, as 198 is above 108; a grey has equal parts and does not.
        if (c.blue() > c.red() + 60) ++filled;
    }
    // The lower limit of 1 keeps a bar with an empty range from dividing by zero.
    const double fraction = static_cast<double>(bar->value() - bar->minimum()) /
                            std::max(1, bar->maximum() - bar->minimum());
    const int chunk = bar->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, nullptr, bar);
    // Allows one chunk and 4 pixels of difference. A bar 300 pixels wide at half its range should
    // have 150 filled; with a chunk of 9, from 137 to 163 pass.
    return std::abs(filled - fraction * area.width()) <= chunk + 4;
}

// Reads the widgets' own values, not the screen, so a sample tells what was set even if it has not
// been painted.
Sample Take(QtPageWindow& window) {
    Sample s;
    s.erase = window.Bar(1007)->value();
    s.download = window.Bar(1008)->value();
    s.download_max = window.Bar(1008)->maximum();
    s.wait = window.Bar(1015)->value();
    s.erase_text = Text(window.Label(1009));
    s.download_text = Text(window.Label(1010));
    s.status = Text(window.Label(1017));
    s.title = window.MainWindow()->windowTitle().toStdString();
    // overrideCursor() is null when no override is set, so it is tested before its shape is read.
    s.wait_cursor =
        QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    return s;
}

// A window that notes what it shows at every immediate repaint.
class SamplingWindow : public QtPageWindow {
  public:
    SamplingWindow(const QFont& font, QWidget* sheet, std::vector<Sample>& samples)
        : QtPageWindow(font, sheet), samples_(samples) {}
    // The base class repaints first; a sample taken earlier would compare the new values with the
    // old picture. The samples live in the desktop, which must outlive this window.
    void RepaintNow() override {
        QtPageWindow::RepaintNow();
        samples_.push_back(Take(*this));
        samples_.back().painted = ScreenIsCurrent(*this);
    }

  private:
    std::vector<Sample>& samples_;
};

// Makes the program use a SamplingWindow and passes window and page to the test through ready. A
// test that leaves ready empty gets the window without a hook.
class TestDesktop : public ui::QtDesktop {
  public:
    std::function<void(QtPageWindow&, app::CUpdatePage&)> ready;
    std::vector<Sample> samples;  // at every immediate repaint

  protected:
    std::unique_ptr<QtPageWindow> MakeWindow(const QFont& font, QDialog& sheet) override {
        return std::make_unique<SamplingWindow>(font, &sheet, samples);
    }
    void SheetReady(QtPageWindow& window, app::CUpdatePage& page) override {
        if (ready) ready(window, page);
    }
};

// Hands everything to the page, then runs `after` with what was handled.
class AfterHandlers : public app::PageHandlers {
  public:
    // Stands between the window and the page, and keeps only a reference to the page. The callback
    // gets "message", "notice" or the timer with its number, such as "timer 1".
    AfterHandlers(app::CUpdatePage& page, std::function<void(const std::string&)> after)
        : page_(page), after_(std::move(after)) {}
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        // The page's answer is held back until the callback has run, so the callback sees the page
        // after its work and the window still gets the page's own result.
        const auto r = page_.OnPageMessage(message);
        after_("message");
        return r;
    }
    void OnTimer(unsigned timer) override {
        page_.OnTimer(timer);
        after_("timer " + std::to_string(timer));
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        const bool r = page_.OnDeviceChange(event, data);
        after_("notice");
        return r;
    }

  private:
    app::CUpdatePage& page_;
    std::function<void(const std::string&)> after_;
};

// The program's start-up and window with the emulator and the clock divided by 10; every
// box is closed as it opens, and the sheet after 90 s of real time at the latest. At a
// hundredth a block's reply wait is 30 ms, which a loaded machine can starve the port
// thread of four times over, and the download would start again.
class QtAppTest : public ::testing::Test {
  protected:
    QtAppTest() : services_(&hid_, 10) {
        auto installed = platform::Current();
        installed.resources = &resources::ProgramResources();
        installed.system = &system_;
        // The process id in the path gives each running test process a program directory of its
        // own.
        system_.program_path = (std::filesystem::temp_directory_path() /
                                ("qtc-qt-" + std::to_string(::getpid())) / "qtc3300-fwupdate")
                                   .string();
        scope_.emplace(installed);
        watchdog_.setSingleShot(true);
        // Records the timeout before closing, so Run can tell a window that was forced shut from
        // one that ended by itself.
        QObject::connect(&watchdog_, &QTimer::timeout, [this] {
            timed_out_ = true;
            if (desktop_.Sheet()) desktop_.Sheet()->close();
        });
    }
    ~QtAppTest() override {
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }
    // Runs StartUp to its end.
    void Run() {
        watchdog_.start(90000);
        app::CUpdateApp app(desktop_);
        // Blocks until the window has ended, or returns without one if start-up stops at a box.
        // The watchdog and the box closer work from the event loops run inside this call.
        EXPECT_EQ(app.StartUp(), 0);
        watchdog_.stop();
        EXPECT_FALSE(timed_out_) << "the window did not end in time";
    }

    // Plugs in a controller of each scenario while the window waits with none, and closes
    // the window at the fifth tick of the presence poll after a box (the start-up warning's
    // is the first): for as long as it would take to say it again at each of them.
    std::vector<sim::Controller*> PlugInWhileTheWindowWaits(
        const std::vector<std::string>& scenarios) {
        std::vector<sim::Controller*> controllers;
        std::unique_ptr<AfterHandlers> handlers;
        int polls_after_box = 0;
        desktop_.ready = [&](QtPageWindow& window, app::CUpdatePage& page) {
            handlers = std::make_unique<AfterHandlers>(page, [&](const std::string& what) {
                if (controllers.empty()) {
                    for (const auto& scenario : scenarios)
                        controllers.push_back(&hid_.Add(Scenario(scenario)));
                }
                if (what == "timer 3" && boxes_.seen.size() > 1 && ++polls_after_box == 5)
                    window.MainWindow()->close();
            });
            window.SetHandlers(handlers.get());
        };
        Run();
        EXPECT_EQ(polls_after_box, 5);
        return controllers;
    }

    // Declared before services_, which is given its address, so it is also destroyed after it.
    sim::SimHid hid_;
    TestServices services_;
    TestSystemInfo system_;
    std::optional<platform::ScopedServices> scope_;
    BoxCloser boxes_;
    TestDesktop desktop_;
    QTimer watchdog_;
    bool timed_out_ = false;
};

TEST_F(QtAppTest, WithNoControllerTheWindowShowsNoLinkAndNothingOfTheTemplate) {
    bool checked = false;
    desktop_.ready = [&](QtPageWindow& window, app::CUpdatePage&) {
        // A zero delay puts the checks into the event loop, where they run once the sheet is up;
        // ready itself is called before that.
        QTimer::singleShot(0, [&] {
            checked = true;
            QWidget* sheet = window.MainWindow();
            EXPECT_TRUE(sheet->isVisible());
            EXPECT_EQ(sheet->windowTitle().toStdString(),
                      "QTC3300 FWUpdate v1.0.3.1 for Kestrin - No Link");
            EXPECT_FALSE(sheet->windowIcon().isNull());
            EXPECT_TRUE(sheet->windowIcon().availableSizes().contains(QSize(16, 16)));
            EXPECT_TRUE(sheet->windowIcon().availableSizes().contains(QSize(256, 256)));
            // One tab, no button.
            const auto tabs = sheet->findChildren<QTabWidget*>();
            // A failed ASSERT leaves only this lambda, before the close() at its end. The watchdog
            // then ends the window.
            ASSERT_EQ(tabs.size(), 1);
            ASSERT_EQ(tabs[0]->count(), 1);
            EXPECT_EQ(tabs[0]->tabText(0).toStdString(), "Update");
            EXPECT_TRUE(sheet->findChildren<QPushButton*>().isEmpty());
            EXPECT_TRUE(sheet->findChildren<QDialogButtonBox*>().isEmpty());

            // The leading space tells a text the program wrote from the template's "0 %", which
            // the loop over the visible labels refuses.
            EXPECT_EQ(Text(window.Label(1009)), " 0 %");
            EXPECT_EQ(Text(window.Label(1010)), " 0 %");
            EXPECT_EQ(Text(window.Label(1017)), "");
            for (const int id : {1007, 1008, 1015}) {
                EXPECT_EQ(window.Bar(id)->value(), window.Bar(id)->minimum()) << id;
                EXPECT_EQ(window.Bar(id)->minimum(), 0) << id;
            }
            EXPECT_EQ(window.Bar(1007)->maximum(), 6);
            EXPECT_EQ(window.Bar(1015)->maximum(), 60);
            for (const int id : {1000, 1001, 1002, 1011, 1012, 1013})
                EXPECT_FALSE(window.Label(id)->isVisible()) << id;
            for (QLabel* label : window.findChildren<QLabel*>()) {
                // Hidden labels may still hold the template's text, since nobody sees it.
                if (!label->isVisible()) continue;
                const auto text = Text(label);
                EXPECT_TRUE(text != "N/A" && text != "0 %" && text != "-") << text;
            }
            // The warning: red on the button face, centred, sunken, 20 pixels high.
            QLabel* warning = window.Label(1023);
            EXPECT_TRUE(warning->isVisible());
            EXPECT_EQ(warning->palette().color(QPalette::WindowText), QColor(255, 0, 0));
            EXPECT_EQ(warning->palette().color(QPalette::Window),
                      QApplication::palette().color(QPalette::Button));
            EXPECT_TRUE(warning->autoFillBackground());
            EXPECT_EQ(warning->alignment(), Qt::AlignCenter);
            EXPECT_EQ(warning->frameStyle(), QFrame::Panel | QFrame::Sunken);
            EXPECT_EQ(warning->font().pixelSize(), 20);
            EXPECT_NE(Text(warning).find("Do not touch the screen"), std::string::npos);
            // Lets StartUp return, so the test goes on after Run.
            sheet->close();
        });
    };
    Run();
    EXPECT_TRUE(checked);
    ASSERT_EQ(boxes_.seen.size(), 1u);
    EXPECT_EQ(boxes_.seen[0].text, app::kWarningText);
    EXPECT_EQ(boxes_.seen[0].caption, "Warning");
    EXPECT_EQ(boxes_.seen[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes_.seen[0].topmost);
    EXPECT_EQ(boxes_.seen[0].owner, nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(QtAppTest, AControllerThatIsNotOlderGetsTheQuestionBoxAndNoWindow) {
    // The same version that a whole update leaves on the controller, so an equal version counts as
    // not older.
    hid_.Add(Scenario("version=1.213"));
    bool sheet = false;
    // Called only when a sheet has been made, so the flag staying false shows that no window was
    // opened.
    desktop_.ready = [&](QtPageWindow&, app::CUpdatePage&) { sheet = true; };
    Run();
    EXPECT_FALSE(sheet);
    ASSERT_EQ(boxes_.seen.size(), 1u);
    EXPECT_EQ(boxes_.seen[0].text, app::kNotOlderText);
    EXPECT_EQ(boxes_.seen[0].caption, "Warning");
    EXPECT_EQ(boxes_.seen[0].icon, QMessageBox::Question);
    EXPECT_TRUE(boxes_.seen[0].topmost);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(QtAppTest, ASecondCopySaysWhoRunsInABoxAndOpensNoWindow) {
    // Takes the program's instance name before start-up and keeps the result to the end of the
    // test, so the program finds the name in use. The holder set next supplies the process number
    // and user in the box.
    auto running = services_.instances.Hold(app::kInstanceName);
    services_.instances.holder = platform::InstanceHolder{4321, "tech"};
    hid_.Add(Scenario(""));
    bool sheet = false;
    desktop_.ready = [&](QtPageWindow&, app::CUpdatePage&) { sheet = true; };
    Run();
    EXPECT_FALSE(sheet);
    ASSERT_EQ(boxes_.seen.size(), 1u);
    EXPECT_EQ(boxes_.seen[0].text,
              "Another copy of the program is running (process 4321, user tech)");
    EXPECT_EQ(boxes_.seen[0].caption, "Warning");
    EXPECT_EQ(boxes_.seen[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes_.seen[0].topmost);
    EXPECT_EQ(boxes_.seen[0].owner, nullptr);
}

TEST_F(QtAppTest, AWholeUpdateMovesTheRealWidgetsAndEndsTheWindowByItself) {
    auto& controller = hid_.Add(Scenario("version=1.100"));
    // Samples taken after each handled event. They cover the wait, while desktop_.samples covers
    // the immediate repaints during the download.
    std::vector<Sample> after_steps;
    std::unique_ptr<AfterHandlers> handlers;
    bool ended_by_quit = false;
    std::string error_log;
    desktop_.ready = [&](QtPageWindow& window, app::CUpdatePage& page) {
        // The controller is held from the start.
        EXPECT_EQ(window.MainWindow()->windowTitle().toStdString(),
                  "QTC3300 FWUpdate v1.0.3.1 for Kestrin");
        // Replaces the page as the window's handler, but forwards to it. The unique_ptr outside
        // the lambda keeps the wrapper alive for as long as the window runs.
        handlers = std::make_unique<AfterHandlers>(
            page, [&](const std::string&) { after_steps.push_back(Take(window)); });
        window.SetHandlers(handlers.get());
        // Reads the quit request and the error log as the sheet finishes, while window and page
        // still exist; after Run they can no longer be asked.
        QObject::connect(qobject_cast<QDialog*>(window.MainWindow()), &QDialog::finished, [&](int) {
            ended_by_quit = window.QuitRequested();
            error_log = page.ErrorLog;
        });
    };
    Run();
    EXPECT_TRUE(ended_by_quit);
    EXPECT_EQ(error_log, "");  // no step failed: the update ran once
    EXPECT_EQ(controller.State().version, "1.213");
    EXPECT_EQ(transport::Registry().Size(), 0u);

    // During the download: the erase done, the bar and its text moving and on the screen
    // at every block, the controller held.
    const auto& samples = desktop_.samples;
    // Below any position, so the first sample passes the check that the bar never moves back.
    int last = -1;
    bool mid = false;
    std::size_t stale = 0;
    for (const auto& s : samples) {
        if (!s.painted) ++stale;
        EXPECT_EQ(s.erase, 6);
        EXPECT_EQ(s.erase_text, " 100 %");
        EXPECT_EQ(s.title, "QTC3300 FWUpdate v1.0.3.1 for Kestrin");
        // Samples with a smaller range are skipped, so a change of range does not look like the
        // bar moving back.
        if (s.download_max > 1000) {  // the main blocks
            EXPECT_GE(s.download, last);
            last = s.download;
            if (s.download > 0 && s.download < s.download_max) {
                mid = true;
                // Appended, not "a" + b + "c": GCC 12 warns (-Wrestrict) on that at -O3.
                std::string percent = " ";
                // Divides by the range's end plus one: with an end of 1499, position 300 gives
                // 30000 / 1500 = 20, so " 20 %". Position 1499 would give 99, which is why the
                // full bar is left out of this check.
                percent += std::to_string(s.download * 100 / (s.download_max + 1));
                percent += " %";
                EXPECT_EQ(s.download_text, percent);
            }
        }
    }
    // Without this, a run that never showed a partly filled bar would pass with its percentages
    // unchecked.
    EXPECT_TRUE(mid);
    EXPECT_EQ(stale, 0u) << "of " << samples.size() << " repaints left the screen behind";
    // After the download, the bars full and the wait for the new firmware counting on the
    // thin bar.
    bool waited = false;
    for (const auto& s : after_steps) {
        int seconds = 0;
        // Picks the samples from the wait after the download. sscanf returns 1 only if the status
        // begins with this text and a number follows; other samples are passed over.
        if (s.download_text != " 100 %" ||
            std::sscanf(s.status.c_str(), "Wait device response: %d secs", &seconds) != 1)
            continue;
        waited = true;
        EXPECT_EQ(s.download, s.download_max);
        EXPECT_EQ(s.erase, 6);
        // The thin bar and the status must show the same second: "Wait device response: 3 secs"
        // goes with position 3.
        EXPECT_EQ(s.wait, seconds);
        EXPECT_FALSE(s.wait_cursor);
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_EQ(boxes_.seen.size(), 1u);  // the start-up warning only
}

// Whether the note below the page shows at the end of an update, and what it says.
struct NoteSeen {
    bool found = false;
    bool shown = false;
    std::string text;
};

TEST_F(QtAppTest, SleepNotHeldOffShowsANoteBelowThePageAndTheUpdateGoesOn) {
    struct Case {
        const char* name;
        std::string refuse;  // the inhibitor's reason; empty: it holds
    };
    const Case cases[] = {{"held", ""}, {"refused", "no logind on the system bus"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = hid_.Add(Scenario("version=1.100"));
        services_.sleep.refuse = c.refuse;
        NoteSeen seen;
        desktop_.ready = [&](QtPageWindow& window, app::CUpdatePage&) {
            QObject::connect(qobject_cast<QDialog*>(window.MainWindow()), &QDialog::finished,
                             [&, sheet = window.MainWindow()](int) {
                                 const auto* note = sheet->findChild<QLabel*>("note");
                                 seen.found = note != nullptr;
                                 if (!note) return;
                                 seen.shown = !note->isHidden();
                                 seen.text = note->text().toStdString();
                             });
        };
        Run();
        EXPECT_EQ(controller.State().version, "1.213");
        EXPECT_TRUE(seen.found);
        EXPECT_EQ(seen.shown, !c.refuse.empty());
        EXPECT_EQ(seen.text, c.refuse.empty()
                                 ? std::string()
                                 : std::string(app::kSleepNotHeldText) + c.refuse + ".");
        hid_.Clear();
    }
}

TEST_F(QtAppTest, ClosingTheWindowDuringAWaitClosesTheHeldController) {
    hid_.Add(Scenario("drop=3AFF@1"));  // the restart is ignored: the wait runs, held
    std::unique_ptr<AfterHandlers> handlers;
    Sample at_close;
    std::size_t open_at_close = 0;
    bool closed = false;
    desktop_.ready = [&](QtPageWindow& window, app::CUpdatePage& page) {
        handlers = std::make_unique<AfterHandlers>(page, [&](const std::string& what) {
            // Acts once, on the first tick of timer 1 with at least 3 seconds waited. The closed
            // flag stops later events from closing again or overwriting the sample.
            if (closed || what != "timer 1" || page.WaitSeconds < 3) return;
            closed = true;
            // Widgets and registry are read before the close, so the test can show one open
            // channel at that moment and none after Run.
            at_close = Take(window);
            open_at_close = transport::Registry().Size();
            EXPECT_NE(page.DeviceHandle, 0);
            window.MainWindow()->close();
        });
        window.SetHandlers(handlers.get());
    };
    Run();
    ASSERT_TRUE(closed);
    EXPECT_EQ(open_at_close, 1u);
    EXPECT_EQ(at_close.wait, 3);
    EXPECT_EQ(at_close.status, "Wait device response: 3 secs");
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

// With none at start, two plugged in while the window waits are named in a box, once,
// and neither is sent a command.
TEST_F(QtAppTest, TwoControllersPluggedInWhileTheWindowWaitsAreNamedInABoxOnce) {
    const auto controllers =
        PlugInWhileTheWindowWaits({"version=1.100,place=1-1", "version=1.100,place=1-2"});
    ASSERT_EQ(boxes_.seen.size(), 2u);
    EXPECT_EQ(
        boxes_.seen[1].text,
        "More than one touch controller is attached:\n  1-1 (QTC3300 Touch Controller (emulated))\n"
        "  1-2 (QTC3300 Touch Controller (emulated))\n"
        "Leave only the one to update attached.");
    EXPECT_EQ(boxes_.seen[1].caption, "Warning");
    EXPECT_EQ(boxes_.seen[1].icon, QMessageBox::Warning);
    for (const auto* controller : controllers) EXPECT_EQ(controller->State().commands, 0u);
}

// With none at start, two devices in one place plugged in while the window waits are named
// in a box, once, and neither is sent a command.
TEST_F(QtAppTest, TwoDevicesInOnePlacePluggedInWhileTheWindowWaitsAreNamedInABoxOnce) {
    const auto controllers = PlugInWhileTheWindowWaits(
        {"version=1.100,place=bt-0,sharedplace", "version=1.100,place=bt-0,sharedplace"});
    ASSERT_EQ(boxes_.seen.size(), 2u);
    const std::string& text = boxes_.seen[1].text;
    EXPECT_EQ(text.rfind(app::kSharedPlaceHead, 0), 0u) << text;
    EXPECT_NE(text.find("\n  bt-0: "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nLeave only the controller to update attached there.")) << text;
    EXPECT_EQ(boxes_.seen[1].caption, "Warning");
    EXPECT_EQ(boxes_.seen[1].icon, QMessageBox::Warning);
    for (const auto* controller : controllers) EXPECT_EQ(controller->State().commands, 0u);
}

}  // namespace
}  // namespace qtc::test
