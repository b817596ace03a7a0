// Live views, resizes and owner keystrokes of terminals (see live.hpp and live_view.hpp).
#include "term/live.hpp"

#include <algorithm>
#include <utility>

#include "hand/frame.hpp"
#include "term/live_view.hpp"
#include "term/picture.hpp"
#include "term/registry.hpp"
#include "term/terminal.hpp"
#include "hand/frame.hpp"

namespace tolvane::term {

void send_live_chunk(Hand& hand, TermSession& term, std::uint64_t seq, std::string_view chunk) {
  if (!term.watched.load() || hand.agent_paused.load()) return;
  std::optional<OutboxSender> outbox = outbox_sender(hand);
  if (!outbox || !*outbox) return;
  {
    std::lock_guard lk(term.live.mu);
    if (seq <= term.live.epoch) return;  // already in the picture offered last
    term.live.inflight = true;
  }
  std::optional<OutMessage> back =
      (*outbox)->send_blocking(OutMessage::binary(binary_frame(FrameKind::live_output, term.sid, chunk)));
  if (back) term.watched.store(false);
  std::optional<OutboxSender> pending;
  bool then_exit = false;
  {
    std::lock_guard lk(term.live.mu);
    term.live.inflight = false;
    pending = std::exchange(term.live.pending, std::nullopt);
    then_exit = term.live.pending_exit;
  }
  if (pending && *pending) offer_picture(term, *pending, then_exit);
}

void offer_picture(TermSession& term, const OutboxSender& outbox, bool then_exit) {
  {
    std::lock_guard lk(term.live.mu);
    if (term.live.inflight) {
      term.live.pending = outbox;
      term.live.pending_exit = then_exit;
      return;
    }
    std::uint64_t feeds = 0;
    std::string frame = term.screen.with([&](const Screen& screen) {
      feeds = screen.feeds();
      return binary_frame(FrameKind::live_output, term.sid, screen_picture(screen));
    });
    // A picture the outbox refused was never seen: the frames it would have covered still count.
    if (outbox->offer(OutMessage::binary(std::move(frame)))) term.live.epoch = feeds;
  }
  if (then_exit) (void)outbox->offer(OutMessage::text(term_exit_message(term.sid, term.exit_code.copy())));
}

bool watch_terminal(Hand& hand, std::uint32_t sid, bool on, const OutboxSender& outbox) {
  auto found = find_term(hand, sid);
  if (!found) return false;
  TermSession& term = **found;
  (void)term.watched.exchange(on);
  if (on && !hand.agent_paused.load() && outbox) offer_picture(term, outbox, !term.alive.load());
  return true;
}

void resize_terminal(Hand& hand, std::uint32_t sid, int rows, int cols) {
  auto found = find_term(hand, sid);
  if (!found) return;
  TermSession& term = **found;
  rows = std::clamp(rows, kMinTermRows, kMaxTermRows);
  cols = std::clamp(cols, kMinTermCols, kMaxTermCols);
  term.screen.resize(rows, cols);
  term.master.with([&](const rt::OwnedFd& master) {
    if (master) {
      (void)rt::resize_pty(master.get(), rt::PtySize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
    }
  });
}

void queue_terminal_input(Hand& hand, std::uint32_t sid, std::string_view bytes) {
  auto found = find_term(hand, sid);
  if (!found) return;
  TermSession& term = **found;
  const std::size_t before = term.input_bytes.fetch_add(bytes.size());
  if (before + bytes.size() > kInputQueueMaxBytes || !term.input->offer(std::string(bytes))) {
    term.input_bytes.fetch_sub(bytes.size());
  }
}

void resend_term_screens(Hand& hand, const OutboxSender& outbox) {
  if (!outbox) return;
  for (const TermPtr& term : all_terms(hand)) {
    if (term->watched.load()) offer_picture(*term, outbox, false);
  }
}

void clear_terminal_watches(Hand& hand) {
  for (const TermPtr& term : all_terms(hand)) term->watched.store(false);
}

}  // namespace tolvane::term
