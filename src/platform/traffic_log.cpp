#include "platform/traffic_log.h"

#include <cerrno>
#include <cstring>

#include "platform/time.h"

namespace qtc::platform {

bool TrafficLog::Open(const std::string& path, std::string* why) {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    start_ = std::chrono::steady_clock::now();
    const auto second = RealTime(1000);
    if (second.count() > 0) protocol_per_real_ = 1e9 / static_cast<double>(second.count());
    error_.clear();
    return true;
}

TrafficLog::~TrafficLog() {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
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
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        error_ = std::strerror(errno);
    }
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

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace qtc::platform
