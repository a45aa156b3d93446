#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/single_instance.h"

namespace qtc::test {

// Single-instance guards inside the test process: a name exists while a handle made for it
// is open. `Hold(name)` stands for a copy that is already running.
class TestInstanceGuard : public platform::InstanceGuard {
  public:
    std::unique_ptr<platform::InstanceHandle> Create(std::string_view name,
                                                     bool& already_existed) override;
    // A running copy's handle on `name`.
    std::unique_ptr<platform::InstanceHandle> Hold(std::string_view name);
    // Handles open on `name` now.
    int OpenHandles(std::string_view name) const;
    // Names passed to Create, in order.
    std::vector<std::string> Created() const;
    // Create fails (null, not existing) from now on.
    bool fail = false;
    // What Holder tells of any name.
    std::optional<platform::InstanceHolder> holder;
    std::optional<platform::InstanceHolder> Holder(std::string_view) const override {
        return holder;
    }

  private:
    friend class TestInstanceHandle;
    void Close(const std::string& name);

    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> open_;
    std::vector<std::string> created_;
};

// Power readings in turn: each Read gives the next of `readings`, the last one again once
// they run out ({online, no battery} when there are none).
class TestPower : public platform::PowerSource {
  public:
    platform::PowerStatus Read() const override;
    void Script(std::vector<platform::PowerStatus> readings);
    int Reads() const;

  private:
    mutable std::mutex mutex_;
    std::vector<platform::PowerStatus> readings_;
    mutable std::size_t next_ = 0;
    mutable int reads_ = 0;
};

}  // namespace qtc::test
