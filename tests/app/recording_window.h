#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/loop_window.h"

namespace qtc::test {

// A page window that keeps what a screen would show, and a snapshot of all of it at every
// refresh and repaint: every label's text and visibility, each bar, the title, the icons
// and the cursor depth. Its boxes are recorded and dismissed at once unless `on_box` says
// otherwise (it runs inside the box; call CloseBox to end it).
class RecordingWindow : public app::LoopWindow {
  public:
    struct Bar {
        std::uint16_t low = 0;
        std::uint16_t high = 100;  // a new bar's range, as the platform's
        int position = 0;
        int step = 10;
        bool operator==(const Bar&) const = default;
    };
    struct Label {
        std::string text;
        bool visible = true;
        bool operator==(const Label&) const = default;
    };
    struct Snapshot {
        std::string why;  // "refresh", "repaint"
        std::map<int, Label> labels;
        std::map<int, Bar> bars;
        std::string title;
        int cursor_depth = 0;
        const std::string& Text(int id) const { return labels.at(id).text; }
    };
    struct BoxRecord {
        bool owned;
        std::string text;
        std::string caption;
        std::uint32_t flags;
    };

    explicit RecordingWindow(app::MessageLoop& loop, bool has_sheet = true);

    bool HasControl(int id) const override { return labels_.contains(id) || bars_.contains(id); }
    void ShowControl(int id, bool visible) override;
    void SetLabelTexts(std::span<const app::LabelText> labels) override;
    void SetBarRange(int id, std::uint16_t low, std::uint16_t high) override;
    void SetBarPos(int id, int position) override;
    void SetBarStep(int id, int step) override;
    void RepaintNow() override { Snap("repaint"); }
    void SetLabelFont(int id, int height) override { font_heights_[id] = height; }
    void SetLabelColors(int id, std::uint32_t text, std::uint32_t background) override;
    void SetTitle(std::string_view title) override { title_ = title; }
    void SetIcons(int icon) override {
        icon_ = icon;
        ++icon_sets_;
    }
    bool HideSheetControl(int id) override;

    // Current state.
    const Label& LabelOf(int id) const { return labels_.at(id); }
    const Bar& BarOf(int id) const { return bars_.at(id); }
    const std::string& Title() const { return title_; }
    int Icon() const { return icon_; }
    int IconSets() const { return icon_sets_; }
    int FontHeight(int id) const { return font_heights_.count(id) ? font_heights_.at(id) : 0; }
    std::pair<std::uint32_t, std::uint32_t> Colors(int id) const { return colors_.at(id); }
    bool SheetControlVisible(int id) const { return sheet_.at(id); }

    std::vector<Snapshot> snapshots;
    std::vector<BoxRecord> boxes;
    std::vector<int> cursor_changes;
    std::function<void(RecordingWindow&, const BoxRecord&)> on_box;
    bool record_snapshots = true;

  protected:
    void ShowBox(const Box& box) override;
    void CursorChanged(int depth) override { cursor_changes.push_back(depth); }

  private:
    void Snap(const char* why);

    std::map<int, Label> labels_;
    std::map<int, Bar> bars_;
    std::map<int, int> font_heights_;
    std::map<int, std::pair<std::uint32_t, std::uint32_t>> colors_;
    std::map<int, bool> sheet_;
    std::string title_;
    int icon_ = 0;
    int icon_sets_ = 0;
};

}  // namespace qtc::test
