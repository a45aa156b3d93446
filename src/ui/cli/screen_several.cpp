/*
 * Shows a run over several controllers, either as marked lines or as one live view with a block
 * for each controller. MakeSeveralScreens picks the form; Run() then gives the screen of the run
 * itself and Add() one more for each controller, all wrapped around one shared mutex. In the live
 * form these screens are thin facades: they store what they are told in the view, feed a plain
 * screen beside it and ask for a redraw. The frame gets its text back through Lines(), which
 * rebuilds everything from the stored state. Guidance has to come before Outcome, and Summary or
 * Outcome ends the redrawing on a large enough terminal.
 */
#include <algorithm>
#include <deque>

#include "app/update_page.h"
#include "firmware/stage_host.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli {
namespace screens {
namespace {

// A controller's box, which never waits under a run of several, as a note of its own.
class BoxesAsNotes : public Screen {
  public:
    explicit BoxesAsNotes(std::unique_ptr<Screen> inner) : inner_(std::move(inner)) {}
    void Show(const PageModel& page) override { inner_->Show(page); }
    void LogLine(std::string_view line) override { inner_->LogLine(line); }
    // The box becomes one line: a caption "Error" with the text "No reply\nTry again" gives the
    // note "Error: No reply Try again". Whether the box waits is dropped here.
    void ShowBox(const BoxText& box, bool) override {
        std::string text = box.caption + ": ";
        for (const char c : box.text) text += (c == '\n' || c == '\r') ? ' ' : c;
        inner_->Note(text);
    }
    // The box went out as a note, so there is nothing to take away again.
    void HideBox() override {}
    void Note(std::string_view text) override { inner_->Note(text); }
    void Resized() override { inner_->Resized(); }
    void Outcome(int status, std::string_view outcome, std::string_view text,
                 const std::optional<std::string>& result_file,
                 const std::optional<std::string>& result_file_error) override {
        inner_->Outcome(status, outcome, text, result_file, result_file_error);
    }

  private:
    std::unique_ptr<Screen> inner_;
};

// Plain or JSON lines: each controller's screen is one of its own, its lines marked with
// its place.
class SeveralLines : public SeveralScreens {
  public:
    explicit SeveralLines(bool json) : json_(json) {
        // Make() reads json_, which the initializer list has set by now; the run's own lines carry
        // an empty mark.
        run_ = std::make_unique<LockedScreen>(Make({}), mutex_);
    }
    Screen& Run() override { return *run_; }
    Screen& Add(const std::string& place) override {
        // For a place "A", JSON lines get the mark A and plain lines get "[A] ". The lock is the
        // outermost layer, around the turning of boxes into notes.
        screens_.push_back(std::make_unique<LockedScreen>(
            std::make_unique<BoxesAsNotes>(Make(json_ ? place : "[" + place + "] ")), mutex_));
        return *screens_.back();
    }

  private:
    std::unique_ptr<Screen> Make(std::string mark) const {
        if (json_) return MakeJsonScreen(std::move(mark));
        return std::make_unique<PlainScreen>(std::move(mark));
    }
    bool json_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::unique_ptr<Screen> run_;
    // Held by pointer, so that the references Add() gave out stay good when the vector grows.
    std::vector<std::unique_ptr<Screen>> screens_;
};

// The live view of several controllers: one block each, under its place, redrawn in place
// together; the run's own boxes and notes below them. A terminal too small for it gets
// plain lines until it is large enough again.
class SeveralLive : public SeveralScreens, LiveView {
  public:
    SeveralLive() {
        // The view starts as a live one, so the plain screen is silent until Quiet() says
        // otherwise.
        run_plain_.quiet = true;
        run_ = std::make_unique<LockedScreen>(std::make_unique<RunFacade>(*this), mutex_);
    }
    Screen& Run() override { return *run_; }
    Screen& Add(const std::string& place) override {
        // Add() is not called through a LockedScreen, so it takes the mutex itself: blocks_ must
        // not grow while another controller's screen has the blocks drawn.
        std::lock_guard lock(*mutex_);
        auto& block = blocks_.emplace_back(place);
        // Quiet() reaches only the blocks that exist when it is called; a later one has to pick up
        // the present state here.
        block.plain.quiet = !frame_.small();
        screens_.push_back(std::make_unique<LockedScreen>(
            std::make_unique<BoxesAsNotes>(std::make_unique<BlockFacade>(*this, block)), mutex_));
        return *screens_.back();
    }

  private:
    static constexpr std::size_t kLinesKept = 2;  // of each block's error log and notes

    struct Block {
        explicit Block(std::string where) : place(std::move(where)), plain("[" + place + "] ") {}
        std::string place;
        PageModel page;
        bool have_page = false;
        std::vector<std::string> log;
        std::vector<std::string> notes;
        PlainScreen plain;
    };

