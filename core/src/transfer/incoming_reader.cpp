// The reading side of an incoming stream: a plain blocking byte source for the body that writes a
// file or unpacks an archive. It runs on a thread of the blocking pool and never takes a registry
// lock; it shares only the stream's atomics, its flow lock and its queue with the session.
//
// Only End is the end of the data. An empty chunk is skipped, and a queue that closes without End
// (the stream was replaced, dropped or cut off) is a failure, so a cut stream never passes for a
// complete file.
#include <algorithm>
#include <cstring>
#include <exception>

#include "transfer/flow_signals.hpp"
#include "transfer/registry.hpp"

namespace tolvane::transfer {

namespace {

Expected<std::size_t, std::string> fail(IncomingReader& reader, std::string_view text) {
  reader.failure = std::string(text);
  return unexpected(std::string(text));
}

// The failure text for a stop reason that is already set; none while the stream runs.
std::optional<std::string_view> stop_text(StopReason why) {
  switch (why) {
    case StopReason::none:
      return std::nullopt;
    case StopReason::paused:
      return kStreamPausedText;
    case StopReason::overflow:
      break;
  }
  return kStreamOverflowText;
}

// The `resume` numbered `number`, queued only after the `pause` it answers (see flow_signals.hpp).
void send_resume(IncomingReader& reader, std::uint64_t number) {
  StreamFlow& flow = *reader.flow;
  wait_signal_turn_blocking(flow, number);
  bool queued = false;
  if (!answered_pause_given_up(flow, number) && reader.on_resume) {
    try {
      reader.on_resume();
      queued = true;
    } catch (const std::exception&) {
      // A failed resume is ignored like a closed outbox: the transfer goes on.
    }
  }
  settle_signal(flow, number, queued);
}

}  // namespace

IncomingReader& IncomingReader::operator=(IncomingReader&& other) noexcept {
  if (this != &other) {
    IncomingReader released(std::move(*this));  // gives back its unread bytes when it goes
    receiver = std::move(other.receiver);
    chunk = std::move(other.chunk);
    pos = other.pos;
    flow = std::move(other.flow);
    on_resume = std::move(other.on_resume);
    ended = other.ended;
    failure = std::move(other.failure);
  }
  return *this;
}

IncomingReader::~IncomingReader() {
  std::deque<StreamMessage> unread = receiver.close();
  if (!flow) return;
  std::uint64_t bytes = 0;
  for (const auto& m : unread) {
    if (m.kind == StreamMessage::Kind::data) bytes += m.bytes.size();
  }
  if (bytes != 0) flow->backlog.fetch_sub(bytes);
}

Expected<std::size_t, std::string> incoming_reader_read(IncomingReader& reader, std::span<char> buffer) {
  if (reader.failure) return unexpected(*reader.failure);
  if (!reader.flow) return fail(reader, kStreamAbortedText);
  // Checked before anything still held is handed out: a stopped stream fails at once.
  if (auto text = stop_text(reader.flow->stop_reason.load())) return fail(reader, *text);
  if (reader.ended || buffer.empty()) return std::size_t{0};

  for (;;) {
    if (reader.pos < reader.chunk.size()) {
      const std::size_t n = std::min(buffer.size(), reader.chunk.size() - reader.pos);
      std::memcpy(buffer.data(), reader.chunk.data() + reader.pos, n);
      reader.pos += n;
      return n;
    }

    std::optional<StreamMessage> msg = reader.receiver.receive();
    if (!msg) return fail(reader, kStreamAbortedText);
    switch (msg->kind) {
      case StreamMessage::Kind::end:
        reader.ended = true;
        reader.chunk.clear();
        reader.pos = 0;
        return std::size_t{0};
      case StreamMessage::Kind::abort:
        return fail(reader, kStreamAbortedText);
      case StreamMessage::Kind::stop: {
        auto text = stop_text(reader.flow->stop_reason.load());
        return fail(reader, text ? *text : kStreamAbortedText);
      }
      case StreamMessage::Kind::data:
        break;
    }

    const std::uint64_t len = msg->bytes.size();
    const std::uint64_t left = reader.flow->backlog.fetch_sub(len) - len;
    if (left < kResumeBelowBytes) {
      if (std::uint64_t number = claim_resume(*reader.flow)) send_resume(reader, number);
    }
    reader.chunk = std::move(msg->bytes);
    reader.pos = 0;
    if (auto text = stop_text(reader.flow->stop_reason.load())) return fail(reader, *text);
  }
}

}  // namespace tolvane::transfer
