// Device-link sign-in: links this computer to the user's account through the user's browser, and
// the sign-out and cancel commands that end it.
//
// The agent asks the service for a sign-in request, shows its code in the link status (linking),
// has the authorization page opened, and polls until the user approves or refuses it in the
// browser. On approval it stores the token and the device's identity, ends any session still
// running with the old credentials and wakes the runner, which then connects with the new token.
//
// Invariants:
// - Every sign-in takes a fresh number from `Hand::link_attempt`; one whose number is no longer the
//   counter's value is cancelled at its next check (a newer sign-in, cancel_login and logout each
//   move the counter). A poll already under way is still evaluated.
// - Plain http only to loopback hosts; https is always verified (net::check_transport and the
//   shared TLS client context). No credentials go in the requests.
// - Texts from the service that are stored or shown (code, address, device name, account, error
//   texts) are cleaned of control characters and cut; the token is stored as received.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hand/hand.hpp"
#include "net/http_client.hpp"
#include "rt/expected.hpp"

namespace tolvane::link {

inline constexpr std::string_view kStartPath = "/api/hand/link/start";
inline constexpr std::string_view kPollPath = "/api/hand/link/poll";

// The sign-in's texts for the user.
inline constexpr std::string_view kNoConnectionPrefix = "连不上服务器:";  // + the client's description
inline constexpr std::string_view kStartFailedText = "登录请求失败";
inline constexpr std::string_view kCancelledText = "已取消登录";
inline constexpr std::string_view kExpiredText = "登录码过期了,请重新点「登录」";
inline constexpr std::string_view kPollFailedText = "登录失败";
inline constexpr std::string_view kDeniedText = "你在网页上拒绝了这次登录";
inline constexpr std::string_view kLoggedInSummary = "已登录";

// Seconds between polls when the service names none (or an unusable value), and the bounds put on
// the value it names: at least one poll a second, at least one every ten.
inline constexpr std::uint64_t kDefaultPollInterval = 2;
inline constexpr std::uint64_t kMinPollInterval = 1;
inline constexpr std::uint64_t kMaxPollInterval = 10;
// Lifetime of a sign-in request in seconds when the service names none. A named lifetime is taken
// as it is (0 included); it is compared in whole units, so no value can overflow a duration.
inline constexpr std::uint64_t kDefaultLifetime = 600;

// Length caps for service texts that are shown or stored (characters).
inline constexpr std::size_t kCodeMaxChars = 64;
inline constexpr std::size_t kUrlMaxChars = 2048;
inline constexpr std::size_t kErrorMaxChars = 200;
inline constexpr std::size_t kAccountMaxChars = 200;
inline constexpr std::size_t kDeviceIdMaxChars = 200;

// What the start answer says, with the defaults and bounds applied.
struct StartAnswer {
  std::string link;              // handle sent back in every poll
  std::string code;              // the code the user compares on the authorization page
  std::string url;               // the authorization page
  std::uint64_t interval = kDefaultPollInterval;  // seconds between polls, 1..10
  std::uint64_t lifetime = kDefaultLifetime;      // seconds, not bounded
};

// Reads a start answer; a body that is not a JSON object counts as an empty object, and a value of
// the wrong type as absent.
StartAnswer read_start_answer(const nlohmann::json& body);

// Opens the authorization page for the user (the desktop shell's window or the system's opener).
// Called once per sign-in on an executor thread; it must not block, and nothing waits for it or
// looks at its outcome. Until the desktop shell exists, nobody passes one.
using AuthorizationPageOpener = std::function<void(std::string url)>;

// The sign-in's clocks. Only tests change them.
struct LinkTimings {
  // How long one of the service's seconds lasts (poll interval and lifetime are counted in them).
  std::chrono::milliseconds second{1000};
  // Each request, from connecting to the last byte of the answer.
  std::chrono::milliseconds request_limit = net::kDefaultHttpLimit;
};

// The sign-in. Ends with success, or with the one text to show the user. Never throws. Runs on the
// caller's executor (a strand); the arguments are owned by the coroutine.
//
// Status: unchanged until the start answer; then linking (code, url); then connecting (attempt 0)
// on success, the idle status after expiry, refusal or a failed poll answer, and unchanged after a
// cancellation or a failed start request.
//
// On approval the new credentials are stored with update_config. When saving them fails they stay
// active in memory all the same: the agent goes on to connect with them (status connecting, runner
// woken) and the save error is the sign-in's failure text, so the user learns they will not
// survive a restart.
boost::asio::awaitable<Expected<void, std::string>> run_device_link(HandPtr hand, AuthorizationPageOpener open_page = {},
                                                                    LinkTimings timings = {});

// The shell's "cancel_login": ends a running sign-in at its next check and puts back the status
// that matches the stored credentials. Does not wake the runner.
void cancel_login(Hand& hand);

// The shell's "logout": forgets the pending end events, clears the token, device id and account
// (the device name stays; a failed save is ignored), ends a running sign-in and session, wakes the
// runner and shows logged_out. Terminals and pending confirmations are left alone. Writes files:
// call it from a command handler, not from inside a lock.
void logout(Hand& hand);

}  // namespace tolvane::link
