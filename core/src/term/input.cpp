// Terminal input and its gate (see input.hpp).
#include "term/input.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hand/confirm.hpp"
#include "risk/risk.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "term/keys.hpp"
#include "term/reading.hpp"
#include "term/registry.hpp"

namespace tolvane::term {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kPausedSummary = "(已暂停,输入被丢弃)";
constexpr const char* kCancelledText = "没有得到确认,已取消";
constexpr const char* kNothingToSend = "没有要输入的内容";
constexpr const char* kCtrlC = "\x03";

std::string refusal_text(const std::string& reason) {
  return "这一行要用户在「Tolvane助手」里确认(" + reason +
         "),用户没有同意(或者 60 秒内没有回应),已经用 Ctrl+C 取消。换一种更安全的做法,或者请用户自己执行";
}

std::string write_failure_text(int err) {
  char buf[256];
  return std::string("写入终端失败:") + ::strerror_r(err, buf, sizeof buf);
}

std::chrono::milliseconds seconds_ms(double s) { return std::chrono::milliseconds(std::llround(s * 1000.0)); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for the echo of text written after the count `noted`: output came and paused kEchoQuiet,
// or kEchoWaitMax passed.
asio::awaitable<void> wait_echo(const TermSession& term, std::uint64_t noted) {
  const auto t0 = rt::AgeClock::now();
  while (rt::AgeClock::now() - t0 < kEchoWaitMax) {
    co_await sleep_for(kEchoPoll);
    const std::uint64_t seq = term.output_seq.load();
    if (seq != noted && rt::AgeClock::now() - term.last_output_time() >= kEchoQuiet) break;
  }
}

// The reason a line needs the user's consent, when it does; an error when it may not run at all.
asio::awaitable<Expected<std::optional<std::string>, OpError>> line_check(const HandConfig& config,
                                                                          const std::string& line) {
  switch (config.commands) {
    case CommandPolicy::off:
      co_return unexpected(commands_disabled_error());
    case CommandPolicy::ask:
      co_return std::optional<std::string>(kAskEveryCommandReason);
    case CommandPolicy::auto_:
      break;
  }
  // The check may take up to its time budget on a hostile line: not on an executor thread.
  auto check = [line] { return risk::risk_check(line); };
  auto risky = co_await rt::run_blocking(std::move(check));
  // A check that could not run lets nothing through without the user.
  if (!risky) co_return std::optional<std::string>(std::string(risk::kRiskCheckCutShortText));
  co_return std::move(*risky);
}

// Cancels the line on the screen and logs the refusal.
asio::awaitable<void> cancel_line(const HandPtr& hand, const TermPtr& term, const std::string& by,
                                  const std::string& line) {
  (void)co_await write_term_input(term, kCtrlC);
  push_activity(*hand, by, "term_send", line, false, std::string(kCancelledText));
}

asio::awaitable<void> input_task(std::weak_ptr<Hand> weak_hand, TermPtr term) {
  for (;;) {
    std::optional<std::string> chunk = co_await term->input->recv();
    if (!chunk) co_return;
    term->input_bytes.fetch_sub(chunk->size());
    HandPtr hand = weak_hand.lock();
    if (!hand) co_return;
    (void)co_await send_term_input(hand, term, std::move(*chunk), "owner");
  }
}

}  // namespace

asio::awaitable<Expected<void, OpError>> write_term_input(TermPtr term, std::string bytes) {
  if (!term->alive.load()) co_return unexpected(OpError::bad_request(kTermEndedText));
  const char last = bytes.empty() ? term->last_typed.load() : bytes.back();
  Expected<void, int> r = co_await term->writer.write(std::move(bytes));
  if (r) {
    term->last_typed.store(last);
    co_return Expected<void, OpError>{};
  }
  if (r.error() == ECANCELED) co_return unexpected(OpError::bad_request(kTermEndedText));
  co_return unexpected(OpError::io(write_failure_text(r.error())));
}

asio::awaitable<Expected<void, OpError>> send_term_input(HandPtr hand, TermPtr term, std::string bytes,
                                                         std::string by) {
  if (hand->agent_paused.load()) {
    push_activity(*hand, by, "term_send", kPausedSummary, false, std::nullopt);
    co_return unexpected(OpError::paused(std::string(kPausedRefusal)));
  }
  const char before = term->last_typed.load();
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t key = line_end_at(bytes, i, before);
    if (key == 0) {
      ++i;
      continue;
    }
    if (start < i) {
      const std::uint64_t noted = term->output_seq.load();
      auto written = co_await write_term_input(term, bytes.substr(start, i - start));
      if (!written) co_return unexpected(std::move(written).error());
      co_await wait_echo(*term, noted);
    }
    const std::string line = term->screen.current_line();
    const HandConfig config = config_snapshot(*hand);
    auto checked = co_await line_check(config, line);
    if (!checked) {
      co_await cancel_line(hand, term, by, line);
      co_return unexpected(std::move(checked).error());
    }
    if (const std::optional<std::string>& reason = *checked) {
      std::string why = std::string(by == "owner" ? "网页上" : "Tolvane") + "要在终端里执行:" + *reason;
      auto ask = ask_confirm(hand, "term", line, term->cwd, std::move(why));
      if (!co_await std::move(ask)) {
        co_await cancel_line(hand, term, by, line);
        co_return unexpected(OpError::denied(refusal_text(*reason)));
      }
    }
    auto written = co_await write_term_input(term, bytes.substr(i, key));
    if (!written) co_return unexpected(std::move(written).error());
    i += key;
    start = i;
  }
  if (start < bytes.size()) {
    auto written = co_await write_term_input(term, bytes.substr(start));
    if (!written) co_return unexpected(std::move(written).error());
  }
  co_return Expected<void, OpError>{};
}

