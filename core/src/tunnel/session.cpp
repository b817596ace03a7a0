// The tunnel session: connecting, the hello, and the online loop.
//
// Everything the session waits for arrives in its one SessionInbox: the connection attempt's end
// (the attempt runs as a task of its own, so the deadline and the stop never wait for it), the
// phase's deadline, each message (from the one reader task, which never has a read cancelled
// halfway through a frame), control frames, the keep-alive ticks of one long-lived timer, and the
// stop, which `session_stop` delivers by a subscription. Writes belong to the writer task
// (writer.hpp). All of it runs on the link thread, so nothing here needs a strand.
//
// The session waits elsewhere only where it must, each time still seeing its stop: for room in a
// full outbox, and for blocking work on the pool (the information object, configuration saves).
#include "tunnel/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "hand/changes.hpp"
#include "hand/outbox.hpp"
#include "hand/state_files.hpp"
#include "hand/version.hpp"
#include "net/url.hpp"
#include "platform/system_info.hpp"
#include "rt/executor.hpp"
#include "rt/oneshot.hpp"
#include "rt/spawn.hpp"
#include "text/args.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"
#include "tunnel/message.hpp"
#include "tunnel/router.hpp"
#include "tunnel/session_inbox.hpp"
#include "tunnel/writer.hpp"
#include "tunnel/ws_connection.hpp"

namespace tolvane::tunnel {
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Source = SessionInbox::Source;

namespace {

// Names and error texts from the service are cleaned and cut before they are stored or shown.
constexpr std::size_t kServiceErrorMaxChars = 200;

// The connection attempt, shared by the session and the task that runs it.
struct ConnectAttempt {
  // True until the task's body has ended: only then may its cancellation be emitted.
  bool running = true;
  std::optional<Expected<void, rt::Failure>> result;
  asio::cancellation_signal cancel;
};

// The keep-alive interval: one timer for the whole online phase, re-armed by its own handler. A
// tick that falls due while the session is busy is counted in the inbox, never skipped.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(asio::any_io_executor ex, std::weak_ptr<SessionInbox> inbox, std::chrono::milliseconds period)
      : timer_(ex), inbox_(std::move(inbox)), period_(period) {}

  void start() {
    next_ = Clock::now() + period_;
    arm();
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A handler already due when stop() ran still arrives with success: the flag ends it.
      if (ec || self->stopped_) return;
      auto inbox = self->inbox_.lock();
      if (!inbox) return;
      inbox->post(Source::tick);
      self->next_ += self->period_;
      self->arm();
    });
  }

  asio::steady_timer timer_;
  std::weak_ptr<SessionInbox> inbox_;
  const std::chrono::milliseconds period_;
  Clock::time_point next_{};
  bool stopped_ = false;
};

