// One terminal: an interactive login shell on a pseudo-terminal, and everything that serves it.
//
// A `TermSession` is shared by reference count between the terminal registry, the terminal's three
// threads (reader, exit watcher, writer), its input task and any operation using it at the moment;
// closing or pruning never frees it under them. What it owns:
// - the master side of the pseudo-terminal, three times over: `master` (resizes; dropped once the
//   shell has ended), the reader's descriptor and the writer's descriptor (dups of one open file,
//   non-blocking, each thread waiting in poll() alongside `stop`);
// - the shell process handle, which kills and reaps the shell if the session is freed first;
// - the screen model, the plain-text output tail, the counters the quiet waits watch;
// - the end: `alive` true until `mark_term_exited` (exactly once, by the reader or the watcher);
// - the live view: `watched`, and the repaint epoch that keeps a picture and the live frames from
//   duplicating or losing output (see live.hpp).
//
// Locks are leaves, except `live.mu`, which may take the screen model's lock inside it (never the
// other way round). None is held while waiting for a process, a reader, the user or the outbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hand/outbox.hpp"
#include "hand/term_size.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/outbox_queue.hpp"
#include "rt/owned_fd.hpp"
#include "rt/pty.hpp"
#include "rt/wake_signal.hpp"
#include "term/output_tail.hpp"
#include "term/screen_model.hpp"
#include "term/writer.hpp"

namespace tolvane::term {


// Size of a new terminal; the bounds of what the service may ask for are in hand/term_size.hpp.
inline constexpr int kDefaultCols = 120;
inline constexpr int kDefaultRows = 32;

// Terminals alive at once: each holds a shell, three threads and up to ~3 MB of screen and tail.
inline constexpr std::size_t kMaxLiveTerminals = 8;
// An ended terminal is forgotten by the first term_open this long after its end.
inline constexpr std::chrono::seconds kEndedTermRetention{600};
// Characters of a title kept.
inline constexpr std::size_t kTitleMaxChars = 60;

// Owner keystrokes (kind-3 frames) waiting for the input task, per terminal: a page that types
// faster than the shell reads, or a confirmation pending, cannot make the agent hold more. Chunks
// past either bound are dropped.
inline constexpr std::size_t kInputQueueMaxBytes = 1 << 20;
inline constexpr std::size_t kInputQueueMaxChunks = 4096;

using InputQueue = rt::OutboxQueue<std::string>;

// The repaint epoch (see live.hpp). Guarded by `mu`.
struct LiveView {
  std::mutex mu;
  // Feed count of the screen model when the last picture was taken: live frames of chunks fed up
  // to it are in that picture and are skipped.
  std::uint64_t epoch = 0;
  // The reader is handing a live frame to the outbox (it may be waiting for room).
  bool inflight = false;
  // A picture asked for while a frame was in flight: the reader offers it right after that frame,
  // to this outbox, followed by term_exit when `then_exit`.
  std::optional<OutboxSender> pending;
  bool pending_exit = false;
};

struct TermSession {
  // `stop` is an eventfd; the writer is started apart (TermWriter::start), and the reader and the
  // exit watcher by whoever opens the terminal.
  TermSession(std::uint32_t sid, std::string title, std::string cwd, std::string by, std::uint64_t at,
              rt::OwnedFd master, rt::PtyChild child, rt::OwnedFd read_end, rt::OwnedFd stop, int rows, int cols);
  // Stops the writer; the shell handle kills and reaps a shell still running.
  ~TermSession();
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  const std::uint32_t sid;
  const std::string title;
  const std::string cwd;  // as text, invalid UTF-8 replaced
  const std::string by;   // "owner" or "agent"
  const std::uint64_t at; // opening time, milliseconds since 1970

  // Resizes only; absent once the exit watcher has seen the shell's end.
  rt::Locked<rt::OwnedFd> master;
  rt::PtyChild child;  // thread-safe
  // The reader thread's descriptor, handed over when the thread starts.
  rt::OwnedFd read_end;
  // An eventfd that becomes readable for good when the terminal is closed: it ends the reader's
  // and the writer's waits, whoever still holds the terminal side open.
  const rt::OwnedFd stop;
  TermWriter writer;

  ScreenModel screen;
  rt::Locked<OutputTail> output;
  // When the last chunk was fed (monotonic, nanoseconds of rt::AgeClock). Set before output_seq grows.
  std::atomic<rt::AgeClock::rep> last_output;
  std::atomic<std::uint64_t> output_seq{0};  // chunks fed

  rt::Locked<std::optional<std::int64_t>> exit_code;
  rt::Locked<std::optional<rt::AgeClock::time_point>> ended_at;
  // Fired once the end is marked, for the exit watcher's grace wait.
  rt::WakeSignal ended;

  // Owner keystrokes for the input task; closed when the terminal ends or is closed.
  const std::shared_ptr<InputQueue> input;
  std::atomic<std::size_t> input_bytes{0};
  // The last byte typed into the terminal (0 before any): a two-key sequence that runs the line
  // may be split over two inputs, and the input gate must see its first key.
  std::atomic<char> last_typed{0};

  std::atomic<bool> watched{false};
  std::atomic<bool> alive{true};
  std::atomic<bool> exited{false};

  LiveView live;

  void set_last_output(rt::AgeClock::time_point t) { last_output.store(t.time_since_epoch().count()); }
  rt::AgeClock::time_point last_output_time() const {
    return rt::AgeClock::time_point(rt::AgeClock::duration(last_output.load()));
  }

  // Ends the reader's and the writer's waits (idempotent).
  void request_stop();
};

using TermPtr = std::shared_ptr<TermSession>;

}  // namespace tolvane::term
