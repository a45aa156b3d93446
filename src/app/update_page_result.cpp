#include <string>

#include "app/update_page.h"
#include "app/update_page_text.h"
#include "dialog_template.h"
#include "firmware/builtin_image.h"
#include "firmware/stages.h"
#include "platform/file.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "protocol/commands.h"

namespace qtc::app {
using page_text::BufferText;
using page_text::Format;
using page_text::kUnknown;

std::optional<std::string> CUpdatePage::ResultFilePath() const {
    if (result_file_override_) return result_file_override_;
    auto program = platform::Current().system->ProgramPath();
    if (!program) return std::nullopt;
    return platform::FolderOf(*program) + std::string(kResultFileName);
}

void CUpdatePage::WriteResultFile() {
    const auto path = ResultFilePath();
    if (!path) {
        platform::Trace("result file: the program's path cannot be read");
        return;
    }
    std::string why;
    if (!platform::ReplaceFileContents(*path, "FAIL\r\n" + ErrorLog, &why))
        platform::Trace("result file " + *path + " " + why);
}

}  // namespace qtc::app
