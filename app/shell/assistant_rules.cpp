#include "shell/assistant_rules.hpp"

#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "shell/opener_rule.hpp"
#include "tunnel/notify.hpp"

namespace tolvane::shell {

std::optional<std::string> usable_target(const std::optional<std::string>& target) {
  if (!target || target->empty() || !tunnel::valid_page_target(*target)) return std::nullopt;
  return target;
}

std::string notify_open_link_script(std::string_view target) {
  // A JSON string is a JavaScript string literal; "\u2028" and "\u2029" too, since ES2019.
  const std::string literal = nlohmann::json(std::string(target)).dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace);
  return "window.notifyOpenLink && window.notifyOpenLink(" + literal + ")";
}

Expected<AssistantAddress, std::string> assistant_address(std::string_view server,
                                                          const std::optional<std::string>& target) {
  std::optional<std::string> query;
  if (target) query = "open=" + *target;
  auto url = query ? net::replace_path(server, kAssistantPath, std::string_view(*query))
                   : net::replace_path(server, kAssistantPath);
  if (!url) return unexpected("服务器地址不对:" + std::string(server));
  // The origin is the server's: a path or query takes no part in it.
  return AssistantAddress{*url, net::origin_text(*url)};
}

std::string browser_address(std::string_view server) { return net::join_api(server, kAssistantPath); }

NavigationVerdict assistant_navigation(std::string_view uri) {
  // The scheme as written (the web view hands over canonical addresses): the rule looks at nothing
  // else, and a strict parse of the rest could refuse an address the web allows.
  const std::string scheme = opener_scheme(uri);
  if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob" || scheme == "about")
    return NavigationVerdict::allow;
  if (scheme == "tel" || scheme == "mailto") return NavigationVerdict::to_opener;
  return NavigationVerdict::refuse;
}

NewWindowVerdict assistant_new_window(std::string_view uri, std::string_view window_origin) {
  if (net::origin_text(uri) == window_origin) return NewWindowVerdict::extra_window;
  const std::string scheme = opener_scheme(uri);
  if (scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto") return NewWindowVerdict::to_opener;
  return NewWindowVerdict::ignore;
}

AuthorizationRoute authorization_route(std::string_view url, std::string_view server) {
  const auto scheme = net::url_scheme(url);
  if (!scheme) return AuthorizationRoute::nothing;
  if (net::url_scheme(server) && net::same_origin(url, server)) return AuthorizationRoute::window;
  if (*scheme == "http" || *scheme == "https") return AuthorizationRoute::opener;
  return AuthorizationRoute::nothing;
}

bool WindowLabels::take(std::string_view label) {
  std::lock_guard lock(mutex_);
  return labels_.emplace(label).second;
}

void WindowLabels::give_back(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = labels_.find(label); it != labels_.end()) labels_.erase(it);
}

bool WindowLabels::contains(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return labels_.find(label) != labels_.end();
}

std::string label_in_use_error(std::string_view label) {
  return "a window labelled " + std::string(label) + " already exists";
}

std::string extra_window_label(std::uint32_t n) { return std::string(kAssistantWindow) + "-" + std::to_string(n); }

}  // namespace tolvane::shell
