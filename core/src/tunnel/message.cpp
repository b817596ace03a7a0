// Reading a text message of the service (see message.hpp).
#include "tunnel/message.hpp"

#include "text/json_owned.hpp"

namespace tolvane::tunnel {

nlohmann::json parse_message(std::string text) { return text::parse_json_owned(std::move(text)); }

}  // namespace tolvane::tunnel
