// The `run` operation's body: from the request to the started job and the reply.
#include "jobs/run_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "hand/confirm.hpp"
#include "hand/state_files.hpp"
#include "jobs/engine.hpp"
#include "jobs/registry.hpp"
#include "jobs/report.hpp"
#include "perms/safe_open.hpp"
#include "perms/sandbox.hpp"
#include "perms/sandbox_rules.hpp"
#include "platform/system_info.hpp"
#include "risk/risk.hpp"
#include "rt/child.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "text/utf8.hpp"

#if !defined(__APPLE__)
#include "platform/sandbox_runner.hpp"
#endif

namespace tolvane::jobs {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kMissingCommand = "缺少 command";
constexpr const char* kCommandTooLong = "命令太长";
// The shell would get the text only up to the NUL, while the rules, the question and the reports
// see all of it: such a command is refused, so what is checked, shown and run are the same bytes.
constexpr const char* kNulInCommand = "命令里不能有空字符";
constexpr const char* kAskReasonOwner = "网页上要执行这条命令,你设置了每条命令都要确认";
constexpr const char* kNotAllowed = "用户没有同意执行这条命令";
constexpr const char* kStartFailed = "启动命令失败:";

std::string risky_refusal(const std::string& description) {
  return "这条命令有风险(" + description +
         "),需要用户在「Tolvane助手」里点「允许」,用户没有同意(或者 60 秒内没有回应)。换一种更安全的做法,或者请用户自己执行";
}

std::string limit_refusal() {
  return "已经有 " + std::to_string(kMaxRunningJobs) + " 条命令在跑了,先等它们结束或停掉一些";
}

// A started process and whether it runs confined.
struct Started {
  rt::ChildProcess child;
  bool sandboxed = false;
};

// Runs on the blocking pool: the sandbox decision (which may wait for the probe), the argument
// list (which reads the file system when confined) and the spawn.
//
// The checked working folder is opened here with no link anywhere on its path and the child (the
// shell, or bubblewrap when confined) starts from that descriptor, so a folder swapped for a link
// since the check fails the start (ELOOP, ENOTDIR, ENOENT) instead of starting it elsewhere.
// Inside the sandbox bubblewrap enters the folder by name once more (`--chdir`): a link swapped in
// there leads only to a folder the sandbox shows, and the command's rights are the sandbox's either
// way. The host's descriptor is never handed into the sandbox: a folder of the host's tree as the
// working folder in there would be a way out of it.
Expected<Started, std::error_code> start_process(const HandConfig& config, const perms::PathPolicy& policy,
                                                 const std::filesystem::path& config_dir, const std::string& command,
                                                 const std::string& cwd) {
  auto folder = perms::open_folder_to_enter(cwd);
  if (!folder) return unexpected(folder.error());
  rt::ChildSpec spec;
  std::vector<std::string> inner = {platform::user_shell(), "-l", "-c", command};
  const bool sandboxed = perms::sandbox_in_force_for_start(config);
#if defined(__APPLE__)
  if (sandboxed) {
    inner.insert(inner.begin(), {perms::kSandboxProgram, "-p", perms::build_sandbox_profile(policy, config_dir)});
  }
  spec.program = inner.front();
  spec.argv = std::move(inner);
#else
  if (sandboxed) {
    platform::SandboxCommand confined =
        platform::sandbox_command(perms::build_sandbox_rules(policy, config_dir), cwd, inner);
    spec.program = std::move(confined.program);
    spec.argv = std::move(confined.argv);
  } else {
    spec.program = inner.front();
    spec.argv = std::move(inner);
  }
#endif
  spec.env = command_environment();
  spec.cwd_fd = folder->get();
  // No controlling terminal: nothing the command starts can push keystrokes into the terminal the
  // agent was started from. The session is also the process group that a stop kills.
  spec.new_session = true;
  auto child = rt::spawn_child(spec);
  if (!child) return unexpected(child.error());
  return Started{std::move(*child), sandboxed};
}

json background_reply(const Job& job) {
  return {{"job", job.id},     {"sid", job.sid}, {"status", "running"},    {"background", true},
          {"timeout", job.timeout}, {"cwd", job.cwd}, {"sandbox", job.sandboxed}};
}

// A place among the running jobs and the process started in it.
struct Reserved {
  StartReservation place;
  Started process;
};

// Steps 6 to 10 on the blocking pool: the limit, counted and reserved in one hold of the registry
// lock, then the start with a fresh configuration copy.
Expected<Reserved, OpError> reserve_and_start(Hand& hand, const perms::PathPolicy& policy, const std::string& command,
                                              const std::string& cwd) {
  StartReservation place = StartReservation::reserve(hand);
  if (!place.held()) return unexpected(bad_request_error(limit_refusal()));
  auto started = start_process(config_snapshot(hand), policy, hand.config_dir, command, cwd);
  if (!started) return unexpected(OpError::io(kStartFailed + io_error_text(started.error())));
  return Reserved{std::move(place), std::move(*started)};
}

// What the first trip to the blocking pool found: the call's path policy, the working folder, under
// the `auto` policy the risky-command rule the command matches (the check may take up to its time
// budget on a hostile text), and, when the command may run without a question (`auto`, no rule
// matched), already the outcome of its start, so that a plain command costs one trip, not two.
struct Prepared {
  perms::PathPolicy policy;
  std::filesystem::path cwd;
  std::optional<std::string> risk;
  std::optional<Expected<Reserved, OpError>> start;
};

Expected<Prepared, OpError> prepare_start(Hand& hand, const std::optional<std::string>& cwd, const std::string& command,
                                          CommandPolicy commands) {
  Prepared out;
  out.policy = perms::build_policy(hand);
  std::optional<std::string_view> folder;
  if (cwd) folder = *cwd;
  auto resolved = perms::resolve_work_dir(out.policy, folder);
  if (!resolved) return unexpected(std::move(resolved).error());
  out.cwd = std::move(*resolved);
  if (commands != CommandPolicy::auto_) return out;
  out.risk = risk::risk_check(command);
  // The policy lets it through without asking: the steps after it follow at once, in their order.
  if (!out.risk) out.start.emplace(reserve_and_start(hand, out.policy, command, out.cwd.string()));
  return out;
}

// The command policy; an error when the command may not run.
asio::awaitable<Expected<void, OpError>> check_policy(HandPtr hand, const HandConfig& config, const std::string& by,
                                                      const std::string& command, const std::string& cwd_text,
                                                      const std::optional<std::string>& risk) {
  std::optional<std::string> reason;
  switch (config.commands) {
    case CommandPolicy::off:
      co_return unexpected(commands_disabled_error());
    case CommandPolicy::ask:
      reason = by == "owner" ? kAskReasonOwner : kAskEveryCommandReason;
      break;
    case CommandPolicy::auto_:
      if (!risk) co_return Expected<void, OpError>{};
      reason = risk;
      break;
  }
  auto ask = ask_confirm(hand, "run", command, cwd_text, *reason);
  if (co_await std::move(ask)) co_return Expected<void, OpError>{};
  if (config.commands == CommandPolicy::ask) co_return unexpected(OpError::denied(kNotAllowed));
  co_return unexpected(OpError::denied(risky_refusal(*reason)));
}

}  // namespace

