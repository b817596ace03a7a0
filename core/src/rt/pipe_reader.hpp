// Reading a child's output pipe on the runtime, one chunk at a time, with back-pressure and an
// abort that never cuts a chunk.
//
// `PipeReader` owns a non-blocking, close-on-exec read end registered with the runtime. `DrainTask`
// runs one reader as a task of its own: read up to kReadChunk bytes, hand the chunk to an awaited
// consumer, and read again only when the consumer is done, so a slow consumer slows the writer
// through the pipe's own buffer instead of losing output. The task ends at end-of-file, at a read
// error, or when asked to stop; a stop takes effect only while the task waits for data (or while
// the consumer itself waits on the same `DrainStop`), never in the middle of a chunk.
//
// A process that exits may leave output in the pipe, and a process it left running may still hold
// the pipe open: `finish(grace)` reads everything until end-of-file and gives up only when
// end-of-file has not come within the grace, reporting then that output may have been lost.
#pragma once

#include "rt/expected.hpp"
#include "rt/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tolvane::rt {

// Bytes read from a pipe at once: the size of one chunk handed to a consumer. Large enough to keep
// the system calls per megabyte few, small enough to bound what one chunk costs downstream.
inline constexpr std::size_t kReadChunk = 32768;

class PipeReader {
 public:
  PipeReader();
  // Takes ownership of `fd` and makes it non-blocking and close-on-exec; registered with the
  // runtime on first wait. Any readable descriptor works (a pipe, a pseudo-terminal master).
  explicit PipeReader(int fd);
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  bool valid() const;
  int native_handle() const;

  // Reads what is there now, without waiting: the byte count (0 = end-of-file), or an error;
  // std::errc::resource_unavailable_try_again when nothing is there yet.
  Expected<std::size_t, std::error_code> try_read(std::span<char> buf);

  // Waits until the descriptor is readable (data, end-of-file or an error). Returns the wait's
  // error, never throws for it; std::errc::operation_canceled when `cancel_wait` ended it.
  // Cancellable per operation too (throws system_error(operation_aborted)).
  boost::asio::awaitable<std::error_code> wait_readable();

  // Ends a pending wait_readable; call it on the waiting task's executor (rt/wake_trigger.hpp).
  void cancel_wait();

  // try_read, waiting as needed: at least one byte, or 0 at end-of-file.
  boost::asio::awaitable<Expected<std::size_t, std::error_code>> read_some(std::span<char> buf);

  // Closes the descriptor; not while a wait on it is pending (a reader belongs to one task).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request to stop a drain, shared by copies; every member may be called from any thread.
class DrainStop {
 public:
  DrainStop();

  void request();
  bool requested() const;

  // For waits that the stop should end (a consumer waiting for room somewhere): take a ticket,
  // check `requested()`, then race `wait(ticket)` against the other wait.
  WakeSignal::Ticket prepare() const;
  boost::asio::awaitable<void> wait(WakeSignal::Ticket t) const;
  // The signal a request fires, for a WakeTrigger.
  WakeSignal& signal() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

struct DrainOutcome {
  std::uint64_t bytes = 0;  // bytes handed to the consumer
  bool eof = false;         // the pipe reached end-of-file: nothing was lost
  bool aborted = false;     // stopped before end-of-file: output may have been lost
  std::error_code error;    // a read error ended the drain (output may have been lost)
  std::string fault;        // the text of an exception that escaped the consumer (a bug)

  // True when output written to the pipe may not have reached the consumer.
  bool lost_output() const { return !eof; }
};

// One chunk for the consumer; valid until the consumer's awaitable completes.
using ChunkConsumer = std::function<boost::asio::awaitable<void>(std::span<const char>)>;

class DrainTask {
 public:
  DrainTask() = default;
  DrainTask(DrainTask&&) noexcept = default;
  DrainTask& operator=(DrainTask&&) noexcept;
  DrainTask(const DrainTask&) = delete;
  DrainTask& operator=(const DrainTask&) = delete;
  // Asks the task to stop (it ends at its next wait for data) unless it has already ended.
  ~DrainTask();

  // Starts draining `pipe` on a strand of its own from rt::executor(). The task owns the pipe, the
  // consumer and one kReadChunk buffer; `stop` may be shared with the consumer.
  static DrainTask start(PipeReader pipe, ChunkConsumer consume, DrainStop stop = DrainStop());

  bool valid() const { return state_ != nullptr; }

  // Asks the task to stop; thread-safe; the outcome then reports `aborted` unless end-of-file
  // came first.
  void abort();

  // True once the task has ended (end-of-file, error, or stop).
  bool finished() const;

  // Waits until the task has ended, at most `limit`; true when it has.
  boost::asio::awaitable<bool> join_for(std::chrono::milliseconds limit);

  // Waits until the task has ended and gives its outcome.
  boost::asio::awaitable<DrainOutcome> join();

  // Waits up to `grace` for end-of-file (reading everything meanwhile), then aborts and returns
  // the outcome: the way to give up on a pipe that a left-over process keeps open.
  boost::asio::awaitable<DrainOutcome> finish(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::rt
