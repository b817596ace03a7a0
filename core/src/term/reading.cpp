// Snapshots and the settle wait (see reading.hpp).
#include "term/reading.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::term {
namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> wait_term_quiet(TermPtr term, std::chrono::milliseconds timeout, std::uint64_t since,
                                      bool wait_for_new) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = rt::AgeClock::now();
  for (;;) {
    timer.expires_after(kQuietTick);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = rt::AgeClock::now();
    if (now - start >= timeout) co_return;
    if (!term->alive.load()) co_return;
    const auto last = term->last_output_time();
    const std::uint64_t seq = term->output_seq.load();
    const bool recent = last > now || now - last < kQuietAfter;
    if (recent || (wait_for_new && seq == since)) continue;
    if (now - start >= kQuietMinimum) co_return;
  }
}

json term_snapshot(TermSession& term) {
  const ScreenSnapshot screen = term.screen.snapshot();
  auto [output, truncated] = term.output.with([](OutputTail& t) { return t.take(); });
  const std::optional<std::int64_t> code = term.exit_code.copy();
  return {
      {"sid", term.sid},
      {"title", term.title},
      {"cwd", term.cwd},
      {"alive", term.alive.load()},
      {"exit_code", code ? json(*code) : json(nullptr)},
      {"screen", screen.text},
      {"cursor", {{"row", screen.cursor.row}, {"col", screen.cursor.col}}},
      {"size", {{"rows", screen.rows}, {"cols", screen.cols}}},
      {"output", std::move(output)},
      {"output_truncated", truncated},
  };
}

}  // namespace tolvane::term
