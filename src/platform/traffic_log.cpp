#include "platform/traffic_log.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/time.h"

namespace qtc::platform {

bool TrafficLog::Open(const std::string& path, std::string* why) {
    std::FILE* file = OpenStreamForWriting(path, why);
    if (!file) return false;
    if (!Open(file)) {
        std::fclose(file);
        if (why) *why = "the recording is open already";
        return false;
    }
    return true;
}

bool TrafficLog::Open(std::FILE* stream) {
    std::lock_guard lock(mutex_);
    if (file_ || !stream) return false;
    file_ = stream;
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
    std::unique_lock lock(mutex_);
    if (!file_) return;
    const std::string rest = TakeLocked();
    const bool failed = !error_.empty();
    lock.unlock();
    const bool written = failed || WriteOut(rest);
    const int closed = std::fclose(file_);
    lock.lock();
    if ((!written || closed != 0) && error_.empty()) error_ = std::strerror(errno);
}

void TrafficLog::Writer() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        wake_.wait_for(lock, RealTime(kFlushPeriodMs));
        if (!error_.empty()) continue;
        const std::string batch = TakeLocked();
        if (batch.empty()) continue;
        // Still held in memory while it waits for the file: it counts against the bound.
        writing_ = batch.size();
        lock.unlock();
        const bool written = WriteOut(batch);
        const int saved = errno;
        lock.lock();
        writing_ = 0;
        if (!written && error_.empty()) error_ = std::strerror(saved);
    }
}

std::string TrafficLog::TakeLocked() {
    std::string batch;
    batch.swap(pending_);
    if (dropped_ > 0) {
        batch += LineText("dropped", ",\"lines\":" + std::to_string(dropped_));
        dropped_ = 0;
    }
    return batch;
}

bool TrafficLog::WriteOut(const std::string& batch) {
    if (batch.empty()) return true;
    return std::fwrite(batch.data(), 1, batch.size(), file_) == batch.size() &&
           std::fflush(file_) == 0;
}

bool TrafficLog::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

std::string TrafficLog::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::uint64_t TrafficLog::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

std::string TrafficLog::LineText(std::string_view event, std::string_view fields) const {
    const auto real =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    const auto t = static_cast<unsigned long long>(real * protocol_per_real_);
    std::string line = "{\"t\":" + std::to_string(t) + ",\"ev\":\"" + std::string(event) + "\"";
    line.append(fields);
    line += "}\n";
    return line;
}

void TrafficLog::Line(std::string_view event, std::string_view fields) {
    // Made before the lock: the port thread holds it no longer than an append.
    std::string line = LineText(event, fields);
    std::lock_guard lock(mutex_);
    if (!file_ || !error_.empty()) return;
    if (pending_.size() + writing_ + line.size() > kMaxPendingBytes) {
        ++dropped_;
        ++dropped_total_;
        return;
    }
    pending_ += line;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: 0xAF becomes "af".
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
