// Every dump goes through error_handler_t::replace so that a string from a file name or a child's
// output can never make serialisation throw.
#include "text/json.hpp"

#include <nlohmann/json.hpp>

namespace tolvane::text {

std::string dump_compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty2(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvane::text
