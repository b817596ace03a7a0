// fake-shell: a scripted stand-in for a login shell, for tests of terminals on real
// pseudo-terminals. Point SHELL at it. It prints the prompt "$ ", reads one line at a time in the
// terminal's canonical mode (the terminal echoes it) and runs one of the commands below; Ctrl+C
// cancels the line being typed, as in a shell. Every command reports through the terminal only.
// With "-c COMMAND" it runs COMMAND with /bin/sh instead, for other programs that use SHELL.
//
//   echo TEXT        prints TEXT
//   exit N           exits with status N
//   color            prints coloured text with carriage returns ("red green" on one line)
//   bytes N          prints N bytes of numbered 64-byte lines ("%06d:" and letters, then "\n")
//   dots N           prints N dots, one write each, pausing 1 ms after every tenth (output that
//                    streams for a while), then a line end
//   cpr | da | da0 | da2
//                    sends a cursor-position or device-attributes query (da2: the secondary one)
//                    and prints the answer as "ANSWER=<bytes>" with ESC shown as "^[", or
//                    "ANSWER=none" when none came within 2 s
//   queries N        sends N cursor-position queries and then one device-attributes query in one
//                    write, reads answers until the latter's (or 2 s of silence) and prints
//                    "ANSWERS=<cursor answers> DA=<yes|no>"
//   cprsplit | dasplit
//                    prints "SPLIT", then the first bytes of the query; waits for one byte of
//                    input (raw, no echo); sends the rest of the query and prints the answer
//   alt              switches to the alternate screen, prints "ALT" at row 3, column 5 and sends a
//                    cursor query (answer on the next row); leaves it after one more line of input
//   raw              prints "RAW>", then the bytes of every read as hex pairs, one read a line,
//                    with the terminal raw and silent; the byte 0x1c ends it
//   bg               starts a process in a group of its own that keeps the terminal open and
//                    sleeps; prints "BG=<pid>"
//   daemon           the same in a session of its own; prints "DAEMON=<pid>"
//   winch            switches to the alternate screen and draws "SIZE <rows>x<cols>" ending at the
//                    bottom-right corner at the start and after every size change; "q" ends it
//   exists PATH      prints "yes" when PATH can be looked at, else "no"
//   size             prints the terminal's size as "<rows>x<cols>"
//   pwd | args | env NAME
//                    prints the working folder, the arguments, or a variable ("<unset>" if none)
//   read             reads one more line and prints "GOT:<line>"
//   anything else    prints "?"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_resized = 0;
int g_argc = 0;
char** g_argv = nullptr;

void on_interrupt(int) { g_interrupted = 1; }
void on_resize(int) { g_resized = 1; }

void out(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(70);
    off += static_cast<std::size_t>(n);
  }
}

// One line without its end; false at end of input. An interrupt clears the line and sets
// g_interrupted.
bool read_line(std::string& line) {
  line.clear();
  for (;;) {
    char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (g_interrupted) return true;
      continue;
    }
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

struct RawMode {
  termios saved{};
  RawMode() {
    ::tcgetattr(0, &saved);
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_oflag |= OPOST | ONLCR;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  ~RawMode() { ::tcsetattr(0, TCSANOW, &saved); }
};

std::string shown(const std::string& bytes) {
  std::string s;
  for (char c : bytes) {
    if (c == '\x1b') {
      s += "^[";
    } else {
      s.push_back(c);
    }
  }
  return s;
}

// Reads an answer ending in `final` within 2 s (raw mode must be on).
std::string read_answer(char final) {
  std::string got;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got.empty() ? "none" : shown(got) + "(cut)";
    char c;
    if (::read(0, &c, 1) != 1) return "none";
    got.push_back(c);
    if (c == final) return shown(got);
  }
}

void query(const std::string& bytes, char final) {
  RawMode raw;
  out(bytes);
  const std::string answer = read_answer(final);
  out("ANSWER=" + answer + "\n");
}

void burst_queries(long n) {
  RawMode raw;
  std::string burst;
  for (long i = 0; i < n; ++i) burst += "\x1b[6n";
  out(burst + "\x1b[c");
  long cursor = 0;
  bool da = false;
  while (!da) {
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    char c;
    if (r <= 0 || ::read(0, &c, 1) != 1) break;
    if (c == 'R') ++cursor;
    if (c == 'c') da = true;
  }
  out("ANSWERS=" + std::to_string(cursor) + " DA=" + (da ? "yes" : "no") + "\n");
}

void split_query(const std::string& first, const std::string& rest, char final) {
  RawMode raw;
  out("SPLIT" + first);
  char c;
  while (::read(0, &c, 1) < 0 && errno == EINTR) {
  }
  out(rest);
  out("ANSWER=" + read_answer(final) + "\n");
}

void print_bytes(long n) {
  std::string block;
  for (long line = 0; static_cast<long>(block.size()) < n; ++line) {
    char head[16];
    std::snprintf(head, sizeof head, "%06ld:", line % 1000000);
    std::string l = head;
    while (l.size() < 63) l.push_back(static_cast<char>('a' + (l.size() + static_cast<std::size_t>(line)) % 26));
    l.push_back('\n');
    block += l;
  }
  block.resize(static_cast<std::size_t>(n));
  out(block);
}

void raw_dump() {
  RawMode raw;
  out("RAW>\n");
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string line;
    bool end = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\x1c') {
        end = true;
        break;
      }
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(buf[i]));
      line += hex;
    }
    out(line + "\n");
    if (end) return;
  }
}