    // Each event takes the same path: check the terminal's size, hand the event to the block's
    // plain screen, store it, redraw. The plain screen is fed in both modes, and its quiet flag is
    // what tells them apart.
    class BlockFacade : public Screen {
      public:
        BlockFacade(SeveralLive& view, Block& block) : view_(view), block_(block) {}
        void Show(const PageModel& page) override {
            view_.frame_.CheckSize();
            block_.plain.Show(page);
            // A copy, since another controller's event can redraw this block long after this call
            // has returned.
            block_.page = page;
            block_.have_page = true;
            view_.Redraw();
        }
        void LogLine(std::string_view line) override {
            view_.frame_.CheckSize();
            block_.plain.LogLine(line);
            Keep(block_.log, QTC_TR("Error log: ") + CleanLine(line));
            view_.Redraw();
        }
        // BoxesAsNotes, wrapped around this facade, has made a note of each box before it could
        // get here.
        void ShowBox(const BoxText&, bool) override {}
        void HideBox() override {}
        void Note(std::string_view text) override {
            view_.frame_.CheckSize();
            block_.plain.Note(text);
            Keep(block_.notes, CleanLine(text));
            view_.Redraw();
        }
        void Resized() override { view_.Resized(); }
        // A controller's outcome adds nothing to its block, which goes on showing the last page,
        // log lines and notes it stored.
        void Outcome(int, std::string_view, std::string_view, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {}

      private:
        // Keeps the newest lines: with "a" and "b" held, adding "c" makes three, and "a" is erased
        // from the front.
        static void Keep(std::vector<std::string>& lines, std::string line) {
            lines.push_back(std::move(line));
            if (lines.size() > kLinesKept) lines.erase(lines.begin());
        }
        SeveralLive& view_;
        Block& block_;
    };

    class RunFacade : public Screen {
      public:
        explicit RunFacade(SeveralLive& view) : view_(view) {}
        void Show(const PageModel&) override {}
        void LogLine(std::string_view) override {}
        void ShowBox(const BoxText& box, bool waits) override {
            view_.frame_.CheckSize();
            view_.run_plain_.ShowBox(box, waits);
            view_.box_ = box;
            view_.box_waits_ = waits;
            view_.Redraw();
        }
        void HideBox() override {
            if (!view_.box_) return;
            // A start-up box stays on the screen, above what follows.
            view_.box_waits_ = false;
            // The order matters: the box is drawn in its final form, committed with the frame, and
            // only then forgotten. Emptied earlier, it would be missing from the frame that stays;
            // kept longer, it would be drawn again in the next one.
            view_.Redraw();
            view_.frame_.Commit();
            view_.box_.reset();
        }
        void Note(std::string_view text) override {
            view_.frame_.CheckSize();
            view_.run_plain_.Note(text);
            view_.notes_.emplace_back(text);
            view_.Redraw();
        }
        void Resized() override { view_.Resized(); }
        void Summary(const std::vector<SummaryRow>& rows) override {
            view_.frame_.CheckSize();
            view_.run_plain_.Summary(rows);
            // On a small terminal the plain screen is the one that speaks, so the table is not
            // written a second time.
            if (view_.frame_.small()) return;
            view_.End();
            Write(SummaryTable(rows));
        }
        void Outcome(int status, std::string_view outcome, std::string_view text,
                     const std::optional<std::string>& result_file,
                     const std::optional<std::string>& result_file_error) override {
            view_.frame_.CheckSize();
            view_.run_plain_.Outcome(status, outcome, text, result_file, result_file_error);
            if (view_.frame_.small()) return;
            view_.End();
            std::string out;
            // The guidance stands above the outcome and is wrapped to the live width; the
            // outcome's text is written as it came.
            if (!guidance_.empty()) {
                for (const auto& line : WrapText(guidance_, LiveWidth())) out += line + "\n";
            }
            Write(out + std::string(text) + "\n");
        }
        void Guidance(std::string_view text) override {
            view_.run_plain_.Guidance(text);
            // Only kept here for the live view; Outcome() writes it once the blocks have ended.
            guidance_ = text;
        }

      private:
        SeveralLive& view_;
        std::string guidance_;
    };

    void Resized() {
        frame_.CheckSize();
        Redraw();
    }

    // A bar the page does not have gives an empty text. Otherwise the caption is padded to column
    // 12, so "Erase" with its indent (7) gets 5 spaces, and a longer caption gets at least one. A
    // width of 80 leaves 50 for the cells, the other 30 being for caption and percent.
    static std::string Bar(const PageModel& page, int id, std::string_view caption,
                           std::string_view percent, std::size_t width) {
        const auto it = page.bars.find(id);
        if (it == page.bars.end()) return {};
        std::string line = "  " + std::string(caption);
        line += Repeat(' ', line.size() < 12 ? 12 - line.size() : 1);
        return line + BarCells(it->second, width > 30 ? width - 30 : 10, '=') + " " +
               Printable(percent);
    }

    // A label the page lacks reads as empty, which the callers treat like a label without text.
    static std::string LabelOf(const PageModel& page, int id) {
        const auto it = page.labels.find(id);
        return it == page.labels.end() ? std::string() : it->second.text;
    }

