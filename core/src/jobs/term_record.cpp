// Job rows of the terminal and job list, and the list's JSON form.
#include "jobs/term_record.hpp"

#include <string_view>

#include "text/utf8.hpp"

namespace tolvane::jobs {
using json = nlohmann::ordered_json;

namespace {

// The command's first line without its line end ("\n" or "\r\n").
std::string_view first_line(std::string_view command) {
  std::string_view line = command.substr(0, command.find('\n'));
  if (line.size() != command.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

TermRecord job_summary(const Job& job, rt::AgeClock::time_point now) {
  const JobState state = job.state.copy();
  TermRecord r;
  r.sid = job.sid;
  r.title = text::truncate_chars(first_line(job.command), kJobTitleMaxChars);
  r.cwd = job.cwd;
  r.by = job.by;
  r.alive = !state.has_value();
  r.at = job.started_at;
  if (state && state->exit_code) r.exit_code = *state->exit_code;
  r.kind = "cmd";
  r.command = text::truncate_chars(job.command, kJobRowCommandMaxChars);
  r.status = status_name(state);
  r.background = job.background;
  r.job = job.id;
  r.duration_ms = state ? state->duration_ms : elapsed_ms(job, now);
  return r;
}

}  // namespace tolvane::jobs
