// The life of an open terminal: its reader thread (output to the screen model, the text tail and
// the live view; answers to the two terminal queries), its exit watcher thread, the one marking of
// its end, and its closing.
//
// Reader, per read of at most kReadBufferBytes: the query scanner splits the bytes into text and
// queries; each text piece is fed (`feed_output`) before the query after it is answered, the cursor
// read under the screen model's lock; answers are queued to the terminal's writer, never written by
// the reader, so the reader never waits on the shell. The read ends at the end of the output (every
// process closed the terminal side), at a read error, or when the terminal is closed. The reader
// then asks the shell for its end up to kReaderEndChecks times, kReaderEndCheckInterval apart, and
// marks the end with its exit code (or none), then stops the writer.
//
// Exit watcher: waits for the shell's end, then up to kWatcherGrace for the reader to mark it
// first (so the last output is in before term_exit), marks it itself otherwise, and drops the
// master descriptor.
//
// Thread safety: every function here may be called from any thread; `mark_term_exited`,
// `close_session` and `close_terminal` read the disk (the information object, /proc) and send
// waiting for room in the outbox: call them from the blocking pool or a plain thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hand/hand.hpp"
#include "term/output_tail.hpp"
#include "term/session.hpp"

namespace tolvane::term {

// Bytes read from the terminal at once.
inline constexpr std::size_t kReadBufferBytes = 16384;
// After its output ended, the reader asks for the shell's end this many times, this far apart,
// before it marks the end without an exit code (about 2 s: a shell whose output ended is exiting).
inline constexpr int kReaderEndChecks = 20;
inline constexpr std::chrono::milliseconds kReaderEndCheckInterval{100};
// How long the exit watcher leaves the reader to take the last output and mark the end.
inline constexpr std::chrono::milliseconds kWatcherGrace{400};

// Starts the reader and the exit watcher of `term`. They hold the terminal and only a weak
// reference to the agent object. Throws std::system_error when the system refuses a thread.
void start_terminal_threads(const HandPtr& hand, const TermPtr& term);

// One chunk of output: the screen model, the text tail (`carry` is the reader's), the time and the
// counter of the quiet waits, and the live view when the terminal is watched, the agent not paused
// and a session online (waiting for room in the outbox). Nothing happens for an empty chunk.
// `hand` may be null (no live view).
void feed_output(Hand* hand, TermSession& term, TextCarry& carry, std::string_view chunk);

// Marks the end; only the first call has an effect: not alive, owner input closed, exit code and
// end time stored, the scroll-back released, term_exit sent to the service when online (waiting
// for room), the list announced to the page and the service (HandHooks::terms_changed).
void mark_term_exited(Hand& hand, TermSession& term, std::optional<std::int64_t> code);

// Ends a terminal for good: owner input closed, every process of the shell's session killed
// (background jobs in groups of their own included), the reader's and the writer's waits ended
// whoever still holds the terminal side. The end itself is marked by the reader or the watcher.
void close_session(TermSession& term);

// At the agent's exit: the terminal's descriptors are let go and nothing is killed. The system then
// hangs up the session as it does when any terminal window closes, and what the user started to
// outlive it (nohup, a process that ignores the hang-up) lives on, as it would on any terminal.
void release_session(TermSession& term);

// The terminal half of closing by number: takes `sid` out of the registry and closes it; false when
// there is no such terminal. Announces nothing.
bool close_terminal(Hand& hand, std::uint32_t sid);

}  // namespace tolvane::term
