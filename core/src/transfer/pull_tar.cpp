// "pull_tar": a folder, or a single file, from this computer to the service as one tar.gz stream.
//
// The packer (pack.hpp) runs on a thread of its own and hands its chunks through a bounded queue of
// kChunkQueueCapacity; this task takes them one by one, looks at the transfer's flags before each
// (a paused transfer waits here, and the full queue then holds the packer; so does a slow link, as
// at most kFramesInFlight of its frames wait to be written), and sends each as one data frame. On a stop the queue is closed and emptied, so the packer's next hand-over fails and
// it ends; the operation always waits for the packer before it ends itself. `end` follows only a
// packing that succeeded: a failed one never wrote the end blocks and the gzip trailer, so the
// service can never take a partial stream for a whole archive.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "hand/outbox.hpp"
#include "transfer/body_thread.hpp"
#include "transfer/chunk_queue.hpp"
#include "transfer/file_name.hpp"
#include "hand/frame.hpp"
#include "transfer/pack.hpp"
#include "transfer/registry.hpp"
#include "transfer/transfer_call.hpp"

namespace tolvane::transfer {
namespace {

using nlohmann::json;

constexpr std::string_view kPackFailed = "打包失败:";

// Closes the queue when the packer is done with it, however it ends, so the task sees the end.
class CloseWhenDone {
 public:
  explicit CloseWhenDone(std::shared_ptr<ChunkQueue> q) : queue_(std::move(q)) {}
  CloseWhenDone(const CloseWhenDone&) = delete;
  CloseWhenDone& operator=(const CloseWhenDone&) = delete;
  ~CloseWhenDone() { queue_->close(); }

 private:
  std::shared_ptr<ChunkQueue> queue_;
};

class PackBody {
 public:
  PackBody(std::filesystem::path config_dir, std::filesystem::path path, std::shared_ptr<ChunkQueue> queue)
      : config_dir_(std::move(config_dir)), path_(std::move(path)), queue_(std::move(queue)) {}

  Expected<void, PackError> operator()() {
    CloseWhenDone closing(queue_);
    return pack_tar_gz(config_dir_, path_, chunk_queue_sink(queue_));
  }

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path path_;
  std::shared_ptr<ChunkQueue> queue_;
};

}  // namespace

boost::asio::awaitable<TransferOutcome> run_pull_tar(TransferCall& call) {
  // 1, 2. The read check and what the path is (links followed); a file is packed as well.
  auto look = [policy = call.policy, path = call.target]() -> Expected<bool, OpError> {
    if (auto readable = perms::check_read(policy, path); !readable) return unexpected(std::move(readable).error());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(io_error_code({errno, std::system_category()}));
    return S_ISDIR(st.st_mode);
  };
  auto is_folder = co_await prepare_blocking<bool>(std::move(look));
  if (!is_folder) {
    OpError refused = std::move(is_folder).error();
    co_return unexpected(co_await reply_error_once(call.outbox, call.id, std::move(refused)));
  }

  // 3-5.
  json data = {{"name", transfer_file_name(call.target)},
               {"path", path_text(call.target)},
               {"kind", *is_folder ? "dir" : "file"},
               {"format", "tar.gz"}};
  std::shared_ptr<OutgoingTransfer> transfer = register_transfer(*call.hand, call.id);
  co_await send_start_reply(call.outbox, call.id, std::move(data));

  // 6. The packer.
  std::shared_ptr<ChunkQueue> queue = make_chunk_queue();
  PackBody body(call.hand->config_dir, call.target, queue);
  auto packer = BodyThread<Expected<void, PackError>>::start(std::move(body));
  // Without its packer the queue would never end: the call fails with the thread's error below.
  if (!packer.started()) queue->close();

  // 7. Its chunks, one frame each.
  std::uint64_t sent = 0;
  std::optional<OpError> stopped;
  for (;;) {
    std::optional<std::string> chunk = co_await queue->recv();
    if (!chunk) break;
    if (!co_await wait_while_paused(transfer) || call.hand->agent_paused.load()) {
      stopped = transfer_stop_error(*call.hand);
      break;
    }
    sent += chunk->size();
    OutMessage frame = OutMessage::binary(binary_frame(FrameKind::transfer_data, call.id, *chunk));
    frame.on_gone = frame_in_flight(transfer);
    chunk.reset();
    if (!call.outbox || co_await call.outbox->send(std::move(frame))) {
      stopped = connection_lost_error();
      break;
    }
  }

  // 8, 9. The packer's next hand-over fails once the queue is closed; wait for it to end.
  queue->close();
  queue->clear();
  auto packed = co_await packer.join();
  unregister_transfer(*call.hand, transfer);
  if (!packed) co_return unexpected(OpError::io(std::move(packed).error()));
  if (stopped) co_return unexpected(std::move(*stopped));
  if (!*packed) co_return unexpected(OpError::io(std::string(kPackFailed).append(packed->error().text)));

  json end = {{"t", "end"}, {"id", call.id}};
  co_await send_message(call.outbox, end);
  co_return json{{"size", sent}};
}

}  // namespace tolvane::transfer
