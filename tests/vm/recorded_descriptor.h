#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "sim/controller.h"
#include "sim/recording.h"

namespace qtc::test {

// The emulator's descriptor with 11-bit coordinates (Logical Maximum 2047) in place of its
// 12, as another controller might describe itself.
inline std::string ElevenBitDescriptor() {
    const auto own = sim::Controller::ReportDescriptor();
    std::string descriptor(own.begin(), own.end());
    if (descriptor.at(36) == '\x0F') descriptor.at(36) = '\x07';
    return descriptor;
}

// A recording of one controller that described itself with `descriptor` and was sent
// nothing.
inline std::shared_ptr<const sim::Recording> RecordingDescribedAs(const std::string& descriptor) {
    std::string hex;
    for (const char c : descriptor) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        hex += digits;
    }
    return sim::ParseRecording(
               R"({"t":0,"ev":"header","program":"p","version":"1","format":2})"
               "\n"
               R"({"t":1,"ev":"attributes","path":"c","vendor":"F1E3","product":"1501"})"
               "\n"
               R"({"t":1,"ev":"caps","path":"c","usage_page":"FF00"})"
               "\n"
               R"({"t":1,"ev":"descriptor","path":"c","data":")" +
               hex +
               "\"}\n"
               R"({"t":2,"ev":"open","path":"c","handle":7})"
               "\n")
        .recording;
}

}  // namespace qtc::test
