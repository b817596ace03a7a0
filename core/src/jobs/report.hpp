// What the service is told about a job: the report of the `run` and `job` operations, the payload
// of a background job's end event, and the end footer of the job's live view.
//
// Every report takes (empties) the job's new output and clears its lost-text flag, so consecutive
// reports carry consecutive pieces of output; two reports taken at the same moment split it. A
// report takes the job's locks one after another, never two at once, and may run while the readers
// still add output: each part is consistent, the whole is not a single instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "jobs/job.hpp"

namespace tolvane::jobs {

// Bytes of each stream's end carried by a background job's end event.
inline constexpr std::size_t kDoneStdoutTailBytes = 4000;
inline constexpr std::size_t kDoneStderrTailBytes = 2000;

// The duration as shown in the footer: "12.3 秒", "4 分 5 秒", "6 小时 7 分", "8 天 9 小时".
std::string duration_text(std::uint64_t duration_ms);

// "已被停止", "超时,已被结束", or "已结束,退出码 {code}" ("?" without a code).
std::string end_words(const JobEnd& end);

// "\r\n\x1b[90m[命令{words} · 用时 {duration}]\x1b[0m\r\n".
std::string end_footer(const JobEnd& end);

// The report: job, sid, command, cwd, background, timeout, status, running, started_at,
// duration_ms, exit_code, timed_out, stopped, error (null), new_output, new_output_truncated, and
// with output also stdout, stderr and truncated (either rendering left the middle of its stream
// out; a reader given up on because a left-over process held its pipe does not make it true).
nlohmann::json job_report(Job& job, bool with_output);

// The end event's payload: the report without output and without new_output (the new output is
// still taken), plus stdout_tail and stderr_tail.
nlohmann::json job_report_with_tails(Job& job);

// Waits for the job's end, then gives job_report(job, true).
boost::asio::awaitable<nlohmann::json> wait_job_done(std::shared_ptr<Job> job);

}  // namespace tolvane::jobs
