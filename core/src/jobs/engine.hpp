// The life of a started job: two reader tasks feed each output chunk through the output pump into
// the job's views, and one waiter task decides how the job ends, stores the end and tells everybody.
//
// Output pump, per chunk, one lock at a time: the stream's raw capture; the decoded text (the
// stream's carry keeps a character cut by the chunk's end); the cleaned text appended to new_output
// (capped, flag set on a cut); the display text appended to the display log (capped; both texts
// go on from where the stream's previous chunk left an escape sequence); and, while
// the job is watched, the agent not paused and a session online, the display text as a live frame
// (kind 2) sent waiting for room in the outbox. While the pump waits for room the pipe is not read,
// so a slow service slows the command through the pipe rather than losing its output. The waiter's
// abort ends that wait; a chunk is never half applied to the views, only its frame can be lost.
//
// Waiter, in order: the first of exit, deadline and stop; on deadline or stop the group is killed
// and the exit awaited; each reader gets kReaderGrace to reach end-of-file (reading everything
// meanwhile) before it is aborted; the footer goes into the display log; the end is stored; a
// watcher gets the footer frame and term_exit (also while paused); done_signal fires; the end is
// logged; a background job not stopped by exit or sign-out queues its end event and leaves
// jobs-running.json; the terminal list and information object are sent again. File writes and the
// information object go to the blocking pool. The waiter holds no lock while it waits.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hand/hand.hpp"
#include "jobs/job.hpp"
#include "jobs/output_text.hpp"
#include "rt/pipe_reader.hpp"

namespace tolvane::rt {
class ChildProcess;
}

namespace tolvane::jobs {

// How long a reader may take to reach end-of-file after the process has ended: output still in the
// pipe is read meanwhile; past it a process left running in the background is assumed to hold the
// pipe, and the reader is aborted.
inline constexpr std::chrono::seconds kReaderGrace{2};

// What one stream's pump keeps from chunk to chunk: the decode carry (at most 3 bytes), the state
// of its texts (where it stands among escape sequences, at most kHeldSequenceMaxBytes held back
// from the display), and the buffers of the texts made from each chunk, reused so that a busy
// stream allocates nothing per chunk. Each buffer holds at most one chunk's text (twice the chunk
// and the held sequence for display text, every line feed gaining a carriage return), so the set
// stays within a few times rt::kReadChunk.
struct StreamPumpState {
  std::string carry;
  std::string joined;   // carry and chunk together, or the converted text
  StreamTexts texts;
  std::string clean;
  std::string display;
};

// Processes one chunk of standard output (is_stderr false) or standard error. `stream` is the
// stream's own state; `stop` ends a wait for room in the outbox.
boost::asio::awaitable<void> job_output_pump(std::span<const char> chunk, std::shared_ptr<Job> job, HandPtr hand,
                                             std::shared_ptr<StreamPumpState> stream, bool is_stderr,
                                             rt::DrainStop stop);

// Starts the job's two readers and its waiter, which takes the process handle over. Never blocks.
// The waiter runs on `waiter_strand`, the strand of the call that started the job: a foreground
// reply waiting for the end then resumes on that strand as soon as the waiter has told it, on the
// same thread, instead of being handed to another thread behind the waiter's bookkeeping.
void start_job_tasks(HandPtr hand, std::shared_ptr<Job> job, rt::ChildProcess child,
                     boost::asio::any_io_executor waiter_strand);


}  // namespace tolvane::jobs
