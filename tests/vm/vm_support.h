#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qtc::test {

// Generous bounds for what the guest kernel does on its own time (device add and
// removal); they bound a failure, they do not measure anything.
inline constexpr std::chrono::milliseconds kKernelLimit{20000};

std::string ReadText(const std::string& path);

// The uhid devices of (vendor, product) now present, as their sysfs folders.
std::vector<std::string> UhidDevices(std::uint16_t vendor, std::uint16_t product);

// The hidraw node ("hidraw3") of a uhid device of (vendor, product), other than
// `except`, once it is there; nullopt when none appears within `limit`.
std::optional<std::string> AwaitHidraw(std::uint16_t vendor, std::uint16_t product,
                                       const std::string& except = {},
                                       std::chrono::milliseconds limit = kKernelLimit);

// Whether no uhid device of (vendor, product) is left within `limit`.
bool AwaitNoDevice(std::uint16_t vendor, std::uint16_t product,
                   std::chrono::milliseconds limit = kKernelLimit);

}  // namespace qtc::test