Expected<std::string, OpError> request_bytes(const SendRequest& request) {
  std::string bytes = typed_text(request.text);
  for (const std::string& name : request.keys) {
    auto key = key_bytes(name);
    if (!key) return unexpected(OpError::bad_request("不认识的按键:" + name));
    bytes.append(*key);
  }
  if (request.enter) bytes.push_back('\r');
  if (bytes.empty()) return unexpected(OpError::bad_request(kNothingToSend));
  return bytes;
}

asio::awaitable<Expected<json, OpError>> send_to_terminal(HandPtr hand, std::string by, SendRequest request) {
  auto found = find_term(*hand, request.sid);
  if (!found) co_return unexpected(std::move(found).error());
  TermPtr term = std::move(*found);
  auto bytes = request_bytes(request);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  const std::uint64_t noted = term->output_seq.load();
  auto sent = co_await send_term_input(hand, term, std::move(*bytes), by);
  if (!sent) co_return unexpected(std::move(sent).error());
  const double wait = std::clamp(request.wait.value_or(kSendWaitDefault), kSendWaitMin, kSendWaitMax);
  co_await wait_term_quiet(term, seconds_ms(wait), noted, false);
  co_return term_snapshot(*term);
}

asio::awaitable<Expected<json, OpError>> read_terminal(HandPtr hand, std::uint64_t sid, double wait) {
  auto found = find_term(*hand, sid);
  if (!found) co_return unexpected(std::move(found).error());
  TermPtr term = std::move(*found);
  wait = std::clamp(wait, 0.0, kSendWaitMax);
  if (wait > 0) co_await wait_term_quiet(term, seconds_ms(wait), term->output_seq.load(), true);
  co_return term_snapshot(*term);
}

void start_input_task(const HandPtr& hand, const TermPtr& term) {
  asio::co_spawn(rt::executor(), input_task(hand, term), rt::report_escape("terminal input", term->sid));
}

}  // namespace tolvane::term
