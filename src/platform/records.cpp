#include "platform/records.h"

#include <ctime>

#include "platform/file.h"

namespace qtc::platform {

FixedRecordFolder::FixedRecordFolder(std::string folder, bool private_folder)
    : folder_(std::move(folder)), private_(private_folder) {
    if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
}

std::optional<std::string> FixedRecordFolder::Prepare(std::string* why) {
    if (!PrepareFolder(folder_, private_, why)) return std::nullopt;
    return folder_;
}

std::string UtcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace qtc::platform
