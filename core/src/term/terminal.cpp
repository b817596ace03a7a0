// Reader, exit watcher, end and closing of a terminal (see terminal.hpp).
#include "term/terminal.hpp"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "hand/state_files.hpp"
#include "hand/frame.hpp"
#include "rt/executor.hpp"
#include "rt/pty.hpp"
#include "term/live_view.hpp"
#include "term/query_scan.hpp"
#include "term/registry.hpp"

namespace tolvane::term {
namespace {

// Answers one query; the cursor is that of the screen in use, read after everything before the
// query was fed.
void answer_query(TermSession& term, TermQuery q) {
  if (q == TermQuery::cursor_position) {
    const Cursor c = term.screen.cursor();
    (void)term.writer.answer(cursor_position_answer(c.row, c.col));
  } else if (q == TermQuery::device_attributes) {
    (void)term.writer.answer(std::string(kDeviceAttributesAnswer));
  }
}

// Waits until the terminal's descriptor is readable; false when the terminal was closed first.
bool wait_readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void read_output(const std::weak_ptr<Hand>& weak_hand, TermSession& term, int fd) {
  QueryScanner scanner;
  TextCarry carry;
  std::vector<char> buf(kReadBufferBytes);
  while (wait_readable(fd, term.stop.get())) {
    auto n = rt::pty_read(fd, buf.data(), buf.size());
    if (!n && (n.error() == EAGAIN || n.error() == EWOULDBLOCK)) continue;
    if (!n || *n == 0) break;
    HandPtr hand = weak_hand.lock();
    for (const ScanPiece& piece : scanner.scan(std::string_view(buf.data(), *n))) {
      feed_output(hand.get(), term, carry, piece.text);
      if (piece.query != TermQuery::none) answer_query(term, piece.query);
    }
  }
  // Bytes held back as a possible query start are dropped: nothing completes them now.
}

void reader_main(const std::weak_ptr<Hand>& weak_hand, const TermPtr& term, rt::OwnedFd fd) {
  read_output(weak_hand, *term, fd.get());
  std::optional<std::int64_t> code;
  for (int i = 0; i < kReaderEndChecks && !term->exited.load(); ++i) {
    const auto ticket = term->ended.prepare();
    if (auto st = term->child.try_wait()) {
      code = st->code;
      break;
    }
    (void)term->ended.wait_for_blocking(ticket, kReaderEndCheckInterval);
  }
  if (HandPtr hand = weak_hand.lock()) mark_term_exited(*hand, *term, code);
  term->writer.stop();
}

void watcher_main(const std::weak_ptr<Hand>& weak_hand, const TermPtr& term) {
  const rt::ExitStatus status = term->child.wait();
  const auto ticket = term->ended.prepare();
  if (!term->exited.load()) (void)term->ended.wait_for_blocking(ticket, kWatcherGrace);
  if (HandPtr hand = weak_hand.lock()) {
    mark_term_exited(*hand, *term, status.code ? std::optional<std::int64_t>(*status.code) : std::nullopt);
  }
  term->master.with([](rt::OwnedFd& m) { m.reset(); });
}

}  // namespace

void start_terminal_threads(const HandPtr& hand, const TermPtr& term) {
  std::weak_ptr<Hand> weak = hand;
  rt::OwnedFd fd = std::move(term->read_end);
  auto fd_holder = std::make_shared<rt::OwnedFd>(std::move(fd));
  rt::spawn_thread([weak, term, fd_holder] { reader_main(weak, term, std::move(*fd_holder)); });
  rt::spawn_thread([weak, term] { watcher_main(weak, term); });
}

void feed_output(Hand* hand, TermSession& term, TextCarry& carry, std::string_view chunk) {
  if (chunk.empty()) return;
  const std::uint64_t seq = term.screen.feed(chunk);
  std::string text = carry.text_of(chunk);
  term.output.with([&](OutputTail& tail) { tail.append(text); });
  term.set_last_output(rt::AgeClock::now());
  term.output_seq.fetch_add(1);
  if (hand != nullptr) send_live_chunk(*hand, term, seq, chunk);
}

void mark_term_exited(Hand& hand, TermSession& term, std::optional<std::int64_t> code) {
  if (term.exited.exchange(true)) return;
  term.alive.store(false);
  term.input->close();
  term.exit_code.with([&](std::optional<std::int64_t>& c) { c = code; });
  term.ended_at.with([](std::optional<rt::AgeClock::time_point>& t) { t = rt::AgeClock::now(); });
  term.ended.notify_all();
  term.screen.release_scrollback();
  if (auto outbox = outbox_sender(hand)) {
    (void)(*outbox)->send_blocking(OutMessage::text(term_exit_message(term.sid, code)));
  }
  announce_terms(hand);
}

void close_session(TermSession& term) {
  term.input->close();
  (void)term.child.kill_session();
  term.request_stop();
  term.writer.stop();
}

void release_session(TermSession& term) {
  term.input->close();
  term.request_stop();
  term.writer.stop();
  term.master.with([](rt::OwnedFd& m) { m.reset(); });
}

bool close_terminal(Hand& hand, std::uint32_t sid) {
  TermPtr term = remove_term(hand, sid);
  if (!term) return false;
  close_session(*term);
  return true;
}

}  // namespace tolvane::term
