#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "support/test_services.h"
#include "transport/device_api.h"

namespace qtc::test {

using Bytes = std::vector<std::uint8_t>;

// Waits (in real time, bounded generously) until `done` holds.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline sim::Scenario MustParse(const std::string& text) {
    auto parsed = sim::ParseScenario(text);
    EXPECT_TRUE(parsed.scenario) << parsed.error;
    return parsed.scenario.value_or(sim::Scenario{});
}

// Emulated controllers installed as the HID system, with the clock scaled down 100 times
// unless a fixture asks for less.
class SimTest : public ::testing::Test {
  protected:
    explicit SimTest(std::uint32_t divisor = 100) : services_(&hid_, divisor) {}
    // The controllers stop before the test clock goes.
    ~SimTest() override {
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }

    sim::Controller& AddController(const std::string& scenario = "") {
        return hid_.Add(MustParse(scenario));
    }

    // The vendor collection's record as discovery reports it: the last one found.
    transport::DeviceRecord Discover() {
        transport::DeviceRecord record;
        transport::EnumerateHidDevices(&record, [](void* context, const char* path, const char*,
                                                   std::int32_t in, std::int32_t out) {
            auto* r = static_cast<transport::DeviceRecord*>(context);
            std::strncpy(r->DevicePath, path, sizeof r->DevicePath - 1);
            r->InputReportLength = in;
            r->OutputReportLength = out;
            return 1;
        });
        return record;
    }

    sim::SimHid hid_;
    TestServices services_;
};

// Records what a controller sends, for tests of the controller alone.
class RecordingSink : public sim::ControllerSink {
  public:
    struct Input {
        sim::Collection collection;
        Bytes report;
    };
    void OnInput(sim::Collection collection, std::span<const std::uint8_t> report) override {
        std::lock_guard lock(mutex_);
        inputs_.push_back({collection, Bytes(report.begin(), report.end())});
    }
    void OnLeave() override {
        std::lock_guard lock(mutex_);
        events_.push_back("leave");
    }
    void OnJoin(std::uint16_t product_id) override {
        std::lock_guard lock(mutex_);
        char text[16];
        std::snprintf(text, sizeof text, "join %04X", product_id);
        events_.push_back(text);
    }
    std::vector<Input> Inputs() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    // Vendor reports sent since the last call.
    std::vector<Bytes> TakeReplies() {
        std::lock_guard lock(mutex_);
        std::vector<Bytes> replies;
        for (auto& input : inputs_) {
            if (input.collection == sim::Collection::kVendor) replies.push_back(input.report);
        }
        inputs_.clear();
        return replies;
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Input> inputs_;
    std::vector<std::string> events_;
};

}  // namespace qtc::test
