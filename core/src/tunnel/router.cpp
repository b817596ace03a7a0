// The online session's message router.
#include "tunnel/router.hpp"

#include <algorithm>

#include "hand/changes.hpp"
#include "hand/frame.hpp"
#include "hand/outbox.hpp"
#include "hand/state_files.hpp"
#include "hand/term_size.hpp"
#include "hand/ui_events.hpp"
#include "rt/call_slots.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "text/args.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"
#include "transfer/registry.hpp"
#include "tunnel/message.hpp"
#include "tunnel/notify.hpp"
#include "tunnel/session.hpp"

namespace tolvane::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::size_t kRenameErrorMaxChars = 200;
// A resize that leaves out a size asks for the classic terminal's.
constexpr int kResizeDefaultCols = 80, kResizeDefaultRows = 24;

// A count clamped into [lo, hi]; anything but a non-negative integer gives the fallback.
int clamped_count(const json& m, const char* key, int lo, int hi, int fallback) {
  auto v = text::arg_count(m, key);
  if (!v) return fallback;
  return static_cast<int>(std::clamp<std::uint64_t>(*v, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)));
}

void offer(const SessionContext& s, const json& msg) { (void)s.outbox->offer(OutMessage::text(text::dump_compact(msg))); }

// Waits, when the outbox's byte budget is taken, until it has room again (or the stop comes).
asio::awaitable<void> budget_or_stop(const SessionContext& s) {
  if (s.outbox->within_budget()) co_return;
  (void)co_await (s.outbox->wait_for_budget() || s.hand->session_stop.wait(s.stop_ticket));
}

asio::awaitable<void> on_call(SessionContext& s, json& m) {
  // The message is the router's own: its parts are moved out, never copied (a `write` carries
  // megabytes, an unknown name may be as long).
  std::string op;
  if (auto it = m.find("op"); it != m.end() && it->is_string()) op = std::move(it->get_ref<std::string&>());
  std::string by = text::arg_string(m, "by") == "owner" ? "owner" : "agent";
  json args = json::object();
  if (auto it = m.find("args"); it != m.end()) args = std::move(*it);
  const std::uint32_t id = text::arg_id(m, "id");
  co_await budget_or_stop(s);
  auto permit = rt::call_slots().try_acquire();
  if (!permit) {
    json busy = {{"t", "result"}, {"id", id}, {"ok", false}, {"code", "busy"}, {"error", busy_text()}};
    (void)co_await send_awaited(s, text::dump_compact(busy));
    co_return;
  }
  // The call answers and frees its slot itself, whatever happens inside it.
  if (s.hand->hooks.start_call) {
    s.hand->hooks.start_call(s.hand, s.outbox, id, std::move(op), std::move(by), std::move(args), std::move(*permit));
  }
}

void on_notify(SessionContext& s, const json& m) {
  std::string link = text::clean_service_text(text::arg_text(m, "link"), kNotifyLinkMaxChars);
  if (!valid_page_target(link)) link.clear();
  broadcast(*s.hand, ui::Notify{text::clean_service_text(text::arg_text(m, "title"), kNotifyTitleMaxChars),
                                text::clean_service_text(text::arg_text(m, "body"), kNotifyBodyMaxChars),
                                std::move(link)});
}

// The save syncs the configuration file: on the pool, in order with the session's other disk work,
// and for the newest name only.
void on_renamed(SessionContext& s, const json& m) {
  auto raw = text::arg_string(m, "name");
  if (!raw) return;
  std::string name = text::clean_service_text(*raw, kDeviceNameMaxChars);
  if (text::trim_unicode(name).empty()) return;
  if (!s.new_name->put(std::move(name))) return;  // the save already queued takes this name
  s.disk_work->post([hand = s.hand, newest = s.new_name] {
    std::optional<std::string> name = newest->take();
    if (!name) return;
    (void)set_device_name(*hand, *name);
    LinkStatus now = link_status(*hand);
    if (auto* online = std::get_if<LinkOnline>(&now)) {
      set_link_status(*hand, LinkOnline{online->device_id, *name, online->account});
    }
    push_activity(*hand, "owner", "rename", "本机名改成「" + *name + "」", true, std::nullopt);
  });
}

// The queue changes at once; its file is rewritten on the pool, in order with the session's other
// disk work, once for every acknowledgement that came before the write began.
void on_job_ack(SessionContext& s, const json& m) {
  auto job = text::arg_string(m, "job");
  if (!job || !drop_acknowledged_events(*s.hand, *job)) return;
  if (!s.events_changed->put(true)) return;
  s.disk_work->post([hand = s.hand, changed = s.events_changed] {
    if (changed->take()) write_pending_events(*hand);
  });
}

void on_rename_err(SessionContext& s, const json& m) {
  std::string why = text::clean_service_text(text::arg_string(m, "error").value_or("改名失败"), kRenameErrorMaxChars);
  push_activity(*s.hand, "owner", "rename", "改名", false, std::move(why));
}

