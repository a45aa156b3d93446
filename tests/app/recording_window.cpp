/*
 * Stands in for the update page's window in tests: it takes its controls from the program's own
 * page template, then applies each call to plain maps instead of a screen. Label refreshes and
 * repaints end in Snap, which copies the whole state, so a test can look back at earlier screens.
 */
#include "app/recording_window.h"

#include "dialog_template.h"

namespace qtc::test {

RecordingWindow::RecordingWindow(app::MessageLoop& loop, bool has_sheet) : LoopWindow(loop) {
    for (const auto& control : resources::UpdatePageTemplate().controls) {
        // Controls with a negative id are left out, so HasControl denies them.
        if (control.id < 0) continue;
        if (control.kind == resources::ControlKind::kProgress) {
            bars_[control.id] = Bar{};
        } else {
            labels_[control.id] = Label{std::string(control.text), true};
        }
    }
    if (has_sheet) sheet_ = {{1, true}, {2, true}};
}

void RecordingWindow::ShowControl(int id, bool visible) {
    if (auto it = labels_.find(id); it != labels_.end()) it->second.visible = visible;
}

void RecordingWindow::SetLabelTexts(std::span<const app::LabelText> labels) {
    for (const auto& label : labels) {
        if (auto it = labels_.find(label.id); it != labels_.end()) it->second.text = label.text;
    }
    Snap("refresh");
}

void RecordingWindow::SetBarRange(int id, std::uint16_t low, std::uint16_t high) {
    // at() throws for an id that is no bar, whereas unknown label ids are skipped quietly.
    bars_.at(id).low = low;
    bars_.at(id).high = high;
}

void RecordingWindow::SetBarPos(int id, int position) {
    bars_.at(id).position = position;
}

void RecordingWindow::SetBarStep(int id, int step) {
    bars_.at(id).step = step;
}

void RecordingWindow::SetLabelColors(int id, std::uint32_t text, std::uint32_t background) {
    colors_[id] = {text, background};
}

bool RecordingWindow::HideSheetControl(int id) {
    if (sheet_.empty()) return false;
    sheet_[id] = false;
    return true;
}

void RecordingWindow::ShowBox(const Box& box) {
    // Recorded before the callback runs, so on_box already finds this box last in `boxes`.
    boxes.push_back({box.owned, box.text, box.caption, box.flags});
    if (on_box) {
        on_box(*this, boxes.back());
    } else {
        CloseBox();
    }
}

void RecordingWindow::Snap(const char* why) {
    if (!record_snapshots) return;
    snapshots.push_back({why, labels_, bars_, title_, WaitCursorDepth()});
}

}  // namespace qtc::test
