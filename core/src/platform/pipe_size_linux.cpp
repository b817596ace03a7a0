// Linux: F_SETPIPE_SZ (see pipe_size.hpp).
#include "platform/pipe_size.hpp"

#include <fcntl.h>

namespace tolvane::platform {

void widen_pipe(int fd, int bytes) noexcept {
  if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

}  // namespace tolvane::platform
