#pragma once

#include <string_view>

namespace qtc::platform {

// The debugger output: one line per trace.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void Write(std::string_view line) = 0;
};

class StderrTrace : public TraceSink {
  public:
    void Write(std::string_view line) override;
};

// Writes one trace line through the installed sink; a trailing newline is dropped.
void Trace(std::string_view line);

}  // namespace qtc::platform
