// Output pump, reader tasks and the job's waiter. See engine.hpp for the order of the steps.
#include "hand/outbox.hpp"
#include "jobs/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "hand/state_files.hpp"
#include "jobs/output_text.hpp"
#include "jobs/registry.hpp"
#include "jobs/report.hpp"
#include "platform/pipe_size.hpp"
#include "rt/child.hpp"
#include "rt/executor.hpp"
#include "rt/report.hpp"
#include "rt/wake_trigger.hpp"
#include "text/decode.hpp"
#include "hand/frame.hpp"

namespace tolvane::jobs {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sends one message waiting for room; a closed queue drops it.
asio::awaitable<void> send_waiting(OutboxSender outbox, OutMessage message) {
  (void)co_await outbox->send(std::move(message));
}

// The live frame of display piece `seq`, waiting for room unless `stop` comes first; skipped when a
// view offered meanwhile holds the piece already. A view asked for while the frame waited goes out
// right after it (see JobLiveView).
asio::awaitable<void> send_live_piece(std::shared_ptr<Job> job, OutboxSender outbox, std::uint64_t seq,
                                      std::string piece, rt::DrainStop* stop) {
  {
    std::lock_guard lk(job->live.mu);
    if (seq <= job->live.epoch) co_return;
    job->live.inflight = true;
  }
  auto send = send_waiting(outbox, OutMessage::binary(binary_frame(FrameKind::live_output, job->sid, piece)));
  if (stop != nullptr) {
    const rt::WakeSignal::Ticket ticket = stop->prepare();
    if (!stop->requested()) {
      auto stopped = stop->wait(ticket);
      (void)co_await (std::move(send) || std::move(stopped));
    }
  } else {
    co_await std::move(send);
  }
  std::optional<OutboxSender> pending;
  bool then_exit = false;
  {
    std::lock_guard lk(job->live.mu);
    job->live.inflight = false;
    pending = std::exchange(job->live.pending, std::nullopt);
    then_exit = std::exchange(job->live.pending_exit, false);
  }
  if (pending && *pending) offer_job_view(*job, *pending, then_exit);
}

rt::ChunkConsumer pump_for(std::shared_ptr<Job> job, HandPtr hand, bool is_stderr, rt::DrainStop stop) {
  auto stream = std::make_shared<StreamPumpState>();
  return [job = std::move(job), hand = std::move(hand), stream, is_stderr,
          stop = std::move(stop)](std::span<const char> chunk) {
    return job_output_pump(chunk, job, hand, stream, is_stderr, stop);
  };
}

// Room in a job's output pipe: the command writes ahead while the pump works on the previous
// chunk, instead of stopping at every chunk. Pages are taken only as the pipe fills, and the
// system's own limit (pipe-max-size, pipe-user-pages-soft) wins: a refusal keeps the default.
constexpr int kJobPipeBytes = 1 << 20;

void widen_pipe(const rt::PipeReader& pipe) {
  if (pipe.valid()) platform::widen_pipe(pipe.native_handle(), kJobPipeBytes);
}

enum class EndCause { exited, deadline, stop };

// The first of exit, deadline and stop. Only the exit is awaited: a deadline or a stop ends the
// process group, which brings the exit, and names the cause (rt/wake_trigger.hpp tells why this is
// not a race of three waits). Both act on this task's strand, so none acts once the exit was seen.
asio::awaitable<EndCause> first_end_event(std::shared_ptr<rt::ChildProcess> child, std::shared_ptr<Job> job) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<EndCause> cause;
  bool exited = false;
  auto end_by = [&cause, &exited, &child](EndCause c) {
    if (cause || exited) return;
    cause = c;
    child->kill_group();
  };
  const rt::WakeSignal::Ticket ticket = job->stop_signal.signal().prepare();
  rt::WakeTrigger on_stop(job->stop_signal.signal(), ticket, ex, [&end_by] { end_by(EndCause::stop); });
  if (job->stop_signal.requested()) end_by(EndCause::stop);
  asio::steady_timer timer(ex);
  // Owned by the handler, which may run after this frame is gone (with operation_aborted).
  auto deadline_live = std::make_shared<bool>(true);
  if (job->timeout != 0) {
    timer.expires_after(std::chrono::seconds(job->timeout));
    timer.async_wait([deadline_live, &end_by](const boost::system::error_code& ec) {
      if (!ec && *deadline_live) end_by(EndCause::deadline);
    });
  }
  auto exit = child->wait();
  (void)co_await std::move(exit);
  exited = true;
  *deadline_live = false;
  timer.cancel();
  co_return cause.value_or(EndCause::exited);
}

// The work of the end that writes files, on the blocking pool.
asio::awaitable<void> file_end_event(HandPtr hand, std::shared_ptr<Job> job) {
  auto body = [hand, job] {
    queue_job_done_event(*hand, job_report_with_tails(*job));
    forget_running_job(*hand, job->id);
  };
  (void)co_await rt::run_blocking(std::move(body));
}

