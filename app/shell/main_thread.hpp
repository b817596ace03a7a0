// Work for the toolkit's main thread. GTK, WebKit and the tray's D-Bus objects are touched only on
// the thread that runs the main loop; tasks and other threads queue their requests here.
//
// The queue is one FIFO drained by one idle source of the default main context, so requests run in
// the order they were queued, whatever thread queued them. Queuing never waits and never runs the
// work on the caller's thread (g_main_context_invoke would, on a thread that finds the context free:
// while the main thread waits for the runner at exit, that would put GTK calls on a task thread).
// Work still queued when the loop has ended is dropped unrun at exit.
#pragma once

#include <functional>

namespace tolvane::shell {

// Marks the calling thread as the main thread; called once, before the loop runs.
void set_main_thread();
bool on_main_thread();

// Queues `work` for the main thread. Any thread; never blocks.
void post_to_main(std::function<void()> work);

// Runs `work` now when called on the main thread, else queues it.
void run_on_main(std::function<void()> work);

}  // namespace tolvane::shell
