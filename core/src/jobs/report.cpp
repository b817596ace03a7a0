// Job reports, end-event payloads and the end footer.
#include "jobs/report.hpp"

#include <utility>

namespace tolvane::jobs {
using nlohmann::json;

std::string duration_text(std::uint64_t d) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  if (d < 60'000) return n(d / 1000) + "." + n((d % 1000) / 100) + " 秒";
  if (d < 3'600'000) return n(d / 60'000) + " 分 " + n((d / 1000) % 60) + " 秒";
  if (d < 86'400'000) return n(d / 3'600'000) + " 小时 " + n(((d / 1000) % 3600) / 60) + " 分";
  return n(d / 86'400'000) + " 天 " + n(((d / 1000) % 86400) / 3600) + " 小时";
}

std::string end_words(const JobEnd& end) {
  if (end.stopped) return "已被停止";
  if (end.timed_out) return "超时,已被结束";
  return "已结束,退出码 " + (end.exit_code ? std::to_string(*end.exit_code) : std::string("?"));
}

std::string end_footer(const JobEnd& end) {
  return "\r\n\x1b[90m[命令" + end_words(end) + " · 用时 " + duration_text(end.duration_ms) + "]\x1b[0m\r\n";
}

json job_report(Job& job, bool with_output) {
  const JobState state = job.state.copy();
  std::string new_output = job.new_output.with([](TailBuffer& b) { return b.take(); });
  const bool new_output_truncated = job.new_output_truncated.exchange(false);

  json r = {
      {"job", job.id},
      {"sid", job.sid},
      {"command", job.command},
      {"cwd", job.cwd},
      {"background", job.background},
      {"timeout", job.timeout},
      {"status", status_name(state)},
      {"running", !state.has_value()},
      {"started_at", job.started_at},
      {"duration_ms", state ? state->duration_ms : elapsed_ms(job)},
      {"exit_code", state && state->exit_code ? json(*state->exit_code) : json(nullptr)},
      {"timed_out", state && state->timed_out},
      {"stopped", state && state->stopped},
      {"error", nullptr},
      {"new_output", std::move(new_output)},
      {"new_output_truncated", new_output_truncated},
  };
  if (with_output) {
    RenderedCapture out = job.stdout_capture.with([](const OutputCapture& c) { return render_capture(c); });
    RenderedCapture err = job.stderr_capture.with([](const OutputCapture& c) { return render_capture(c); });
    r["truncated"] = out.truncated || err.truncated;
    r["stdout"] = std::move(out.text);
    r["stderr"] = std::move(err.text);
  }
  return r;
}

json job_report_with_tails(Job& job) {
  json r = job_report(job, false);
  r["stdout_tail"] = job.stdout_capture.with(
      [](const OutputCapture& c) { return capture_tail_text(c, kDoneStdoutTailBytes); });
  r["stderr_tail"] = job.stderr_capture.with(
      [](const OutputCapture& c) { return capture_tail_text(c, kDoneStderrTailBytes); });
  r.erase("new_output");
  return r;
}

boost::asio::awaitable<json> wait_job_done(std::shared_ptr<Job> job) {
  co_await wait_job_ended(job);
  co_return job_report(*job, true);
}

}  // namespace tolvane::jobs