void keep_terminal(bool own_session) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    for (;;) ::pause();
  }
  out(std::string(own_session ? "DAEMON=" : "BG=") + std::to_string(pid) + "\n");
}

void draw_size() {
  winsize ws{};
  ::ioctl(0, TIOCGWINSZ, &ws);
  const std::string text = "SIZE " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col);
  const int col = ws.ws_col > text.size() ? ws.ws_col - static_cast<int>(text.size()) + 1 : 1;
  out("\x1b[H\x1b[2J\x1b[" + std::to_string(ws.ws_row) + ";" + std::to_string(col) + "H" + text);
}

void winch_loop() {
  struct sigaction sa {};
  sa.sa_handler = on_resize;
  ::sigaction(SIGWINCH, &sa, nullptr);
  sigset_t winch, old;
  ::sigemptyset(&winch);
  ::sigaddset(&winch, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &winch, &old);
  out("\x1b[?1049h");
  draw_size();
  std::string line;
  for (;;) {
    if (g_resized) {
      g_resized = 0;
      draw_size();
    }
    // The size change is seen only here, so none can slip in between the check and the wait.
    pollfd p{0, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &old) < 0) continue;
    if (!read_line(line) || line == "q") break;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  out("\x1b[?1049l");
}

void run(const std::string& line) {
  const std::size_t sp = line.find(' ');
  const std::string cmd = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (cmd == "echo") {
    out(arg + "\n");
  } else if (cmd == "exit") {
    std::exit(std::atoi(arg.c_str()));
  } else if (cmd == "color") {
    out("\x1b[31mred\x1b[0m \x1b[1;38;2;0;200;0mgreen\x1b[0m\r\n");
  } else if (cmd == "bytes") {
    print_bytes(std::atol(arg.c_str()));
  } else if (cmd == "dots") {
    const long n = std::atol(arg.c_str());
    for (long i = 1; i <= n; ++i) {
      out(".");
      if (i % 10 == 0) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    out("\n");
  } else if (cmd == "cpr") {
    query("\x1b[6n", 'R');
  } else if (cmd == "da") {
    query("\x1b[c", 'c');
  } else if (cmd == "da0") {
    query("\x1b[0c", 'c');
  } else if (cmd == "da2") {
    query("\x1b[>c", 'c');
  } else if (cmd == "queries") {
    burst_queries(std::atol(arg.c_str()));
  } else if (cmd == "cprsplit") {
    split_query("\x1b[", "6n", 'R');
  } else if (cmd == "dasplit") {
    split_query("\x1b[0", "c", 'c');
  } else if (cmd == "alt") {
    out("\x1b[?1049h\x1b[H\x1b[2J\x1b[3;5HALT");
    query("\x1b[6n", 'R');
    std::string l;
    read_line(l);
    out("\x1b[?1049l");
  } else if (cmd == "raw") {
    raw_dump();
  } else if (cmd == "bg") {
    keep_terminal(false);
  } else if (cmd == "daemon") {
    keep_terminal(true);
  } else if (cmd == "winch") {
    winch_loop();
  } else if (cmd == "exists") {
    out(std::string(::access(arg.c_str(), F_OK) == 0 ? "yes" : "no") + "\n");
  } else if (cmd == "size") {
    winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    out(std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\n");
  } else if (cmd == "pwd") {
    char buf[4096];
    out(std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
  } else if (cmd == "args") {
    std::string s;
    for (int i = 0; i < g_argc; ++i) s += std::string(i ? " " : "") + "[" + g_argv[i] + "]";
    out(s + "\n");
  } else if (cmd == "env") {
    const char* v = std::getenv(arg.c_str());
    out(std::string(v ? v : "<unset>") + "\n");
  } else if (cmd == "read") {
    std::string l;
    read_line(l);
    out("GOT:" + l + "\n");
  } else if (!cmd.empty()) {
    out("?\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Other programs started from the tests find SHELL pointing here too (tmux runs its panes'
  // commands through it): a command is handed to the system shell.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) {
      ::execl("/bin/sh", "sh", "-c", argv[i + 1], static_cast<char*>(nullptr));
      return 127;
    }
  }
  g_argc = argc;
  g_argv = argv;
  // Job control, as interactive shells set it up: a process group of its own in the terminal's
  // foreground, so that Ctrl+C reaches the shell and not a launcher it was started through.
  if (::isatty(0) && ::getpgrp() != ::getpid()) {
    ::signal(SIGTTOU, SIG_IGN);
    ::setpgid(0, 0);
    ::tcsetpgrp(0, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;  // no SA_RESTART: a read is interrupted
  ::sigaction(SIGINT, &sa, nullptr);
  std::string line;
  for (;;) {
    out("$ ");
    g_interrupted = 0;
    if (!read_line(line)) return 0;
    if (g_interrupted) {
      out("\n");  // the terminal itself echoes "^C"
      continue;
    }
    run(line);
  }
}
