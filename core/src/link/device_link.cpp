// The device-link sign-in and the sign-out (see device_link.hpp).
//
// The poll loop checks for cancellation once per cycle, right after its wait, so a cancel takes
// effect within one interval; the requests themselves are bounded by their own time limit.
#include "link/device_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "hand/changes.hpp"
#include "hand/version.hpp"
#include "hand/state_files.hpp"
#include "jobs/registry.hpp"
#include "net/url.hpp"
#include "platform/system_info.hpp"
#include "rt/executor.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace tolvane::link {
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using Result = Expected<void, std::string>;

Result fail(std::string_view text) { return unexpected(std::string(text)); }

// The answer's body as an object: anything unreadable or not an object counts as an empty one.
json body_object(const net::HttpResponse& r) {
  if (r.body_error) return json::object();
  json v = text::parse_json(r.body);
  return v.is_object() ? v : json::object();
}

std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative integer that fits 64 bits. Negative, fractional and larger numbers (which the
// parser keeps as floating point), and every other type, are not a count.
std::optional<std::uint64_t> count_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool is_2xx(unsigned status) { return status >= 200 && status < 300; }

// The failure text of an answer outside 2xx.
std::string answer_error(const json& body, std::string_view fallback) {
  if (auto e = string_at(body, "error")) return text::clean_service_text(*e, kErrorMaxChars);
  return std::string(fallback);
}

// Strictly more than `lifetime` units have passed. Compared in whole units plus the remainder, so
// that a lifetime near 2^64 never has to become a duration.
bool lifetime_passed(Clock::duration elapsed, std::uint64_t lifetime, std::chrono::milliseconds unit) {
  if (elapsed <= Clock::duration::zero()) return false;
  const auto unit_d = std::chrono::duration_cast<Clock::duration>(unit);
  const auto whole = static_cast<std::uint64_t>(elapsed / unit_d);
  return whole > lifetime || (whole == lifetime && elapsed % unit_d > Clock::duration::zero());
}

// The page is opened by a task of its own: the sign-in neither waits for it nor sees it fail.
void start_authorization_page(const AuthorizationPageOpener& open_page, const std::string& url) {
  if (!open_page) return;
  asio::post(rt::executor(), [open_page, url] {
    try {
      open_page(url);
    } catch (...) {
      // A missing window or browser is not the sign-in's failure.
    }
  });
}

struct Approval {
  std::string token;
  std::optional<std::string> device_id;
  std::string device_name;
  std::optional<std::string> account;
};

Approval read_approval(const json& body, const std::string& sent_name) {
  Approval a;
  a.token = string_at(body, "token").value_or("");
  const json device = body.contains("device") ? body["device"] : json();
  if (auto id = string_at(device, "id")) a.device_id = text::clean_service_text(*id, kDeviceIdMaxChars);
  if (auto name = string_at(device, "name")) {
    a.device_name = text::clean_service_text(*name, kDeviceNameMaxChars);
  } else {
    a.device_name = sent_name;
  }
  if (auto account = string_at(body, "account")) a.account = text::clean_service_text(*account, kAccountMaxChars);
  return a;
}

// Stores the credentials and hands them to the runner. The session still running with the old
// credentials (online, or waiting for its hello answer) is ended as stopped, so the runner connects
// with the new token at once instead of keeping the old session up.
Result finish(Hand& hand, Approval a) {
  auto saved = update_config(hand, [&a](HandConfig& c) {
    c.token = std::move(a.token);
    c.device_id = std::move(a.device_id);
    c.device_name = std::move(a.device_name);
    c.account = std::move(a.account);
  });
  set_link_status(hand, LinkConnecting{0, std::nullopt});
  hand.session_stop.notify_all();
  hand.runner_wake.notify_all();
  push_activity(hand, "system", "login", kLoggedInSummary, true, std::nullopt);
  if (!saved) return unexpected(std::move(saved.error()));
  return {};
}

asio::awaitable<Result> sign_in(HandPtr hand, AuthorizationPageOpener open_page, LinkTimings t) {
  const std::uint64_t attempt = ++hand->link_attempt;
  const HandConfig config = config_snapshot(*hand);
  const std::string start_url = net::join_api(config.server, kStartPath);
  const std::string poll_url = net::join_api(config.server, kPollPath);

  if (auto ok = net::check_transport(start_url); !ok) co_return fail(std::string(kNoConnectionPrefix) + ok.error());
  const json start_body = {{"name", config.device_name},
                           {"os", platform::kOsName},
                           {"arch", platform::arch_name()},
                           {"version", kAgentVersion},
                           {"machine", config.machine_id}};
  auto started = co_await net::http_post_json(start_url, text::dump_compact(start_body), t.request_limit);
  if (!started) co_return fail(std::string(kNoConnectionPrefix) + started.error().text());
  const json start_answer = body_object(*started);
  if (!is_2xx(started->status)) co_return fail(answer_error(start_answer, kStartFailedText));

  const StartAnswer req = read_start_answer(start_answer);
  set_link_status(*hand, LinkLinking{req.code, req.url});
  start_authorization_page(open_page, req.url);
  const auto linking_since = Clock::now();

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const json poll_body = {{"link", req.link}};
  const std::string poll_text = text::dump_compact(poll_body);
  for (;;) {
    timer.expires_after(t.second * static_cast<int>(req.interval));
    co_await timer.async_wait(asio::use_awaitable);
    if (hand->link_attempt.load() != attempt) co_return fail(kCancelledText);
    if (lifetime_passed(Clock::now() - linking_since, req.lifetime, t.second)) {
      set_link_status(*hand, idle_link_status(*hand));
      co_return fail(kExpiredText);
    }
    auto polled = co_await net::http_post_json(poll_url, poll_text, t.request_limit);
    if (!polled) continue;  // no answer: the next cycle asks again
    const json answer = body_object(*polled);
    if (!is_2xx(polled->status)) {
      set_link_status(*hand, idle_link_status(*hand));
      co_return fail(answer_error(answer, kPollFailedText));
    }
    const std::string status = string_at(answer, "status").value_or("");
    if (status == "approved") {
      // The save syncs the configuration file and the information object reads the disk: both on
      // the blocking pool, never on a task thread.
      auto store = [hand, approval = read_approval(answer, config.device_name)]() mutable {
        return finish(*hand, std::move(approval));
      };
      auto stored = co_await rt::run_blocking(std::move(store));
      if (!stored) co_return fail(stored.error());
      co_return std::move(*stored);
    }
    if (status == "denied" || status == "expired") {
      set_link_status(*hand, idle_link_status(*hand));
      co_return fail(status == "denied" ? kDeniedText : kExpiredText);
    }
    // "pending", an unknown status or none: wait and ask again.
  }
}

}  // namespace