// The session's resources; every way out of the session releases them here.
struct Link {
  Link(HandPtr h, SessionTimings t, asio::any_io_executor executor)
      : hand(std::move(h)), timings(t), ex(std::move(executor)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ~Link() {
    stop.reset();
    inbox->close();
    if (ticker) ticker->stop();
    if (attempt && attempt->running) attempt->cancel.emit(asio::cancellation_type::terminal);
    if (outbox) {
      outbox->close();
      outbox->clear();  // what was still queued is not written
    }
    if (!conn) return;
    if (attempt && !attempt->result) {
      conn->abandon();
    } else if (peer_closed) {
      conn->shutdown_after(timings.close_limit);
    } else {
      conn->shutdown();
    }
  }

  HandPtr hand;
  const SessionTimings timings;
  asio::any_io_executor ex;
  std::shared_ptr<SessionInbox> inbox = SessionInbox::create();
  rt::WakeSignal::Subscription stop;
  std::shared_ptr<Clock::time_point> last_seen = std::make_shared<Clock::time_point>(Clock::now());
  std::shared_ptr<WsConnection> conn;
  std::shared_ptr<ConnectAttempt> attempt;
  std::shared_ptr<TunnelOutbox> outbox;
  std::shared_ptr<Ticker> ticker;
  bool peer_closed = false;  // the service's close frame arrived: its handshake is under way
};

using Ended = std::optional<SessionOutcome>;

// The clock of a phase with a deadline: a timer notes the deadline in the inbox, and `next` gives
// the phase the next event it has to look at, or the outcome when the stop or the deadline came
// first. The clock is read again when the deadline arrives, so a late note from an earlier phase's
// timer is harmless.
class PhaseClock {
 public:
  PhaseClock(Link& link, std::chrono::milliseconds limit)
      : link_(link), deadline_(Clock::now() + limit), timer_(link.ex) {
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = std::weak_ptr<SessionInbox>(link.inbox)](boost::system::error_code ec) {
      if (ec) return;
      if (auto q = weak.lock()) q->post(Source::deadline);
    });
  }

  Clock::time_point deadline() const { return deadline_; }

  // `late` is the failure text when the deadline passes.
  asio::awaitable<Expected<SessionInbox::Event, SessionOutcome>> next(std::string_view late) {
    for (;;) {
      SessionInbox::Event ev = co_await link_.inbox->next();
      if (ev.source == Source::stop) co_return unexpected(SessionOutcome::stopped());
      if (ev.source != Source::deadline) co_return ev;
      if (Clock::now() >= deadline_) co_return unexpected(SessionOutcome::failed(std::string(late)));
    }
  }

 private:
  Link& link_;
  const Clock::time_point deadline_;
  asio::steady_timer timer_;
};

// ---- connecting ----

asio::awaitable<void> connect_task(std::shared_ptr<WsConnection> conn, net::Endpoint ep, Clock::time_point deadline,
                                   std::shared_ptr<ConnectAttempt> attempt, std::weak_ptr<SessionInbox> inbox) {
  try {
    auto r = co_await conn->connect(std::move(ep), deadline);
    attempt->result = std::move(r);
  } catch (const boost::system::system_error& e) {
    // Cancelled: the session has given the attempt up and is no longer waiting for it.
    attempt->result = unexpected(rt::Failure{"connect", e.code(), {}});
  }
  attempt->running = false;
  if (auto q = inbox.lock()) q->post(Source::connected);
}

// Opens the connection (resolution, TCP, TLS, upgrade) within the connect limit.
asio::awaitable<Ended> connect_phase(Link& link, const net::Endpoint& endpoint) {
  PhaseClock clock(link, link.timings.connect_limit);
  link.conn = make_ws_connection(link.ex, endpoint.tls);
  link.conn->on_control([inbox = std::weak_ptr<SessionInbox>(link.inbox), seen = link.last_seen](ControlFrame f) {
    *seen = Clock::now();
    if (auto q = inbox.lock()) q->post(f == ControlFrame::close ? Source::close : Source::control);
  });
  link.attempt = std::make_shared<ConnectAttempt>();
  asio::co_spawn(link.ex, connect_task(link.conn, endpoint, clock.deadline(), link.attempt, link.inbox),
                 asio::bind_cancellation_slot(link.attempt->cancel.slot(),
                                              [keep = link.attempt](std::exception_ptr e) {
                                                rt::report_escaped("tunnel connect", rt::Escape::log, e);
                                              }));
  for (;;) {
    auto ev = co_await clock.next("连接服务器超时");
    if (!ev) co_return std::move(ev).error();
    if (ev->source != Source::connected) continue;  // control frames of the upgrade: nothing to do yet
    const auto& r = *link.attempt->result;
    if (!r) co_return SessionOutcome::failed("连不上服务器:" + r.error().text());
    co_return std::nullopt;
  }
}

// ---- reading ----

