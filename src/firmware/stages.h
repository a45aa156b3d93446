#pragma once

#include <string_view>

#include "firmware/stage_host.h"

namespace qtc::firmware {

// Product IDs, upper-case hex, under which the controller families run their boot loaders.
inline constexpr std::string_view kLoaderIds[] = {"15FF", "62FF", "33FF"};

// True when the device path names a controller in its boot loader: any loader id anywhere
// in the path, case-blind. An empty path is no loader.
bool IsLoader(std::string_view device_path);

// Has the controller invalidate its application and restart into its boot loader.
// 1 on success, 0 on failure (with one line in the host's error log).
int RunEraseStage(StageHost& host);

// Writes the host's image into a controller that runs its boot loader, has it check the
// image and restart. On success the controller is released and the download wait runs.
// 1 on success, 0 on failure (the handle is then still held).
int RunDownloadStage(StageHost& host);

}  // namespace qtc::firmware