StartAnswer read_start_answer(const json& body) {
  StartAnswer a;
  if (!body.is_object()) return a;
  a.link = string_at(body, "link").value_or("");
  a.code = text::clean_service_text(string_at(body, "code").value_or(""), kCodeMaxChars);
  a.url = text::clean_service_text(string_at(body, "url").value_or(""), kUrlMaxChars);
  if (auto n = count_at(body, "interval")) a.interval = std::clamp(*n, kMinPollInterval, kMaxPollInterval);
  if (auto n = count_at(body, "expires_in")) a.lifetime = *n;
  return a;
}

asio::awaitable<Expected<void, std::string>> run_device_link(HandPtr hand, AuthorizationPageOpener open_page,
                                                             LinkTimings timings) {
  try {
    co_return co_await sign_in(std::move(hand), std::move(open_page), timings);
  } catch (const boost::system::system_error& e) {
    // The command's task was cancelled while the sign-in waited.
    if (e.code() == asio::error::operation_aborted) co_return fail(kCancelledText);
    co_return fail(e.what());
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

void cancel_login(Hand& hand) {
  ++hand.link_attempt;
  set_link_status(hand, idle_link_status(hand));
}

void logout(Hand& hand) {
  // Every running job is killed and its jobs-running.json entry removed; no end events.
  jobs::stop_jobs_for_sign_out(hand);
  clear_pending_events(hand);
  (void)update_config(hand, [](HandConfig& c) {
    c.token.reset();
    c.device_id.reset();
    c.account.reset();
  });
  ++hand.link_attempt;
  hand.session_stop.notify_all();
  hand.runner_wake.notify_all();
  set_link_status(hand, LinkLoggedOut{});
}

}  // namespace tolvane::link
