#include "platform/translation.h"

#include <atomic>

namespace qtc::platform {
namespace {

const EnglishTranslator& English() {
    static const EnglishTranslator english;
    return english;
}

std::atomic<const Translator*>& Installed() {
    static std::atomic<const Translator*> installed{&English()};
    return installed;
}

// Ancestors searched above the program's folder: the build tree nests programs three
// folders deep.
constexpr int kLocaleSearchDepth = 4;

}  // namespace

const Translator* InstallTranslator(const Translator* translator) {
    return Installed().exchange(translator ? translator : &English());
}

const char* Tr(const char* english) {
    return Installed().load()->Translate(english);
}

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool slot = pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
                          pattern[i + 1] >= '1' && pattern[i + 1] <= '9';
        const auto index = slot ? static_cast<std::size_t>(pattern[i + 1] - '1') : values.size();
        if (index < values.size()) {
            out += *(values.begin() + index);
            i += 2;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::optional<std::string> FindLocaleFolder(
    std::string_view program_path, const std::function<bool(const std::string&)>& is_folder) {
    std::string folder(program_path);
    for (int depth = 0; depth <= kLocaleSearchDepth; ++depth) {
        const auto slash = folder.find_last_of("/\\");
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        folder.resize(slash);
        if (depth == 0) continue;  // the program's own folder holds programs, not `share`
        const std::string candidate = folder + "/share/locale";
        if (is_folder(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace qtc::platform