    // The place, and the firmware it runs once its page says.
    static std::string Heading(const Block& block, std::size_t width) {
        // The place is cut to the width before the bold codes go around it, so that they are
        // neither counted nor cut off.
        std::string heading = Sgr("\x1b[1m") + Fit(Printable(block.place), width) + Sgr("\x1b[0m");
        if (!block.have_page) return heading;
        const std::string version = LabelOf(block.page, app::kFieldFirmwareVersion);
        if (!version.empty())
            heading += Fit(QTC_TR("  firmware ") + Printable(version),
                           width > block.place.size() ? width - block.place.size() : 0);
        return heading;
    }

    // The bars push their line even when the page has no such bar, so a block does not change its
    // height as bars come and go.
    void AddPageLines(const PageModel& page, std::size_t width,
                      std::vector<std::string>& lines) const {
        lines.push_back(Fit(Bar(page, firmware::kEraseBar, QTC_TR("Erase"),
                                LabelOf(page, app::kErasePercentLabel), width),
                            width));
        lines.push_back(Fit(Bar(page, firmware::kDownloadBar,
                                page.extended_groups ? QTC_TR("Groups") : QTC_TR("Download"),
                                LabelOf(page, app::kDownloadPercentLabel), width),
                            width));
        // A wait that is over has nothing to say in the last frame.
        if (!last_frame_) {
            lines.push_back(Fit(Bar(page, firmware::kWaitBar, QTC_TR("Wait"), "", width), width));
        }
        lines.push_back(Fit("  " + Printable(LabelOf(page, app::kStatusLabel)), width));
        for (const auto& line : CourseLines(page.course, width, last_frame_))
            lines.push_back(Fit(" " + line, width));
    }

    void AddBlockLines(const Block& block, std::size_t width,
                       std::vector<std::string>& lines) const {
        lines.push_back(Heading(block, width));
        // Before its first page a block is only its heading, with whatever log lines and notes it
        // has.
        if (block.have_page) AddPageLines(block.page, width, lines);
        for (const auto& line : block.log) lines.push_back(Fit("  " + line, width));
        for (const auto& note : block.notes) lines.push_back(Fit("  " + note, width));
    }

    // The run's own box and notes, below the blocks.
    void AddRunLines(std::size_t width, std::vector<std::string>& lines) const {
        if (box_) {
            const auto framed = LiveBox(*box_, box_waits_, width);
            lines.insert(lines.end(), framed.begin(), framed.end());
        }
        // The run's notes are wrapped in full, while those of a block are cut to one line each.
        for (const auto& note : notes_) {
            for (const auto& line : WrapText(note, width)) lines.push_back(line);
        }
    }

    std::vector<std::string> Lines(std::size_t width, std::size_t) const override {
        std::vector<std::string> lines;
        for (const auto& block : blocks_) AddBlockLines(block, width, lines);
        AddRunLines(width, lines);
        return lines;
    }

    // Counted from the very lines that would be drawn, so the height cannot differ from the
    // content.
    std::size_t Rows(std::size_t width) const override { return Lines(width, 0).size(); }
    void Quiet(bool quiet) override {
        run_plain_.quiet = quiet;
        for (auto& block : blocks_) block.plain.quiet = quiet;
    }
    // Committed notes are on the screen for good; kept here, they would appear again in the next
    // frame.
    void Committed() override { notes_.clear(); }

    // The blocks as they ended stay on the screen, and nothing redraws them below what
    // follows.
    void End() {
        // Both Summary() and Outcome() come here, and only the first one draws the last frame.
        if (ended_) return;
        // Set before the redraw, which leaves out the wait bar because of it. ended_ follows last,
        // since Redraw() does nothing once it is set.
        last_frame_ = true;
        Redraw();
        frame_.Commit();
        ended_ = true;
    }

    void Redraw() {
        if (!ended_) frame_.Redraw();
    }

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::deque<Block> blocks_;  // stays where it is as blocks are added
    // Declared after blocks_, so the facades are destroyed before the blocks they refer to.
    std::vector<std::unique_ptr<Screen>> screens_;
    std::unique_ptr<Screen> run_;
    PlainScreen run_plain_;
    std::optional<BoxText> box_;
    bool box_waits_ = false;
    std::vector<std::string> notes_;
    bool ended_ = false;
    bool last_frame_ = false;
    // Last on purpose of order: it is made when all that Lines() reads exists, and is destroyed
    // before any of it.
    LiveFrame frame_{*this};
};

}  // namespace
}  // namespace screens

std::unique_ptr<SeveralScreens> MakeSeveralScreens(ScreenKind kind) {
    if (kind == ScreenKind::kLive) return std::make_unique<screens::SeveralLive>();
    return std::make_unique<screens::SeveralLines>(kind == ScreenKind::kJson);
}

}  // namespace qtc::ui::cli
