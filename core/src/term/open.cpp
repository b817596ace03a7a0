// Opening and closing terminals (see open.hpp).
#include "term/open.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hand/confirm.hpp"
#include "perms/safe_open.hpp"
#include "perms/sandbox.hpp"
#include "platform/system_info.hpp"
#include "rt/executor.hpp"
#include "rt/pty.hpp"
#include "term/input.hpp"
#include "term/reading.hpp"
#include "term/registry.hpp"
#include "term/shell_command.hpp"
#include "term/terminal.hpp"
#include "rt/clock.hpp"
#include "text/utf8.hpp"

#if !defined(__APPLE__)
#include "perms/sandbox_rules.hpp"
#include "platform/sandbox_runner.hpp"
#endif

namespace tolvane::term {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kTermsOff = "用户在「Tolvane助手」里关闭了运行命令和终端";
constexpr const char* kOpenNotAllowed = "用户没有同意打开终端";
constexpr const char* kOpenQuestion = "打开一个终端";
constexpr const char* kOpenFailed = "打开终端失败:";
constexpr const char* kStartFailed = "启动 shell 失败:";

std::string system_text(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

int clamped(std::optional<std::uint64_t> v, int fallback, int lo, int hi) {
  if (!v) return fallback;
  return static_cast<int>(std::clamp<std::uint64_t>(*v, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)));
}

// The steps of spawn_pty that belong to the pseudo-terminal itself rather than to the shell.
bool pair_stage(const std::string& stage) {
  return stage == "open pseudo-terminal" || stage == "unlock pseudo-terminal" || stage == "name pseudo-terminal" ||
         stage == "open terminal side" || stage == "set terminal size";
}

// The shell started, with the descriptors its threads need.
struct Started {
  rt::Pty pty;
  rt::OwnedFd read_end;
  rt::OwnedFd write_end;
  rt::OwnedFd stop;
};

// The login shell on the terminal side: confined when the sandbox is in force (without a session
// of its own inside: the shell needs the terminal as its controlling one).
std::vector<std::string> shell_argv(const Hand& hand, const perms::PathPolicy& policy, const std::string& cwd) {
  std::vector<std::string> inner = {platform::user_shell(), "-l"};
  if (!perms::sandbox_in_force_for_start(hand)) return inner;
#if defined(__APPLE__)
  inner.insert(inner.begin(), {perms::kSandboxProgram, "-p", perms::build_sandbox_profile(policy, hand.config_dir)});
  return inner;
#else
  return platform::sandbox_command(perms::build_sandbox_rules(policy, hand.config_dir), cwd, inner).argv;
#endif
}

// On the blocking pool: the pair, the shell, and the read and write ends of the master.
//
// The checked working folder is opened with no link anywhere on its path and the shell (or
// bubblewrap, when confined) starts from that descriptor: a folder swapped for a link since the
// check fails the start, as a folder that cannot be entered does, instead of starting elsewhere.
// Inside the sandbox bubblewrap enters the folder by name once more (`--chdir`); a link swapped in
// there leads only to what the sandbox shows, and the host's descriptor is never handed in (a
// folder of the host's tree as the working folder in there would be a way out of it).
Expected<Started, OpError> start_shell(const Hand& hand, const perms::PathPolicy& policy, const std::string& cwd,
                                       int rows, int cols) {
  auto folder = perms::open_folder_to_enter(cwd);
  // Worded as a failed chdir of the shell would be.
  if (!folder) return unexpected(OpError::io(kStartFailed + ("chdir " + cwd + ": ") + folder.error().message()));
  std::vector<std::string> argv = shell_argv(hand, policy, cwd);
  rt::PtyCommand cmd = terminal_command(std::move(argv), cwd,
                                        rt::PtySize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
  cmd.cwd_fd = folder->get();
  auto pty = rt::spawn_pty(cmd);
  if (!pty) {
    const rt::SpawnError& e = pty.error();
    return unexpected(OpError::io((pair_stage(e.stage) ? kOpenFailed : kStartFailed) + e.message()));
  }
  auto read_end = rt::dup_cloexec(pty->master.get());
  if (!read_end) return unexpected(OpError::io(system_text(read_end.error())));
  auto write_end = rt::dup_cloexec(pty->master.get());
  if (!write_end) return unexpected(OpError::io(system_text(write_end.error())));
  rt::OwnedFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return unexpected(OpError::io(system_text(errno)));
  return Started{std::move(*pty), std::move(*read_end), std::move(*write_end), std::move(stop)};
}

}  // namespace

std::string default_term_title(std::string_view by) { return std::string(by == "owner" ? "你" : "Tolvane") + " 的终端"; }

std::string term_title(const std::optional<std::string>& given, std::string_view by) {
  if (given) {
    // Shown in lists and on the page, stored with the terminal: no control character (a NUL, an
    // escape sequence) of the service's text survives into it.
    std::string cut = text::clean_service_text(*given, kTitleMaxChars);
    if (!cut.empty()) return cut;
  }
  return default_term_title(by);
}

asio::awaitable<Expected<json, OpError>> open_terminal(HandPtr hand, std::string by, OpenRequest request) {
  // 1. Commands and terminals switched off: refused before the working folder is looked at.
  const HandConfig config = config_snapshot(*hand);
  if (config.commands == CommandPolicy::off) co_return unexpected(OpError::denied(kTermsOff));

  // 2. The call's policy snapshot and the working folder, in one trip to the pool.
  auto resolve = [hand, cwd = request.cwd]() -> Expected<std::pair<perms::PathPolicy, std::filesystem::path>, OpError> {
    perms::PathPolicy snapshot = perms::build_policy(*hand);
    std::optional<std::string_view> folder;
    if (cwd) folder = *cwd;
    auto dir = perms::resolve_work_dir(snapshot, folder);
    if (!dir) return unexpected(std::move(dir).error());
    return std::pair{std::move(snapshot), std::move(*dir)};
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  if (!resolved) co_return unexpected(OpError::io(resolved.error()));
  if (!*resolved) co_return unexpected(std::move(*resolved).error());
  const perms::PathPolicy policy = std::move(resolved->value().first);
  const std::string cwd = resolved->value().second.string();
  const std::string cwd_text = text::decode_lossy(cwd);

  // 3. The assistant asks the user under `ask`; the owner opens without a question.
  if (by == "agent" && config.commands == CommandPolicy::ask) {
    auto ask = ask_confirm(hand, "term_open", kOpenQuestion, cwd_text, kAskEveryCommandReason);
    if (!co_await std::move(ask)) co_return unexpected(OpError::denied(kOpenNotAllowed));
  }

  // 4, 5. Old ends forgotten, then a place among the live terminals, counted and reserved at once.
  prune_ended_terms(*hand);
  StartReservation place = StartReservation::reserve(*hand);
  if (!place.held()) {
    co_return unexpected(OpError::bad_request("已经开了 " + std::to_string(kMaxLiveTerminals) +
                                              " 个终端,请先关掉不用的(term_close)"));
  }

  // 6-9. The pair and the shell.
  const int cols = clamped(request.cols, kDefaultCols, kMinTermCols, kMaxTermCols);
  const int rows = clamped(request.rows, kDefaultRows, kMinTermRows, kMaxTermRows);
  auto start = [hand, policy, cwd, rows, cols] { return start_shell(*hand, policy, cwd, rows, cols); };
  auto started = co_await rt::run_blocking(std::move(start));
  if (!started) co_return unexpected(OpError::io(kStartFailed + started.error()));
  if (!*started) co_return unexpected(std::move(*started).error());
  Started shell = std::move(started->value());

  // 10-12. The record. The sid is taken only now, so a failed start uses none.
  const std::uint32_t sid = take_sid(*hand);
  auto term = std::make_shared<TermSession>(sid, term_title(request.title, by), cwd_text, by, rt::now_ms(),
                                            std::move(shell.pty.master), std::move(shell.pty.child),
                                            std::move(shell.read_end), std::move(shell.stop), rows, cols);
  // 13. Listed before anything of it runs: a shell that ends at once then sends its term_exit and
  // announces the list with itself in it.
  place.register_term(term);
  try {
    term->writer.start(std::move(shell.write_end));
    start_terminal_threads(hand, term);
  } catch (const std::exception& e) {
    (void)remove_term(*hand, sid);
    close_session(*term);
    co_return unexpected(OpError::io(kStartFailed + std::string(e.what())));
  }

  // 14, 15. Its input task.
  start_input_task(hand, term);

  // 16, 17. The news, then the first output settles.
  announce_terms(*hand);
  co_await wait_term_quiet(term, kOpenSettle, 0, false);
  co_return term_snapshot(*term);
}

asio::awaitable<Expected<json, OpError>> close_term_or_job(HandPtr hand, std::uint64_t sid) {
  // A sid beyond 32 bits names nothing: it is never cut down to the number of another terminal.
  if (sid <= 0xFFFF'FFFFull) {
    const auto n = static_cast<std::uint32_t>(sid);
    // A job with the number wins; the job module answers through its hook.
    if (hand->hooks.stop_job && hand->hooks.stop_job(*hand, n)) co_return json{{"stopped", n}};
  }
  auto found = find_term(*hand, sid);
  if (!found) co_return unexpected(std::move(found).error());
  const std::uint32_t n = (*found)->sid;
  auto close = [hand, n] {
    (void)close_terminal(*hand, n);
    announce_terms(*hand);
  };
  (void)co_await rt::run_blocking(std::move(close));
  co_return json{{"closed", n}};
}

}  // namespace tolvane::term
