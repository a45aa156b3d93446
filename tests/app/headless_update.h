#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/message_loop.h"
#include "app/recording_window.h"
#include "app/update_page.h"

namespace qtc::test {

struct UpdateOutcome {
    bool finished = false;       // the finish step ran
    bool final_failure = false;  // the result file was written
    bool ended = false;          // the page asked the loop to end (target version)
    std::chrono::nanoseconds total{};
    std::chrono::nanoseconds download{};  // the download step's handler
    // From each restart the page asked for to the attach that found the controller back.
    std::chrono::nanoseconds away{};
    std::string log;
};

// One update page on a window that keeps no history, run from its initialisation to its
// end, with whatever services the caller installed.
class HeadlessUpdate {
  public:
    HeadlessUpdate();
    ~HeadlessUpdate();
    // Runs until the finish step, the final failure or the end of the program, or `limit`
    // of real time.
    UpdateOutcome Run(std::chrono::milliseconds limit);
    app::CUpdatePage& Page() { return *page_; }

  private:
    class Timing;
    app::MessageLoop loop_;
    RecordingWindow window_;
    std::unique_ptr<app::CUpdatePage> page_;
    std::unique_ptr<Timing> timing_;
};

}  // namespace qtc::test
