#pragma once

#include <string>
#include <vector>

#include "app/controller_list.h"

namespace qtc::ui::cli {

// --list: one block per controller, or with `json` one object per line; `check` adds
// whether an update would run on each (--check).
std::string ListingText(const std::vector<app::ControllerReport>& reports, bool json,
                        bool check = false);

// The places of the controllers found, one per line, for an error that names them.
std::string PlacesText(const std::vector<transport::FoundController>& found);

}  // namespace qtc::ui::cli
