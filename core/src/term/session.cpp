// The terminal record (see session.hpp).
#include "term/session.hpp"

#include <unistd.h>

#include <cstdint>

namespace tolvane::term {

TermSession::TermSession(std::uint32_t sid_, std::string title_, std::string cwd_, std::string by_, std::uint64_t at_,
                         rt::OwnedFd master_, rt::PtyChild child_, rt::OwnedFd read_end_, rt::OwnedFd stop_, int rows,
                         int cols)
    : sid(sid_),
      title(std::move(title_)),
      cwd(std::move(cwd_)),
      by(std::move(by_)),
      at(at_),
      master(std::move(master_)),
      child(std::move(child_)),
      read_end(std::move(read_end_)),
      stop(std::move(stop_)),
      screen(rows, cols),
      last_output(rt::AgeClock::now().time_since_epoch().count()),
      input(InputQueue::create(kInputQueueMaxChunks)) {}

TermSession::~TermSession() {
  writer.stop();
  input->close();
}

void TermSession::request_stop() {
  if (!stop) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop.get(), &one, sizeof one);
}

}  // namespace tolvane::term
