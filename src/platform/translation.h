#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::platform {

// The message catalogue's name: one for every program of the project.
inline constexpr std::string_view kTextDomain = "qtc3300-fwupdate";

// The project's own texts in the operator's language. The controller's texts, the boxes
// of the update and everything a machine reads (JSON, the result file, the history) are
// never passed through it.
class Translator {
  public:
    virtual ~Translator() = default;
    // `english` in the operator's language, or `english` itself where there is none. The
    // text returned lives as long as the process.
    virtual const char* Translate(const char* english) const = 0;
};

// Every text as it is written in the code.
class EnglishTranslator : public Translator {
  public:
    const char* Translate(const char* english) const override { return english; }
};

// The platform's catalogue for the language of the process locale: gettext on Linux
// (the catalogue found beside the program), English on Windows.
std::unique_ptr<Translator> MakePlatformTranslator();

// Installs `translator` (null: English) and returns the one installed before. Until a
// program asks for the operator's language, every text is English: so it is in tests.
const Translator* InstallTranslator(const Translator* translator);

// Linux: the process locale from the environment (numbers stay in the C locale's notation,
// so that what is printed for machines reads the same everywhere) and the gettext catalogue
// installed; Windows: nothing, every text is English. First thing in a program's main after
// its descriptors.
void UseOperatorLanguage();

// `english` through the installed translator. Keeps printf's format check of `english`.
[[gnu::format_arg(1)]] const char* Tr(const char* english);

// `pattern` with {1} ... {9} replaced by `values` in order; a translation may move them.
// A number that has no value stays as written.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// Where the catalogues of a program at `program_path` are: `share/locale` in the nearest
// of the program's folder's ancestors that has one (`/usr/bin/x`: `/usr/share/locale`;
// in the build tree the build folder's). `is_folder` tells whether a path is a folder.
std::optional<std::string> FindLocaleFolder(
    std::string_view program_path, const std::function<bool(const std::string&)>& is_folder);

}  // namespace qtc::platform

// A text of ours shown to the operator in their language; the catalogue's keyword.
#define QTC_TR(text) ::qtc::platform::Tr(text)
// A text of ours marked for the catalogue where it is defined, translated where it is shown.
#define QTC_TR_NOOP(text) text
