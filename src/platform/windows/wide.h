// Paths on Windows: UTF-8 inside the program, wide at the system's calls, so that a folder
// whose name the ANSI code page cannot hold still works.
#pragma once

#include <cstddef>
#include <string>

#include "platform/windows/win32.h"

namespace qtc::platform {

std::wstring WideText(const std::string& utf8);
std::string Utf8Text(const std::wstring& wide);
// From this length on a path goes to the system in the extended form: a folder's path
// must leave room for a file name of 8.3 within MAX_PATH.
inline constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// The path as the wide calls take it. One of kPlainPathLimit characters or more is made
// full (relative parts and `..` resolved, backslashes only) and given in the extended
// form: \\?\C:\... for a drive, \\?\UNC\server\share\... for a share. A path already
// in that form, or a device's (\\.\), is left as it is.
std::wstring SystemPath(const std::string& utf8_path);

// The length of the path's root, which no folder is made for: "C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"; 0 for a relative path.
std::size_t RootLength(const std::string& path);

// PrepareFolder with the folder-making call given, for tests that answer as a system
// with folders the user may not list does.
using MakeDirectory = decltype(&::CreateDirectoryW);
bool PrepareFolderWith(const std::string& path, MakeDirectory make, std::string* why);

}  // namespace qtc::platform
