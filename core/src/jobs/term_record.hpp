// A job's row of the one list in which terminals and jobs are shown (hand/term_rows.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hand/term_rows.hpp"
#include "jobs/job.hpp"

namespace tolvane::jobs {

// Characters of a command's first line kept as a job row's title.
inline constexpr std::size_t kJobTitleMaxChars = 60;
// Characters of a command kept in a job row.
inline constexpr std::size_t kJobRowCommandMaxChars = 500;

// The row of one job; its state, exit code and duration are read together under the state lock.
TermRecord job_summary(const Job& job, rt::AgeClock::time_point now = rt::AgeClock::now());

}  // namespace tolvane::jobs