// A long text message is parsed on the pool before the next one is read: the link thread never
// spends the parse, messages keep their order, and no message is read while one this long is in
// hand (message.hpp).
asio::awaitable<void> reader_task(std::shared_ptr<WsConnection> conn, std::shared_ptr<SessionInbox> inbox,
                                  std::shared_ptr<Clock::time_point> last_seen) {
  for (;;) {
    WsRead r = co_await conn->read();
    const bool last = r.kind != WsRead::Kind::text && r.kind != WsRead::Kind::binary;
    if (!last) *last_seen = Clock::now();
    std::optional<json> parsed;
    if (r.kind == WsRead::Kind::text && r.data.size() >= kPoolParseBytes) {
      auto parse = [text = std::move(r.data)]() mutable { return parse_message(std::move(text)); };
      r.data = std::string();
      auto value = co_await rt::run_blocking(std::move(parse));
      parsed = value ? std::move(*value) : json(json::value_t::discarded);
    }
    if (!co_await inbox->put_message(std::move(r), std::move(parsed))) co_return;  // the session is over
    if (last) co_return;
  }
}

// The value of a text message: the reader's, or parsed here.
json message_value(SessionInbox::Event& ev) {
  if (ev.parsed) return std::move(*ev.parsed);
  return parse_message(std::move(ev.read.data));
}

// ---- the hello ----

std::string service_text(const json& msg, std::string_view key, std::string fallback, std::size_t limit) {
  auto v = text::arg_string(msg, key);
  return v ? text::clean_service_text(*v, limit) : std::move(fallback);
}

// Sends the hello and waits for the service's first message. Gives that message (null when it is
// not a JSON text), or the outcome that ended the wait.
asio::awaitable<Expected<json, SessionOutcome>> hello_phase(Link& link, const SessionContext& ctx, const std::string& token,
                                                            const std::string& device_name) {
  auto build = [hand = link.hand] { return hand->hooks.build_info ? hand->hooks.build_info(*hand) : json::object(); };
  auto info = co_await blocking_or_stop(ctx, std::move(build));
  if (!info) co_return unexpected(SessionOutcome::stopped());
  json hello = {{"t", "hello"},
                {"token", token},
                {"name", device_name},
                {"os", platform::kOsName},
                {"arch", platform::arch_name()},
                {"version", kAgentVersion},
                {"info", std::move(*info)}};
  switch (co_await send_awaited_or_stop(ctx, text::dump_compact(hello))) {
    case Sent::stopped: co_return unexpected(SessionOutcome::stopped());
    case Sent::closed: co_return unexpected(SessionOutcome::failed("channel closed"));
    case Sent::queued: break;
  }
  PhaseClock clock(link, link.timings.hello_limit);
  for (;;) {
    auto ev = co_await clock.next("服务器没有回应握手");
    if (!ev) co_return unexpected(std::move(ev).error());
    switch (ev->source) {
      case Source::control:
        co_return json();  // a protocol ping or pong is not an answer
      case Source::close:
        link.peer_closed = true;
        co_return json();
      case Source::message:
        switch (ev->read.kind) {
          case WsRead::Kind::eof: co_return unexpected(SessionOutcome::failed("服务器断开了连接"));
          case WsRead::Kind::error: co_return unexpected(SessionOutcome::failed("握手失败:" + ev->read.ec.message()));
          case WsRead::Kind::text: {
            json v = message_value(*ev);
            co_return v.is_discarded() ? json() : std::move(v);
          }
          default: co_return json();  // binary or closed: not an answer
        }
      default:
        break;
    }
  }
}

