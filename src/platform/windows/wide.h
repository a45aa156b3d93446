// Paths on Windows: UTF-8 inside the program, wide at the system's calls, so that a folder
// whose name the ANSI code page cannot hold still works.
#pragma once

#include <string>

namespace qtc::platform {

std::wstring WideText(const std::string& utf8);
std::string Utf8Text(const std::wstring& wide);
// The path as the wide calls take it; a full path too long for the plain form in the
// extended form (\\?\, backslashes only).
std::wstring SystemPath(const std::string& utf8_path);

}  // namespace qtc::platform
