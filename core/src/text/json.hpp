// JSON text output that never throws on strings holding invalid UTF-8: such bytes become U+FFFD.
// nlohmann::json (sorted keys) serves tunnel messages and state files; ordered_json keeps the
// insertion order for config.json and UI events.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tolvane::text {

// One line, no spaces.
std::string dump_compact(const nlohmann::json& j);
std::string dump_compact(const nlohmann::ordered_json& j);

// Indented by two spaces, for files a person may read.
std::string dump_pretty2(const nlohmann::ordered_json& j);

}  // namespace tolvane::text