void on_term_watch(SessionContext& s, const json& m) {
  const std::uint32_t sid = text::arg_sid(m, "sid");
  // A job with the sid wins over a terminal.
  const bool on = text::arg_flag(m, "on");
  if (s.hand->hooks.watch && s.hand->hooks.watch(*s.hand, sid, on, s.outbox)) return;
  // No job or terminal answers to this sid: the service is told it has ended.
  offer(s, {{"t", "term_exit"}, {"sid", sid}, {"code", nullptr}});
}

// The size is read and bounded here, also when no terminal has the sid; the terminal module applies
// it, and ignores an unknown or ended terminal.
void on_term_resize(SessionContext& s, const json& m) {
  const std::uint32_t sid = text::arg_sid(m, "sid");
  const int cols = clamped_count(m, "cols", kMinTermCols, kMaxTermCols, kResizeDefaultCols);
  const int rows = clamped_count(m, "rows", kMinTermRows, kMaxTermRows, kResizeDefaultRows);
  if (s.hand->hooks.resize_terminal) s.hand->hooks.resize_terminal(*s.hand, sid, rows, cols);
}

}  // namespace

std::string busy_text() { return "这台电脑上同时进行的操作太多(最多 " + std::to_string(rt::kCallSlots) + " 个),请等前面的做完再试"; }

asio::awaitable<Sent> send_awaited_or_stop(const SessionContext& s, std::string text) {
  OutMessage msg = OutMessage::text(std::move(text));
  switch (s.outbox->try_send(msg)) {
    case rt::TrySend::queued: co_return Sent::queued;
    case rt::TrySend::closed: co_return Sent::closed;
    case rt::TrySend::full: break;
  }
  auto r = co_await (s.outbox->send(std::move(msg)) || s.hand->session_stop.wait(s.stop_ticket));
  if (r.index() == 1) co_return Sent::stopped;
  co_return std::get<0>(r) ? Sent::closed : Sent::queued;
}

asio::awaitable<bool> send_awaited(const SessionContext& s, std::string text) {
  co_return co_await send_awaited_or_stop(s, std::move(text)) == Sent::queued;
}

asio::awaitable<std::optional<SessionOutcome>> route_text_message(SessionContext& s, std::string text) {
  co_return co_await route_message(s, parse_message(std::move(text)));
}

asio::awaitable<std::optional<SessionOutcome>> route_message(SessionContext& s, json m) {
  if (m.is_discarded() || !m.is_object()) co_return std::nullopt;
  auto type = text::arg_string(m, "t");
  if (!type) co_return std::nullopt;
  const std::string& t = *type;
  if (t == "call") {
    co_await on_call(s, m);
  } else if (t == "ping") {
    (void)co_await send_awaited(s, R"({"t":"pong"})");
  } else if (t == "end") {
    transfer::end_stream(*s.hand, text::arg_id(m, "id"));
  } else if (t == "abort") {
    transfer::abort_transfer(*s.hand, text::arg_id(m, "id"));
  } else if (t == "pause" || t == "resume") {
    transfer::set_transfer_paused(*s.hand, text::arg_id(m, "id"), t == "pause");
  } else if (t == "notify") {
    on_notify(s, m);
  } else if (t == "revoked") {
    co_return SessionOutcome::signed_out("这台电脑已经在网页上被移除");
  } else if (t == "job_ack") {
    on_job_ack(s, m);
  } else if (t == "renamed") {
    on_renamed(s, m);
  } else if (t == "rename_err") {
    on_rename_err(s, m);
  } else if (t == "term_watch") {
    on_term_watch(s, m);
  } else if (t == "term_resize") {
    on_term_resize(s, m);
  }
  co_return std::nullopt;
}

asio::awaitable<void> handle_binary_message(SessionContext& s, std::string bytes) {
  auto frame = parse_binary_frame(bytes);
  if (!frame) co_return;
  if (frame->kind == FrameKind::transfer_data) {
    const std::uint32_t id = frame->id;
    // The payload keeps the message's own storage: only the header goes.
    bytes.erase(0, kFrameHeaderBytes);
    transfer::PauseDue due = transfer::queue_stream_chunk(*s.hand, id, std::move(bytes));
    // The pause waits for room in the outbox; a stop must still get through. Raced only when one
    // is due: the race costs a cancelled wait, which nearly every chunk has no need of.
    if (due) {
      auto pausing = transfer::send_due_pause(std::move(due), s.outbox);
      auto stopping = s.hand->session_stop.wait(s.stop_ticket);
      (void)co_await (std::move(pausing) || std::move(stopping));
    }
  } else if (frame->kind == FrameKind::term_input) {
    if (s.hand->hooks.terminal_input) s.hand->hooks.terminal_input(*s.hand, frame->id, frame->payload);
  }
  // Other kinds are not for the agent.
}

}  // namespace tolvane::tunnel
