// tmux as the reference terminal: the same bytes go to a detached tmux pane of the same size, and
// what tmux shows is read back with capture-pane, with the modes it reports.
//
// Each run uses a private server (its own socket name) and ends it. The bytes reach the pane
// through files that `cat` writes on a raw terminal (no newline translation). A title set after
// each file's bytes is the barrier: once tmux shows it, it has read everything before it. Between
// two files the pane can be resized: the pane's shell waits on a tmux channel (wait-for) that the
// test signals once the window has its new size.
#pragma once

#include "temp_dir.hpp"
#include "test_env.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::term::testing {

struct TmuxResult {
  std::string text_joined;   // capture-pane -p -J -e: wrapped rows joined, with attributes
  std::string styled;        // capture-pane -p -e: each row with attributes
  int cursor_row = 0;
  int cursor_col = 0;        // tmux counts one past the last column while a wrap is pending
  bool alt_screen = false;
  bool cursor_visible = true;
  // The modes tmux reports: cursor keys, keypad, insert, autowrap, origin, scroll region, mouse.
  std::string modes;
  // With `probe_paste`: whether a paste reaches the program in brackets (bracketed paste mode).
  bool paste_bracketed = false;
};

// Bytes to feed, then (when rows > 0) the size the window takes before the next step.
struct TmuxStep {
  std::string bytes;
  int rows = 0;
  int cols = 0;
};

inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool have_tmux() { return run_command("command -v tmux").find("tmux") != std::string::npos; }

class Tmux {
 public:
  Tmux() {
    static std::atomic<int> counter{0};
    base_ = "tolvane-oracle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  ~Tmux() {
    if (!socket_.empty()) tmux("kill-server");
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Feeds `bytes` to a fresh pane of rows x cols and reads the pane back. Throws when tmux does not
  // show the barrier within the deadline.
  TmuxResult run(const std::string& bytes, int rows, int cols, bool probe_paste = false) {
    return run_steps({TmuxStep{bytes}}, rows, cols, probe_paste);
  }

  // Feeds the steps in turn to a fresh pane of rows x cols, resizing the window after the steps
  // that ask for it, and reads the pane back.
  TmuxResult run_steps(const std::vector<TmuxStep>& steps, int rows, int cols, bool probe_paste = false) {
    const int run = runs_++;
    // A server of its own for every run: a new session must not reach a server still ending.
    socket_ = base_ + "-" + std::to_string(run);
    std::string script = "stty raw -echo";
    std::vector<std::string> barriers;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const auto file = dir_ / ("in" + std::to_string(run) + "-" + std::to_string(k));
      barriers.push_back("tolvane-done-" + std::to_string(run) + "-" + std::to_string(k));
      tolvane::testing::write_file(file, steps[k].bytes + "\x1b]2;" + barriers.back() + "\x07");
      if (k > 0) script += "; tmux -L " + socket_ + " wait-for go" + std::to_string(k);
      script += "; cat '" + file.string() + "'";
    }
    const auto pasted = dir_ / ("paste" + std::to_string(run));
    script += "; exec cat > '" + pasted.string() + "'";
    tmux("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " \"" + script +
         "\" \\; set -g status off");
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const bool taken = tolvane::testing::wait_until(
          [&] { return trim(tmux("display -p '#{pane_title}'")) == barriers[k]; }, std::chrono::seconds(20));
      if (!taken) throw std::runtime_error("tmux did not take the bytes");
      if (steps[k].rows > 0) {
        tmux("resize-window -x " + std::to_string(steps[k].cols) + " -y " + std::to_string(steps[k].rows));
      }
      if (k + 1 < steps.size()) tmux("wait-for -S go" + std::to_string(k + 1));
    }
    TmuxResult r;
    r.text_joined = tmux("capture-pane -p -J -e");
    r.styled = tmux("capture-pane -p -e");
    const std::string facts = tmux("display -p '#{cursor_y} #{cursor_x} #{alternate_on} #{cursor_flag}'");
    int alt = 0, vis = 1;
    std::sscanf(facts.c_str(), "%d %d %d %d", &r.cursor_row, &r.cursor_col, &alt, &vis);
    r.alt_screen = alt != 0;
    r.cursor_visible = vis != 0;
    r.modes = trim(tmux(
        "display -p 'keys=#{keypad_cursor_flag} keypad=#{keypad_flag} insert=#{insert_flag} wrap=#{wrap_flag} "
        "origin=#{origin_flag} region=#{scroll_region_upper}-#{scroll_region_lower} "
        "mouse=#{mouse_standard_flag}#{mouse_button_flag}#{mouse_all_flag}#{mouse_utf8_flag}#{mouse_sgr_flag}'"));
    if (probe_paste) {
      tmux("set-buffer -b tolvane-probe P");
      tmux("paste-buffer -p -d -b tolvane-probe");
      const bool pasted_in = tolvane::testing::wait_until(
          [&] { return tolvane::testing::read_file(pasted).find('P') != std::string::npos; }, std::chrono::seconds(20));
      if (!pasted_in) throw std::runtime_error("tmux did not paste");
      // What the pane read before (answers to queries in the bytes) comes first.
      r.paste_bracketed = tolvane::testing::read_file(pasted).find("\x1b[200~P") != std::string::npos;
    }
    tmux("kill-server");
    return r;
  }

 private:
  std::string tmux(const std::string& args) {
    return run_command("tmux -L " + socket_ + " " + args + " 2>/dev/null");
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::string base_;
  std::string socket_;
  tolvane::testing::TempDir dir_;
  int runs_ = 0;
};

}  // namespace tolvane::term::testing
