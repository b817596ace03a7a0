// Console front of the agent until the desktop shell is built: loads the state, runs the agent
// runner, signs in when no token is stored (printing the code and the authorization address that
// the settings window would show), and prints the link status and the activity log as they change.
// Ends on SIGINT or SIGTERM, stopping the runner the way the application does at exit.
//
// Much of what it prints comes from the service (paths, operation names, error texts, names), so
// every line goes out through console::console_safe: control characters are shown, never sent to
// the terminal.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "console_text.hpp"
#include "hand/hand.hpp"
#include "hand/ui_events.hpp"
#include "jobs/registry.hpp"
#include "link/device_link.hpp"
#include "rt/broadcast.hpp"
#include "rt/executor.hpp"
#include "rt/spawn.hpp"
#include "agent/startup.hpp"

namespace {

using namespace tolvane;
namespace asio = boost::asio;

std::string describe(const LinkStatus& s) {
  if (std::holds_alternative<LinkLoggedOut>(s)) return "未登录";
  if (auto* l = std::get_if<LinkLinking>(&s)) return "等待授权:验证码 " + l->code + ",请在浏览器打开 " + l->url;
  if (auto* c = std::get_if<LinkConnecting>(&s)) {
    std::string t = "正在连接(第 " + std::to_string(c->attempt) + " 次重试)";
    if (c->error) t += ":" + *c->error;
    return t;
  }
  const auto& o = std::get<LinkOnline>(s);
  return "已连接:" + o.device_name + (o.account ? "(" + *o.account + ")" : "");
}

// One line on standard output, its control characters shown as escapes.
void print_line(const std::string& line) {
  std::fputs(console::console_safe(line).c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The one listener of the page events while there is no page.
asio::awaitable<void> print_events(rt::BroadcastReceiver<UiEvent> rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.is_closed()) co_return;
    if (!r.has_value()) continue;
    if (auto* s = std::get_if<ui::Status>(&r.value())) {
      print_line("[状态] " + describe(s->status));
    } else if (auto* l = std::get_if<ui::Log>(&r.value())) {
      const auto& e = l->entry;
      print_line("[记录] " + e.by + " " + e.op + " " + e.summary + (e.ok ? "" : " 失败:" + e.error.value_or("")));
    }
  }
}

asio::awaitable<void> sign_in(HandPtr hand) {
  auto r = co_await link::run_device_link(hand);
  print_line("[登录] " + (r ? std::string("完成") : r.error()));
}

}  // namespace

int main() {
  // Blocked before any thread starts, so that only sigwait below takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  HandPtr hand = make_hand();
  install_agent_hooks(*hand);
  print_line("Tolvane desktop agent (console; the desktop shell is not built yet)");
  print_line("configuration folder: " + hand->config_dir.string());
  print_line("service: " + config_snapshot(*hand).server);
  print_line("[状态] " + describe(link_status(*hand)));

  rt::spawn(rt::executor(), print_events(hand->ui_events->subscribe()), "event printer");
  {
    RunnerTask runner(hand);
    if (!config_snapshot(*hand).token) rt::spawn(rt::executor(), sign_in(hand), "sign-in");
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    link::cancel_login(*hand);
    // Running commands end with the agent; background ones leave an end event saying so.
    jobs::stop_jobs_on_exit(*hand);
    (void)runner.stop();
  }
  hand->ui_events->close();
  rt::shutdown_executor();
  return 0;
}