// What the service's first message makes of the session: nothing yet for `hello_ok` (the device
// id and name are filled in), else the outcome.
Ended judge_answer(const json& answer, const std::string& sent_name, std::string& device_id, std::string& name) {
  const std::string type = text::arg_string(answer, "t").value_or("");
  if (type == "hello_err") {
    std::string why = service_text(answer, "error", "登录失效", kServiceErrorMaxChars);
    auto code = text::arg_string(answer, "code");
    bool refused = code == "bad_token" || code == "revoked";
    return refused ? SessionOutcome::signed_out(std::move(why)) : SessionOutcome::failed(std::move(why));
  }
  if (type != "hello_ok") return SessionOutcome::failed("服务器回应不对");
  const json* device = text::arg_value(answer, "device");
  const json none;
  const json& d = device ? *device : none;
  device_id = service_text(d, "id", "", kServiceErrorMaxChars);
  name = service_text(d, "name", sent_name, kDeviceNameMaxChars);
  return std::nullopt;
}

// The steps of `hello_ok` that bring the session online, in their order.
asio::awaitable<Ended> go_online(Link& link, const SessionContext& ctx, std::uint64_t attempt_at_start,
                                 const std::string& token, const HandConfig& snapshot, const std::string& device_id,
                                 const std::string& name) {
  Hand& hand = *link.hand;
  if (hand.link_attempt.load() != attempt_at_start) co_return SessionOutcome::stopped();
  if (config_snapshot(hand).token != token) co_return SessionOutcome::stopped();
  if (!device_id.empty() && name != snapshot.device_name) {
    // Saved on the pool (the save syncs the file); a failed save is ignored.
    auto rename = [hand = link.hand, name] { (void)set_device_name(*hand, name); };
    if (!co_await blocking_or_stop(ctx, std::move(rename))) co_return SessionOutcome::stopped();
  }
  hand.outbox_slot.with([&](std::optional<OutboxSender>& slot) { slot = link.outbox; });
  set_link_status(hand, LinkOnline{device_id, name, snapshot.account});
  auto announce = [hand = link.hand, outbox = link.outbox] {
    if (hand->hooks.send_info) hand->hooks.send_info(*hand);
    resend_pending_events(*hand, outbox);
  };
  if (!co_await blocking_or_stop(ctx, std::move(announce))) co_return SessionOutcome::stopped();
  co_return std::nullopt;
}

// ---- online ----

asio::awaitable<SessionOutcome> online_loop(Link& link, SessionContext& ctx) {
  *link.last_seen = Clock::now();
  link.ticker = std::make_shared<Ticker>(link.ex, link.inbox, link.timings.tick);
  link.ticker->start();
  std::uint32_t ticks = 0;
  for (;;) {
    SessionInbox::Event ev = co_await link.inbox->next();
    switch (ev.source) {
      case Source::stop:
        co_return SessionOutcome::stopped();
      case Source::close:
        link.peer_closed = true;
        co_return SessionOutcome::lost("服务器关闭了连接");
      case Source::tick:
        if (Clock::now() - *link.last_seen > link.timings.silence_limit) co_return SessionOutcome::lost("和服务器失去联系");
        (void)link.outbox->offer(OutMessage::text(R"({"t":"ping"})"));
        if (ticks++ % 2 == 1) {
          // The queue may rewrite its file: on the pool, with the session's other disk work.
          ctx.disk_work->post([hand = link.hand, outbox = link.outbox] { resend_pending_events(*hand, outbox); });
        }
        break;
      case Source::message:
        switch (ev.read.kind) {
          case WsRead::Kind::eof: co_return SessionOutcome::lost("服务器断开了连接");
          case WsRead::Kind::closed: co_return SessionOutcome::lost("服务器关闭了连接");
          case WsRead::Kind::error: co_return SessionOutcome::lost("连接断开:" + ev.read.ec.message());
          case WsRead::Kind::binary: co_await handle_binary_message(ctx, std::move(ev.read.data)); break;
          case WsRead::Kind::text: {
            json m = message_value(ev);
            if (auto end = co_await route_message(ctx, std::move(m))) co_return std::move(*end);
            break;
          }
        }
        break;
      default:
        break;  // a protocol ping or pong: the last-seen time is all it changes
    }
  }
}

// ---- the whole session ----