asio::awaitable<void> job_waiter(std::shared_ptr<rt::ChildProcess> child, rt::DrainTask out, rt::DrainTask err,
                                 std::shared_ptr<Job> job, HandPtr hand) {
  EndCause cause = co_await first_end_event(child, job);
  // A stop asked for before the end was seen wins over an exit seen at the same moment: a job
  // killed by the exit or sign-out handling, which asks for the stop and then kills, is stopped.
  if (cause == EndCause::exited && job->stop_signal.requested()) cause = EndCause::stop;
  if (cause != EndCause::exited) child->kill_group();
  const rt::ChildExit status = co_await child->wait();

  // Output still in the pipes is read before a reader is given up on. A reader given up on
  // because a left-over process holds its pipe does not shorten what the report shows: `truncated`
  // tells only that a rendering left the middle out.
  (void)co_await out.finish(kReaderGrace);
  (void)co_await err.finish(kReaderGrace);

  JobEnd end;
  if (status.code) end.exit_code = *status.code;
  end.duration_ms = elapsed_ms(*job);
  end.timed_out = cause == EndCause::deadline;
  end.stopped = cause == EndCause::stop;
  std::string footer = end_footer(end);
  const std::uint64_t footer_seq = append_display_piece(*job, footer, true);
  store_job_end(*hand, *job, end);
  job->ended_at.with([](std::optional<rt::AgeClock::time_point>& t) { t = rt::AgeClock::now(); });

  if (job->watched.load()) {
    if (std::optional<OutboxSender> outbox = outbox_sender(*hand)) {
      auto frame = send_live_piece(job, *outbox, footer_seq, std::move(footer), nullptr);
      co_await std::move(frame);
      auto exit_message = send_waiting(*outbox, OutMessage::text(term_exit_message(job->sid, end.exit_code)));
      co_await std::move(exit_message);
    }
  }

  job->done.store(true, std::memory_order_release);
  job->done_signal.notify_all();
  // A reply waiting for the end is now queued on this strand: the bookkeeping below goes behind it.
  const auto strand = co_await asio::this_coro::executor;
  co_await asio::post(strand, asio::use_awaitable);

  const bool success = !end.timed_out && !end.stopped && end.exit_code == 0;
  push_activity(*hand, job->by, job->background ? "后台命令结束" : "命令结束", job->command, success, std::nullopt);

  if (job->background && !job->exiting.load()) co_await file_end_event(hand, job);
  announce_terms(*hand);

  job->attach_process(nullptr);
  // The last reference to the process: the exited child is reaped here.
  child.reset();
}

}  // namespace

asio::awaitable<void> job_output_pump(std::span<const char> chunk, std::shared_ptr<Job> job, HandPtr hand,
                                      std::shared_ptr<StreamPumpState> stream, bool is_stderr, rt::DrainStop stop) {
  const std::string_view bytes(chunk.data(), chunk.size());
  (is_stderr ? job->stderr_capture : job->stdout_capture).with([bytes](OutputCapture& c) { c.append(bytes); });

  StreamPumpState& st = *stream;
  const std::string_view decoded = text::decode_stream_chunk_view(st.carry, bytes, st.joined);
  if (decoded.empty()) co_return;

  st.clean.clear();
  st.display.clear();
  append_chunk_texts(st.texts, decoded, is_stderr, st.clean, st.display);
  if (!st.clean.empty()) {
    job->new_output.with([&](TailBuffer& b) {
      if (append_new_output(b, st.clean)) job->new_output_truncated.store(true);
    });
  }
  // Nothing to show: the chunk is all the start of a sequence, held back until its end comes.
  if (st.display.empty()) co_return;
  const std::uint64_t seq = append_display_piece(*job, st.display);

  if (!job->watched.load() || hand->agent_paused.load()) co_return;
  std::optional<OutboxSender> outbox = outbox_sender(*hand);
  if (!outbox) co_return;
  auto send = send_live_piece(job, *outbox, seq, st.display, &stop);
  co_await std::move(send);
}

void start_job_tasks(HandPtr hand, std::shared_ptr<Job> job, rt::ChildProcess child,
                     asio::any_io_executor waiter_strand) {
  rt::DrainStop out_stop, err_stop;
  rt::PipeReader out_pipe = child.take_stdout();
  rt::PipeReader err_pipe = child.take_stderr();
  widen_pipe(out_pipe);
  widen_pipe(err_pipe);
  rt::DrainTask out = rt::DrainTask::start(std::move(out_pipe), pump_for(job, hand, false, out_stop), out_stop);
  rt::DrainTask err = rt::DrainTask::start(std::move(err_pipe), pump_for(job, hand, true, err_stop), err_stop);
  auto process = std::make_shared<rt::ChildProcess>(std::move(child));
  // Reachable for a group kill from now on, before the waiter first runs.
  job->attach_process(process);
  const std::uint32_t sid = job->sid;
  JobRegistry& reg = registry(*hand);
  reg.waiters.fetch_add(1, std::memory_order_relaxed);
  // The registry lives as long as the Hand, which the handler keeps.
  asio::co_spawn(std::move(waiter_strand), job_waiter(std::move(process), std::move(out), std::move(err), std::move(job), hand),
                 [sid, hand](std::exception_ptr e) {
                   rt::report_escaped("job waiter", rt::Escape::log, e, sid);
                   registry(*hand).waiters.fetch_sub(1, std::memory_order_release);
                 });
}

}  // namespace tolvane::jobs
