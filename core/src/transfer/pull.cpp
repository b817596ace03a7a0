// "pull": one file from this computer to the service, one data frame per read.
//
// Preparation (the read check, the metadata, opening) runs on the blocking pool and is answered
// with an early `result` when it fails. Only a regular file is opened, non-blocking and refusing a
// link anywhere on the checked path, so a FIFO never hangs the transfer and a device such as
// /dev/zero never makes it endless; a folder is refused with the hint to pack it.
//
// The body runs on a thread of its own. Before every read it looks at the transfer's flags (a
// paused transfer waits there, reading nothing; an aborted one, or the agent's pause, ends it) and
// waits while kFramesInFlight of its frames are still to be written, so a slow link slows the reads
// and a pull holds a few frames, never the file. Every read of at most kPullReadBytes is one frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "hand/outbox.hpp"
#include "perms/safe_open.hpp"
#include "transfer/body_thread.hpp"
#include "transfer/file_name.hpp"
#include "hand/frame.hpp"
#include "transfer/registry.hpp"
#include "transfer/transfer_call.hpp"

namespace tolvane::transfer {
namespace {

using nlohmann::json;

// The most one read, and so one frame, carries: large enough that a frame's fixed costs vanish,
// small enough that one frame never holds up the other messages of the session for long.
constexpr std::size_t kPullReadBytes = 262144;

constexpr std::string_view kIsFolder = "这是文件夹:请用打包下载";

std::error_code last_error() { return {errno, std::system_category()}; }

class OpenedFile {
 public:
  OpenedFile(perms::UniqueFd f, std::uint64_t n) : fd(std::move(f)), size(n) {}
  perms::UniqueFd fd;
  std::uint64_t size;
};

Expected<OpenedFile, OpError> open_for_pull(const perms::PathPolicy& policy, const std::filesystem::path& path) {
  if (auto readable = perms::check_read(policy, path); !readable) return unexpected(std::move(readable).error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(io_error_code(last_error()));
  if (S_ISDIR(st.st_mode)) return unexpected(bad_request_error(std::string(kIsFolder)));
  auto fd = perms::open_regular_file(path, O_RDONLY);
  if (!fd) return unexpected(io_error_code(fd.error()));
  // The size of what was opened: the same file as the metadata unless it was replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return unexpected(io_error_code(last_error()));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return OpenedFile(std::move(*fd), static_cast<std::uint64_t>(st.st_size));
}

// The body: reads and sends until the end of the file; the bytes sent, or why it stopped.
class PullBody {
 public:
  PullBody(HandPtr hand, std::shared_ptr<OutgoingTransfer> transfer, OutboxSender outbox, perms::UniqueFd fd)
      : hand_(std::move(hand)), transfer_(std::move(transfer)), outbox_(std::move(outbox)), fd_(std::move(fd)) {}

  Expected<std::uint64_t, OpError> operator()() {
    // The frame's header, once: each read lands right behind a copy of it, so the bytes read are
    // the frame's bytes and are never copied again on this side of the link.
    const std::string header = binary_frame(FrameKind::transfer_data, transfer_->id, {});
    std::uint64_t sent = 0;
    for (;;) {
      if (!wait_while_paused_blocking(*transfer_) || hand_->agent_paused.load()) {
        return unexpected(transfer_stop_error(*hand_));
      }
      std::string frame = header;
      frame.resize(header.size() + kPullReadBytes);
      ssize_t n;
      do {
        n = ::read(fd_.get(), frame.data() + header.size(), kPullReadBytes);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return unexpected(io_error_code(last_error()));
      if (n == 0) return sent;
      const auto got = static_cast<std::size_t>(n);
      sent += got;
      frame.resize(header.size() + got);
      OutMessage message = OutMessage::binary(std::move(frame));
      message.on_gone = frame_in_flight(transfer_);
      if (!outbox_ || outbox_->send_blocking(std::move(message))) return unexpected(connection_lost_error());
    }
  }

 private:
  HandPtr hand_;
  std::shared_ptr<OutgoingTransfer> transfer_;
  OutboxSender outbox_;
  perms::UniqueFd fd_;
};

}  // namespace

boost::asio::awaitable<TransferOutcome> run_pull(TransferCall& call) {
  // 1-4. Checks and opening.
  auto open = [policy = call.policy, path = call.target] { return open_for_pull(policy, path); };
  auto opened = co_await prepare_blocking<OpenedFile>(std::move(open));
  if (!opened) {
    OpError refused = std::move(opened).error();
    co_return unexpected(co_await reply_error_once(call.outbox, call.id, std::move(refused)));
  }

  // 5-7. From the registration on, the service can pause, resume and abort it.
  json data = {{"name", transfer_file_name(call.target)},
               {"path", path_text(call.target)},
               {"size", opened->size},
               {"kind", "file"}};
  std::shared_ptr<OutgoingTransfer> transfer = register_transfer(*call.hand, call.id);
  co_await send_start_reply(call.outbox, call.id, std::move(data));

  // 8-9. The reads and frames, on the body's own thread.
  PullBody body(call.hand, transfer, call.outbox, std::move(opened->fd));
  auto running = BodyThread<Expected<std::uint64_t, OpError>>::start(std::move(body));
  auto ended = co_await running.join();
  unregister_transfer(*call.hand, transfer);
  if (!ended) co_return unexpected(OpError::io(std::move(ended).error()));
  if (!*ended) co_return unexpected(std::move(*ended).error());

  // 10. The end.
  const std::uint64_t sent = **ended;
  json end = {{"t", "end"}, {"id", call.id}};
  co_await send_message(call.outbox, end);
  co_return json{{"size", sent}};
}

}  // namespace tolvane::transfer
