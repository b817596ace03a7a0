// macOS: pipes grow by themselves and cannot be asked to (see pipe_size.hpp). Not built on Linux.
#include "platform/pipe_size.hpp"

namespace tolvane::platform {

void widen_pipe(int /*fd*/, int /*bytes*/) noexcept {}

}  // namespace tolvane::platform
