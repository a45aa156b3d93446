#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <string>

#include "platform/linux/system_linux.h"
#include "platform/system.h"
#include "platform/translation.h"

namespace qtc::platform {
namespace {

// glibc's gettext over the project's catalogue. gettext itself picks the language
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) and converts the text to the locale's character set.
class GettextTranslator : public Translator {
  public:
    GettextTranslator() {
        const auto program = LinuxSystemInfo().ProgramPath();
        const auto folder = program ? FindLocaleFolder(*program, IsFolder) : std::nullopt;
        // Without a folder beside the program, gettext's own default is the installed one.
        if (folder) ::bindtextdomain(domain_.c_str(), folder->c_str());
    }
    const char* Translate(const char* english) const override {
        return ::dgettext(domain_.c_str(), english);
    }

  private:
    static bool IsFolder(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    const std::string domain_{kTextDomain};
};

}  // namespace

std::unique_ptr<Translator> MakePlatformTranslator() {
    return std::make_unique<GettextTranslator>();
}

void UseOperatorLanguage() {
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    static const std::unique_ptr<Translator> gettext = MakePlatformTranslator();
    InstallTranslator(gettext.get());
}

}  // namespace qtc::platform
