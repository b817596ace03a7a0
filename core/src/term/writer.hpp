// The one writer of a terminal: a thread of its own that writes the owner's and the assistant's
// input and the answers to terminal queries to the pseudo-terminal, so that neither an executor
// thread nor the blocking pool ever waits on a shell that does not read, and the reader never waits
// for a write.
//
// Invariants:
// - One thread per terminal, whatever is queued; the descriptor is non-blocking and every wait is a
//   poll() that stop() ends, so stopping never waits on the shell.
// - Answers wait in a queue of at most kMaxQueuedAnswerBytes, in the order of their queries, and go
//   out before any input not yet written (between pieces of a long input): a program that waits for
//   an answer before it reads its input gets it. Answers past the bound are dropped.
// - Input is written whole or fails; each write completes exactly once (written, failed with the
//   system's error, or ECANCELED once stopped). The queue of input holds one write per waiting
//   caller, each of which awaits its completion.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "rt/expected.hpp"
#include "rt/owned_fd.hpp"

namespace tolvane::term {

// Bytes of answers to terminal queries waiting for the writer. A program may write many queries in
// one go (a burst of cursor-position queries, then one for the device attributes) and wait for the
// last answer; each answer is about 12 bytes, so this holds thousands of them. The bound is in
// bytes, not answers: only a program that never reads its input can reach it, and then the newest
// answers are dropped.
inline constexpr std::size_t kMaxQueuedAnswerBytes = 64 * 1024;

// Input is written at most this many bytes at a time, so that waiting answers can go in between.
inline constexpr std::size_t kWritePieceBytes = 4096;

class TermWriter {
 public:
  TermWriter();
  ~TermWriter();  // stops the thread
  TermWriter(const TermWriter&) = delete;
  TermWriter& operator=(const TermWriter&) = delete;

  // Starts the thread on `fd` (made non-blocking here; a dup shares that with its other copies).
  // Throws std::system_error when the system refuses a thread or an eventfd.
  void start(rt::OwnedFd fd);

  // Queues a query answer without waiting; false when it was dropped (queue full, stopped).
  bool answer(std::string bytes);

  // Writes all of `bytes`; completes with the errno of a failed write, or ECANCELED when stopped
  // before the bytes were written. Thread-safe; may be awaited from any task.
  boost::asio::awaitable<Expected<void, int>> write(std::string bytes);

  // Refuses further work, fails the queued writes and ends the thread, also while it waits for the
  // shell to read. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tolvane::term
