#include "shell/main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace tolvane::shell {
namespace {

std::thread::id g_main_id;

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;  // an idle source is attached and will drain
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: a late post at exit finds it
  return *q;
}

// Requests run per turn of the loop before input and redraws get theirs again.
constexpr int kPerTurn = 64;

gboolean drain(gpointer) {
  Queue& q = queue();
  for (int n = 0;; ++n) {
    std::function<void()> next;
    {
      std::lock_guard lock(q.mutex);
      if (q.work.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      if (n == kPerTurn) return G_SOURCE_CONTINUE;
      next = std::move(q.work.front());
      q.work.pop_front();
    }
    next();
  }
}

}  // namespace

void set_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> work) {
  Queue& q = queue();
  bool attach = false;
  {
    std::lock_guard lock(q.mutex);
    q.work.push_back(std::move(work));
    attach = !q.scheduled;
    q.scheduled = true;
  }
  if (attach) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

void run_on_main(std::function<void()> work) {
  if (on_main_thread())
    work();
  else
    post_to_main(std::move(work));
}

}  // namespace tolvane::shell
