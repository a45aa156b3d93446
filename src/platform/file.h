#pragma once

#include <string>
#include <string_view>

namespace qtc::platform {

// Gives the file at `path` exactly `bytes`, creating it when it does not exist. The file is
// opened before anything is cut, so a file that cannot be opened keeps what it held. On
// failure returns false and, when given, sets `why` to a short reason.
bool ReplaceFileContents(const std::string& path, std::string_view bytes,
                         std::string* why = nullptr);

// The folder part of a file path, with its final separator ("" when there is none).
std::string FolderOf(const std::string& path);

}  // namespace qtc::platform
