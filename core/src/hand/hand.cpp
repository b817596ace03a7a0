// Start-up load of the agent object, link status, activity log and the outbox slot.
#include "hand/hand.hpp"

#include <cstdlib>

#include "hand/outbox.hpp"
#include "hand/ui_events.hpp"
#include "platform/system_info.hpp"
#include "rt/broadcast.hpp"
#include "rt/oneshot.hpp"
#include "rt/clock.hpp"
#include "text/utf8.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// A relative folder would move with the working folder, and an empty one would make the checks
// that protect the agent's own files compare against "" — both are anchored once, here, to the
// working folder. ".." is kept as written: the system resolves "link/../cfg" through the link, and
// so must everything that uses the folder. None when the working folder cannot be read.
std::optional<fs::path> absolute_dir(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  return p.empty() ? cwd : cwd / p;
}

fs::path default_config_dir() {
  if (auto home = platform::home_dir()) {
    if (auto dir = absolute_dir(*home / "Library/Application Support" / "tolvane-assistant")) return *dir;
  }
  const fs::path local = fs::path(".") / "tolvane-assistant";
  return absolute_dir(local).value_or(local);
}

}  // namespace

fs::path choose_config_dir() {
  if (const char* v = std::getenv("TOLVANE_HAND_DIR"); v != nullptr && text::is_valid_utf8(v)) {
    if (auto dir = absolute_dir(v)) return *dir;
  }
  return default_config_dir();
}

HandPtr make_hand(const std::optional<fs::path>& explicit_dir) {
  auto hand = std::make_shared<Hand>();
  hand->config_dir = explicit_dir ? absolute_dir(*explicit_dir).value_or(*explicit_dir) : choose_config_dir();
  HandConfig config = load_config(hand->config_dir);
  // Created with no listener: events sent before the shell subscribes reach nobody.
  hand->ui_events = rt::Broadcast<UiEvent>::create(kUiEventCapacity);
  hand->link_state.with([&](LinkStatus& s) { s = idle_link_status(config); });
  hand->agent_paused.store(config.paused);
  hand->config.write([&](HandConfig& c) { c = std::move(config); });
  return hand;
}

LinkStatus idle_link_status(const HandConfig& config) {
  if (config.token) return LinkConnecting{0, std::nullopt};
  return LinkLoggedOut{};
}

LinkStatus idle_link_status(const Hand& hand) {
  return hand.config.read([](const HandConfig& c) { return idle_link_status(c); });
}

HandConfig config_snapshot(const Hand& hand) { return hand.config.copy(); }

std::uint32_t take_sid(Hand& hand) { return hand.next_sid.fetch_add(1, std::memory_order_relaxed) + 1; }

void broadcast(Hand& hand, UiEvent event) {
  if (hand.ui_events) hand.ui_events->send(std::move(event));
}

void announce_terms(Hand& hand) {
  if (!hand.hooks.terms_changed) return;
  // The body may run after the agent object is gone (a test's, or at exit): it holds it weakly.
  hand.terms_announcer.request([weak = hand.weak_from_this()] {
    if (HandPtr h = weak.lock()) h->hooks.terms_changed(*h);
  });
}

void set_link_status(Hand& hand, LinkStatus status) {
  bool changed = hand.link_state.with([&](LinkStatus& s) {
    if (s == status) return false;
    s = status;
    return true;
  });
  if (changed) broadcast(hand, ui::Status{std::move(status)});
}

LinkStatus link_status(const Hand& hand) { return hand.link_state.copy(); }

void push_activity(Hand& hand, std::string_view by, std::string_view op, std::string_view summary, bool ok,
                   std::optional<std::string> error) {
  ActivityEntry e{rt::now_ms(), std::string(by), std::string(op),
                  text::truncate_chars(summary, kActivitySummaryMaxChars), ok, std::move(error)};
  hand.activity_log.with([&](std::deque<ActivityEntry>& log) {
    log.push_front(e);
    while (log.size() > kActivityLogMax) log.pop_back();
  });
  broadcast(hand, ui::Log{std::move(e)});
}

std::deque<ActivityEntry> activity_log(const Hand& hand) { return hand.activity_log.copy(); }

std::optional<OutboxSender> outbox_sender(const Hand& hand) { return hand.outbox_slot.copy(); }

}  // namespace tolvane