asio::awaitable<SessionOutcome> run_session(HandPtr hand, std::string server, std::string token, SessionTimings t,
                                            rt::WakeSignal::Ticket ticket) {
  const std::uint64_t attempt_at_start = hand->link_attempt.load();
  auto address = net::tunnel_address(server);
  if (!address) co_return SessionOutcome::failed(address.error());
  if (auto ok = net::check_transport(*address); !ok) co_return SessionOutcome::failed("连不上服务器:" + ok.error());
  auto endpoint = net::parse_endpoint(*address);
  if (!endpoint) co_return SessionOutcome::failed(endpoint.error());

  Link link(hand, t, co_await asio::this_coro::executor);
  link.stop = hand->session_stop.subscribe(ticket, [weak = std::weak_ptr<SessionInbox>(link.inbox)] {
    if (auto q = weak.lock()) q->post(Source::stop);
  });
  if (Ended ended = co_await connect_phase(link, *endpoint)) co_return std::move(*ended);

  link.outbox = TunnelOutbox::create(kTunnelOutboxCapacity, kTunnelOutboxMaxBytes);
  rt::spawn(link.ex, reader_task(link.conn, link.inbox, link.last_seen), "tunnel reader");
  rt::spawn(link.ex, tunnel_writer(link.conn, link.outbox, t.write_limit), "tunnel writer");
  SessionContext ctx{hand, link.outbox, ticket};
  const HandConfig snapshot = config_snapshot(*hand);

  auto answer = co_await hello_phase(link, ctx, token, snapshot.device_name);
  if (!answer) co_return std::move(answer).error();
  std::string device_id, name;
  if (Ended ended = judge_answer(*answer, snapshot.device_name, device_id, name)) co_return std::move(*ended);
  if (Ended ended = co_await go_online(link, ctx, attempt_at_start, token, snapshot, device_id, name)) {
    co_return std::move(*ended);
  }
  co_return co_await online_loop(link, ctx);
}

}  // namespace

const char* to_string(SessionOutcome::Kind k) {
  switch (k) {
    case SessionOutcome::Kind::failed: return "failed";
    case SessionOutcome::Kind::lost: return "lost";
    case SessionOutcome::Kind::signed_out: return "signed_out";
    default: return "stopped";
  }
}

asio::awaitable<SessionOutcome> tunnel_session(HandPtr hand, std::string server, std::string token,
                                               SessionTimings timings) {
  // Armed first: a stop given at any later moment of this session is seen at its next wait.
  const auto ticket = hand->session_stop.prepare();
  co_return co_await tunnel_session(std::move(hand), std::move(server), std::move(token), timings, ticket);
}

asio::awaitable<SessionOutcome> tunnel_session(HandPtr hand, std::string server, std::string token,
                                               SessionTimings timings, rt::WakeSignal::Ticket stop_ticket) {
  // The session runs as a task of its own on the link thread and hands its outcome back through a
  // one-shot channel, so that cancelling the caller never reaches into the session: Boost 1.81's
  // co_spawn forwards a cancellation by a posted step that can land after the session has ended and
  // freed its cancellation state. A cancelled caller leaves the session to end on `session_stop`.
  auto [tx, rx] = rt::make_oneshot<SessionOutcome>();
  auto body = run_session(hand, std::move(server), std::move(token), timings, stop_ticket);
  asio::co_spawn(rt::link_io().get_executor(), std::move(body),
                 [tx = std::move(tx)](std::exception_ptr e, SessionOutcome outcome) mutable {
                   if (e) {
                     rt::report_escaped("tunnel session", rt::Escape::log, e);
                     outcome = SessionOutcome::failed(rt::exception_text(e));
                   }
                   (void)tx.send(std::move(outcome));
                 });
  std::optional<SessionOutcome> outcome = co_await rx.wait();
  if (!outcome) co_return SessionOutcome::failed("session ended without an outcome");
  co_return std::move(*outcome);
}

}  // namespace tolvane::tunnel
