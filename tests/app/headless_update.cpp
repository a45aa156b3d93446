/*
 * Runs one update page on its own message loop without a screen and measures how long the download
 * and the restarts take. The loop delivers to a timing layer, which reads the page's state before
 * and after passing each call on and so recognises the stages from outside. The run ends on a page
 * event, a pending quit or the time limit, and the totals are then copied out.
 */
#include "app/headless_update.h"

#include <optional>

namespace qtc::test {

// Hands everything to the page and times the download step.
class HeadlessUpdate::Timing : public app::PageHandlers {
  public:
    explicit Timing(app::CUpdatePage& page) : page_(page) {}
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        // Both stage flags must be read before the page handles the message, because the handler
        // changes the fields they test.
        const bool download =
            message == app::UM_UPDATE_STEP && page_.EraseDone && !page_.DownloadDone;
        const auto start = std::chrono::steady_clock::now();
        const bool erase = message == app::UM_UPDATE_STEP && page_.ImageLoaded && !page_.EraseDone;
        const auto result = page_.OnPageMessage(message);
        const auto now = std::chrono::steady_clock::now();
        if (download) download_ += now - start;
        // A restart was asked for: the erase stage, or the download stage.
        if ((erase && page_.EraseDone && page_.WaitSeconds == 0 && !page_.IsLoader()) ||
            (download && page_.DownloadDone)) {
            restarted_ = now;
        }
        return result;
    }
    void OnTimer(unsigned timer) override {
        // Only a tick that takes the handle from zero to nonzero ends an absence, so later ticks
        // with the controller held add nothing.
        const bool held = page_.DeviceHandle != 0;
        page_.OnTimer(timer);
        if (timer == app::kPresenceTimer && !held && page_.DeviceHandle != 0 && restarted_) {
            away_ += std::chrono::steady_clock::now() - *restarted_;
            restarted_.reset();
        }
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        return page_.OnDeviceChange(event, data);
    }
    std::chrono::nanoseconds download_{};
    std::chrono::nanoseconds away_{};
    std::optional<std::chrono::steady_clock::time_point> restarted_;

  private:
    app::CUpdatePage& page_;
};

HeadlessUpdate::HeadlessUpdate() : window_(loop_), page_(std::make_unique<app::CUpdatePage>()) {
    window_.record_snapshots = false;
    page_->AttachWindow(&window_);
    timing_ = std::make_unique<Timing>(*page_);
    loop_.SetHandlers(timing_.get());
}

HeadlessUpdate::~HeadlessUpdate() {
    // The loop lets go of the handlers first, as they refer to the page destroyed next.
    loop_.SetHandlers(nullptr);
    page_.reset();
}

UpdateOutcome HeadlessUpdate::Run(std::chrono::milliseconds limit) {
    UpdateOutcome outcome;
    page_->events.finished = [&] { outcome.finished = true; };
    page_->events.final_failure = [&] { outcome.final_failure = true; };
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    page_->OnInitDialog();
    while (!outcome.finished && !outcome.final_failure && !loop_.QuitPending() &&
           std::chrono::steady_clock::now() < end) {
        loop_.RunOne(std::chrono::milliseconds(5));
    }
    outcome.ended = loop_.QuitPending();
    outcome.total = std::chrono::steady_clock::now() - start;
    outcome.download = timing_->download_;
    outcome.away = timing_->away_;
    outcome.log = page_->ErrorLog;
    // The callbacks capture the local outcome by reference and must not outlive this call.
    page_->events = {};
    return outcome;
}

}  // namespace qtc::test
