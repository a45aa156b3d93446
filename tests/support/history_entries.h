// The history file's entries as a test reads them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace qtc::test {

// The entries of `history` that end an update, in order: the "in_progress" lines an update
// writes while it runs are superseded by its end and left out. A line that is no JSON
// object fails the test.
inline std::vector<Json> EndedEntries(std::string_view history) {
    std::vector<Json> entries;
    while (!history.empty()) {
        const auto end = history.find('\n');
        const std::string_view line = history.substr(0, end);
        history.remove_prefix(end == std::string_view::npos ? history.size() : end + 1);
        if (line.empty()) continue;
        auto json = ParseJson(line);
        if (!json || !json->AsObject()) {
            ADD_FAILURE() << "not a history entry: " << line;
            continue;
        }
        const Json* outcome = json->Get("outcome");
        if (outcome && outcome->String() && *outcome->String() == "in_progress") continue;
        entries.push_back(std::move(*json));
    }
    return entries;
}

}  // namespace qtc::test