std::uint64_t effective_timeout(std::optional<std::uint64_t> given, bool background) {
  if (!given) return background ? kBackgroundTimeoutDefault : kForegroundTimeoutDefault;
  if (*given == 0) return background ? 0 : 1;
  return std::min(*given, background ? kBackgroundTimeoutMax : kForegroundTimeoutMax);
}

std::vector<std::string> command_environment() {
  std::vector<std::string> env = rt::current_environment();
  rt::set_variable(env, "TOLVANE_HAND", "1");
  rt::set_variable(env, "NO_COLOR", "1");
  rt::set_variable(env, "PAGER", "cat");
  rt::set_variable(env, "GIT_PAGER", "cat");
  rt::set_variable(env, "GIT_TERMINAL_PROMPT", "0");
  if (!rt::has_variable(env, "LANG")) rt::set_variable(env, "LANG", "en_US.UTF-8");
  return env;
}

asio::awaitable<Expected<json, OpError>> run_command(rt::CallPermit& permit, std::string by, HandPtr hand,
                                                     RunRequest request) {
  // 1. The command, trimmed.
  std::string command = text::trim_unicode(request.command.value_or(""));
  if (command.empty()) co_return unexpected(bad_request_error(kMissingCommand));
  if (command.size() > kMaxCommandBytes) co_return unexpected(bad_request_error(kCommandTooLong));
  if (command.find('\0') != std::string::npos) co_return unexpected(bad_request_error(kNulInCommand));

  // 2. Configuration, the call's path policy and the working folder (before the policy, so that its
  // errors are reported even when commands are off).
  const HandConfig config = config_snapshot(*hand);
  auto prepare = [hand, cwd = request.cwd, command, commands = config.commands]() {
    return prepare_start(*hand, cwd, command, commands);
  };
  auto prepared = co_await rt::run_blocking(std::move(prepare));
  // A check that could not run at all lets nothing through.
  if (!prepared) co_return unexpected(OpError::io(prepared.error()));
  if (!*prepared) co_return unexpected(std::move(*prepared).error());
  Prepared checked = std::move(prepared->value());
  const std::string cwd = checked.cwd.string();
  const std::string cwd_text = text::decode_lossy(cwd);

  // 3. The command policy.
  auto allowed = co_await check_policy(hand, config, by, command, cwd_text, checked.risk);
  if (!allowed) co_return unexpected(allowed.error());

  // 4, 5. Background and time-out.
  const bool background = request.background;
  const std::uint64_t timeout = effective_timeout(request.timeout, background);

  // 6-10. The limit and the start, unless the first trip already made them.
  if (!checked.start) {
    auto start = [hand, policy = checked.policy, command, cwd]() { return reserve_and_start(*hand, policy, command, cwd); };
    auto started = co_await rt::run_blocking(std::move(start));
    if (!started) co_return unexpected(OpError::io(kStartFailed + started.error()));
    checked.start.emplace(std::move(*started));
  }
  if (!*checked.start) co_return unexpected(std::move(*checked.start).error());
  StartReservation place = std::move(checked.start->value().place);
  Started process = std::move(checked.start->value().process);

  // 11. The record. The sid is taken only now, so a failed start uses none.
  JobSpec spec;
  spec.sid = take_sid(*hand);
  spec.started_at = rt::now_ms();
  spec.command = command;
  spec.cwd = cwd_text;
  spec.by = by;
  spec.timeout = timeout;
  spec.background = background;
  spec.pid = static_cast<std::uint32_t>(process.child.pid());
  spec.sandboxed = process.sandboxed;
  auto job = std::make_shared<Job>(std::move(spec));

  // 12. Registration.
  place.register_job(job);
  if (background) {
    auto remember = [hand, job] { remember_running_job(*hand, job->id, job->started_at, job->command); };
    (void)co_await rt::run_blocking(std::move(remember));
  }

  // 13. The tasks, then the news.
  start_job_tasks(hand, job, std::move(process.child), co_await asio::this_coro::executor);
  announce_terms(*hand);

  // 14. The call slot is not held while the job runs.
  permit.release();

  // 15. The reply.
  if (background) co_return background_reply(*job);
  json report = co_await wait_job_done(job);
  report["sandbox"] = job->sandboxed;
  co_return report;
}

}  // namespace tolvane::jobs
