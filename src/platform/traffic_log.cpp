#include "platform/traffic_log.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/time.h"

namespace qtc::platform {

bool TrafficLog::Open(const std::string& path, std::string* why) {
    std::lock_guard lock(mutex_);
    if (file_) return false;
    file_ = OpenStreamForWriting(path, why);
    if (!file_) return false;
    start_ = std::chrono::steady_clock::now();
    const auto second = RealTime(1000);
    if (second.count() > 0) protocol_per_real_ = 1e9 / static_cast<double>(second.count());
    error_.clear();
    writer_ = std::thread([this] { Writer(); });
    return true;
}

TrafficLog::~TrafficLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(mutex_);
    if (file_) {
        FlushLocked();
        if (std::fclose(file_) != 0 && error_.empty()) error_ = std::strerror(errno);
    }
}

void TrafficLog::Writer() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        wake_.wait_for(lock, RealTime(kFlushPeriodMs));
        FlushLocked();
    }
}

void TrafficLog::FlushLocked() {
    if (pending_.empty() || !error_.empty()) return;
    if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size() ||
        std::fflush(file_) != 0) {
        error_ = std::strerror(errno);
    }
    pending_.clear();
}

bool TrafficLog::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

std::string TrafficLog::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void TrafficLog::Line(std::string_view event, std::string_view fields) {
    std::lock_guard lock(mutex_);
    if (!file_ || !error_.empty()) return;
    const auto real =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    const auto t = static_cast<unsigned long long>(real * protocol_per_real_);
    std::string line = "{\"t\":" + std::to_string(t) + ",\"ev\":\"" + std::string(event) + "\"";
    line.append(fields);
    line += "}\n";
    pending_ += line;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

}  // namespace qtc::platform
