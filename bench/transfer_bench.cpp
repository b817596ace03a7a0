// Transfers through the real tunnel session, each against a reference measured in the same run:
//
//   pull 1 GiB        vs a bare WebSocket client sending the same bytes in the same frames over the
//                     same loopback to the same service            (goal: at least 0.8 of its rate)
//   push 1 GiB        vs `cp` then `sync` of the same file         (goal: at most 1.2 times its time)
//   pull_tar tree     vs `tar -I 'gzip -1' -cf - DIR`              (goal: at most 1.1 times its time)
//   push_tar archive  vs `tar xzf` of the same archive             (goal: at most 1.1 times its time)
//
// and the agent's peak memory during each (goal: a few frames, not the file), plus four streams
// from a service that ignores `pause` (goal: at most the 96 MiB total limit plus a margin).
//
// The service is a minimal WebSocket server of the bench's own that keeps nothing it receives
// (the test suite's fake service records every message, which would measure itself). It runs in
// this process, so the peak memory figures include its few buffers. Peak memory is the process's
// high-water mark (reset through /proc/self/clear_refs before each run) above its resident size at
// that moment. The tree for the archives is a copy of /usr/include (many small files) with two
// large files added. Times are medians of kRounds runs, agent and reference taking turns.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hand/changes.hpp"
#include "hand/hand.hpp"
#include "rt/executor.hpp"
#include "temp_dir.hpp"
#include "hand/frame.hpp"
#include "transfer/gzip.hpp"
#include "transfer/tar_writer.hpp"
#include "tunnel/session.hpp"
#include "agent/startup.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tolvane;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kFileBytes = 1024 * MiB;
constexpr std::size_t kFrameBytes = 256 * 1024;  // what the agent and the references send per frame
constexpr int kRounds = 3;
constexpr auto kWait = std::chrono::minutes(5);

// ---- the bench's service ------------------------------------------------------------------------

// Frames the service sends for one transfer, from `next` (an empty piece ends it with `end`).
struct Pump {
  std::uint32_t id = 0;
  std::function<std::string()> next;
  bool obey_pause = true;
  bool paused = false;
};

// The completion handler of the service's tasks: says what escaped.
auto report(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "bench service %s: %s\n", what, ex.what());
    }
  };
}

class BenchService {
 public:
  BenchService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), report("accept"));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchService() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // To the agent's connection.
  void send(json message) {
    asio::post(io_, [this, text = message.dump()]() mutable {
      if (!agent_) return;
      agent_->out.emplace_back(std::move(text));
      agent_->wake.cancel();
    });
  }
  void pump(Pump p) {
    asio::post(io_, [this, p = std::move(p)]() mutable {
      if (!agent_) return;
      agent_->pumps.push_back(std::move(p));
      agent_->wake.cancel();
    });
  }

  // The first text message from any connection, after the ones already taken, that `pred` accepts.
  json wait_text(const std::function<bool(const json&)>& pred) {
    std::unique_lock lk(mutex_);
    json found;
    const bool ok = cv_.wait_for(lk, kWait, [&] {
      for (auto it = texts_.begin(); it != texts_.end(); ++it) {
        if (pred(*it)) {
          found = std::move(*it);
          texts_.erase(it);
          return true;
        }
      }
      return false;
    });
    if (!ok) {
      std::fprintf(stderr, "the awaited message did not come\n");
      std::exit(1);
    }
    return found;
  }
  json wait(std::string_view type, std::uint32_t id) {
    return wait_text([&](const json& j) { return j.value("t", "") == type && j.value("id", 0u) == id; });
  }
  json wait_any(std::string_view a, std::string_view b, std::uint32_t id) {
    return wait_text([&](const json& j) {
      const std::string t = j.value("t", "");
      return (t == a || t == b) && j.value("id", 0u) == id;
    });
  }

  std::uint64_t received(std::uint32_t id) {
    std::lock_guard lk(mutex_);
    return bytes_[id];
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer wake;
    std::deque<std::string> out;
    std::list<Pump> pumps;
    bool closed = false;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::make_shared<Conn>(std::move(s))), report("connection"));
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    beast::flat_buffer head;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(c->ws.next_layer(), head, req, asio::use_awaitable);
    c->ws.auto_fragment(false);
    c->ws.read_message_max(64 * MiB);
    co_await c->ws.async_accept(req, asio::use_awaitable);
    if (req.target().starts_with("/api/hand/tunnel")) agent_ = c;
    asio::co_spawn(io_, writer(c), report("writer"));
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      if (!c->ws.got_text()) {
        if (data.size() >= kFrameHeaderBytes && data[0] == 1) {
          std::uint32_t id = 0;
          for (int i = 1; i <= 4; ++i) id = (id << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
          std::lock_guard lk(mutex_);
          bytes_[id] += data.size() - kFrameHeaderBytes;
        }
        continue;
      }
      json j = json::parse(data, nullptr, false);
      if (!j.is_object()) continue;
      const std::string t = j.value("t", "");
      if (t == "hello") {
        c->out.push_back(json{{"t", "hello_ok"}, {"device", {{"id", "bench"}, {"name", "bench"}}}}.dump());
        c->wake.cancel();
      }
      // The agent's keep-alive: a service that stays silent is taken for gone.
      if (t == "ping") {
        c->out.push_back(R"({"t":"pong"})");
        c->wake.cancel();
        continue;
      }
      if (t == "pause" || t == "resume") {
        for (auto& p : c->pumps) {
          if (p.id == j.value("id", 0u) && p.obey_pause) p.paused = t == "pause";
        }
        c->wake.cancel();
      }
      {
        std::lock_guard lk(mutex_);
        texts_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
    c->closed = true;
    c->wake.cancel();
  }

  // Text messages first, then one frame from each running pump in turn.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    std::string frame;
    auto turn = c->pumps.begin();
    while (!c->closed) {
      if (!c->out.empty()) {
        std::string text = std::move(c->out.front());
        c->out.pop_front();
        c->ws.text(true);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        continue;
      }
      bool sent = false;
      for (std::size_t tries = 0; tries < c->pumps.size() && !sent; ++tries) {
        if (turn == c->pumps.end()) turn = c->pumps.begin();
        Pump& p = *turn;
        if (p.paused) {
          ++turn;
          continue;
        }
        std::string piece = p.next();
        if (piece.empty()) {
          c->out.push_back(json{{"t", "end"}, {"id", p.id}}.dump());
          turn = c->pumps.erase(turn);
          sent = true;
          break;
        }
        frame = binary_frame(FrameKind::transfer_data, p.id, piece);
        ++turn;
        c->ws.binary(true);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sent = true;
      }
      if (sent) continue;
      c->wake.expires_at(Clock::time_point::max());
      (void)co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<Conn> agent_;  // used on the service's thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> texts_;
  std::map<std::uint32_t, std::uint64_t> bytes_;
};

// Pieces of a file, read as a service would read what it sends.
std::function<std::string()> file_pieces(const fs::path& p) {
  auto in = std::make_shared<std::ifstream>(p, std::ios::binary);
  return [in] {
    std::string piece(kFrameBytes, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(in->gcount()));
    return piece;
  };
}

// Pieces of a string, then `extra` more frames of junk.
std::function<std::string()> string_pieces(std::string data, std::uint64_t junk_bytes) {
  auto d = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<std::size_t>(0);
  auto junk = std::make_shared<std::uint64_t>(junk_bytes);
  return [d, pos, junk]() -> std::string {
    if (*pos < d->size()) {
      std::string piece = d->substr(*pos, kFrameBytes);
      *pos += piece.size();
      return piece;
    }
    if (*junk == 0) return {};
    *junk -= std::min<std::uint64_t>(*junk, kFrameBytes);
    return std::string(kFrameBytes, 'j');
  };
}

// ---- the bare reference for pull ------------------------------------------------------------------

// A plain Beast client that sends `total` bytes as frames of kFrameBytes, then `end`.
void bare_stream(std::uint16_t port, std::uint32_t id, std::uint64_t total) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/bare");
  ws.auto_fragment(false);
  ws.binary(true);
  std::string block = binary_frame(FrameKind::transfer_data, id, std::string(kFrameBytes, 'x'));
  for (std::uint64_t sent = 0; sent < total; sent += kFrameBytes) ws.write(asio::buffer(block));
  ws.text(true);
  ws.write(asio::buffer(json{{"t", "end"}, {"id", id}}.dump()));
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// ---- measuring ----------------------------------------------------------------------------------

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Peak resident memory above the resident size at the start, while `fn` runs.
template <class Fn>
double peak_mib_during(Fn&& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t base = status_kib("VmRSS:");
  fn();
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > base ? static_cast<double>(peak - base) / 1024.0 : 0.0;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first member of a tar.gz stream whose first entry, "../bomb", holds `bytes` zeros: the
// unpacker passes it over, but only by inflating it, which keeps it busy while frames queue up.
std::string busy_prefix(std::uint64_t bytes) {
  struct Sink final : transfer::ByteSink {
    std::string data;
    std::error_code write(std::string_view b) override {
      data.append(b);
      return {};
    }
  };
  auto gz = [](std::string_view in, int level) {
    Sink s;
    transfer::GzipWriter g(s, level);
    (void)g.write(in);
    (void)g.finish();
    return s.data;
  };
  transfer::TarHeader h;
  h.name = "../bomb";
  h.size = bytes;
  char block[transfer::tar::kBlockBytes];
  transfer::encode_tar_header(h, block);
  std::string out = gz(std::string_view(block, sizeof block), 1);
  const std::uint64_t member = 64 * MiB;
  const std::string zeros = gz(std::string(member, '\0'), 9);
  for (std::uint64_t i = 0; i < bytes / member; ++i) out += zeros;
  return out;
}

struct Figures {
  double agent = 0, reference = 0, peak_mib = 0;
};

void print(const char* what, const Figures& f, bool rate_goal, double goal) {
  const double ratio = rate_goal ? f.reference / f.agent : f.agent / f.reference;  // rate ratio or time ratio
  std::printf("  %-9s agent %7.2f s   reference %7.2f s   %s %.2f (goal %s %.2f)   peak %.1f MiB\n", what, f.agent,
              f.reference, rate_goal ? "rate ratio" : "time ratio", ratio, rate_goal ? ">=" : "<=", goal, f.peak_mib);
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  fs::create_directories(tmp / "config");

  // The data: a 1 GiB file of random blocks, and a tree of many small files and some large ones.
  {
    std::mt19937_64 rng(1);
    std::string block(MiB, '\0');
    std::ofstream out(work / "big.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < kFileBytes / MiB; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 8) {
        const std::uint64_t r = rng();
        std::memcpy(block.data() + k, &r, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path tree = work / "tree";
  shell("cp -r /usr/include " + quoted(tree));
  shell("head -c " + std::to_string(48 * MiB) + " " + quoted(work / "big.bin") + " > " + quoted(tree / "large1.bin"));
  shell("cat " + quoted(tree / "stdio.h") + " " + quoted(tree / "stdlib.h") + " > " + quoted(tree / "t") +
        "; for i in $(seq 1 3000); do cat " + quoted(tree / "t") + "; done > " + quoted(tree / "large2.txt") + "; rm " +
        quoted(tree / "t"));
  shell("tar -I 'gzip -1' -cf " + quoted(work / "tree.tar.gz") + " -C " + quoted(tree) + " .");
  std::uint64_t tree_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) tree_bytes += e.file_size();
  }
  shell("sync");

  BenchService service;
  std::ofstream(tmp / "config" / "config.json")
      << json{{"server", service.url()}, {"token", "t"}, {"machine_id", "0123456789abcdef0123456789abcdef"}}.dump();
  HandPtr hand = make_hand(tmp / "config");
  install_agent_hooks(*hand);
  (void)update_config(*hand, [&](HandConfig& c) { c.roots = {{work.string(), true}}; });
  auto session = asio::co_spawn(rt::executor(), tunnel::tunnel_session(hand, service.url(), "t"), asio::use_future);
  (void)service.wait_text([](const json& j) { return j.value("t", "") == "info"; });

  // TRANSFER_BENCH_ONLY=pull|push|pull_tar|push_tar|flood runs one part (the others print zeros).
  const char* only_env = std::getenv("TRANSFER_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  auto runs = [&](const char* part) {
    const bool yes = only.empty() || only == part;
    if (yes) std::fprintf(stderr, "running %s\n", part);
    return yes ? kRounds : 0;
  };
  std::uint32_t next_id = 1;
  auto call = [&](const std::string& op, json args) {
    const std::uint32_t id = next_id++;
    service.send({{"t", "call"}, {"id", id}, {"op", op}, {"args", std::move(args)}});
    return id;
  };
  auto expect = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
  };

  // pull
  std::vector<double> agent, reference;
  double peak = 0;
  for (int r = 0, n = runs("pull"); r < n; ++r) {
    reference.push_back(seconds([&] {
      const std::uint32_t id = 100000 + next_id++;
      std::thread client([&] { bare_stream(service.port(), id, kFileBytes); });
      (void)service.wait("end", id);
      client.join();
      expect(service.received(id) == kFileBytes, "bare stream");
    }));
    peak = std::max(peak, peak_mib_during([&] {
      agent.push_back(seconds([&] {
        const std::uint32_t id = call("pull", {{"path", (work / "big.bin").string()}});
        expect(service.wait_any("end", "abort", id).value("t", "") == "end", "pull");
        expect(service.received(id) == kFileBytes, "pull bytes");
      }));
    }));
  }
  // Time ratios invert to rate ratios: the reference's time over the agent's.
  const Figures pull{median(agent), median(reference), peak};

  // push
  agent.clear();
  reference.clear();
  peak = 0;
  for (int r = 0, n = runs("push"); r < n; ++r) {
    reference.push_back(seconds([&] {
      shell("cp " + quoted(work / "big.bin") + " " + quoted(work / "copy.bin") + " && sync " + quoted(work / "copy.bin"));
    }));
    fs::remove(work / "copy.bin");
    peak = std::max(peak, peak_mib_during([&] {
      agent.push_back(seconds([&] {
        const std::uint32_t id = call("push", {{"path", (work / "pushed.bin").string()}, {"overwrite", true}});
        expect(service.wait("result", id).value("ok", false), "push start");
        service.pump(Pump{id, file_pieces(work / "big.bin")});
        json done = service.wait("done", id);
        expect(done.value("ok", false), "push");
      }));
    }));
    fs::remove(work / "pushed.bin");
  }
  const Figures push{median(agent), median(reference), peak};

  // pull_tar
  agent.clear();
  reference.clear();
  peak = 0;
  for (int r = 0, n = runs("pull_tar"); r < n; ++r) {
    reference.push_back(seconds([&] { shell("tar -I 'gzip -1' -cf - " + quoted(tree) + " | wc -c > /dev/null"); }));
    peak = std::max(peak, peak_mib_during([&] {
      agent.push_back(seconds([&] {
        const std::uint32_t id = call("pull_tar", {{"path", tree.string()}});
        expect(service.wait_any("end", "abort", id).value("t", "") == "end", "pull_tar");
      }));
    }));
  }
  const Figures pull_tar{median(agent), median(reference), peak};

  // push_tar
  agent.clear();
  reference.clear();
  peak = 0;
  for (int r = 0, n = runs("push_tar"); r < n; ++r) {
    const fs::path ref_out = work / "ref-out";
    fs::create_directories(ref_out);
    reference.push_back(seconds([&] { shell("tar xzf " + quoted(work / "tree.tar.gz") + " -C " + quoted(ref_out)); }));
    fs::remove_all(ref_out);
    const fs::path out = work / "out";
    peak = std::max(peak, peak_mib_during([&] {
      agent.push_back(seconds([&] {
        const std::uint32_t id = call("push_tar", {{"path", out.string()}});
        expect(service.wait("result", id).value("ok", false), "push_tar start");
        service.pump(Pump{id, file_pieces(work / "tree.tar.gz")});
        json done = service.wait("done", id);
        expect(done.value("ok", false), "push_tar");
      }));
    }));
    fs::remove_all(out);
  }
  const Figures push_tar{median(agent), median(reference), peak};

  // Four streams from a service that ignores pause, each unpacker busy: held to the total limit.
  constexpr int kStreams = 4;
  const std::string busy = busy_prefix(1024 * MiB);
  std::vector<std::string> outcomes;
  const double overflow_peak = runs("flood") == 0 ? 0 : peak_mib_during([&] {
    std::vector<std::uint32_t> ids;
    for (int s = 0; s < kStreams; ++s) {
      const std::uint32_t id = call("push_tar", {{"path", (work / ("flood" + std::to_string(s))).string()}});
      expect(service.wait("result", id).value("ok", false), "flood start");
      ids.push_back(id);
    }
    for (auto id : ids) service.pump(Pump{id, string_pieces(busy, 48 * MiB), /*obey_pause=*/false});
    for (auto id : ids) outcomes.push_back(service.wait("done", id).value("error", "(ok)"));
  });

  hand->session_stop.notify_all();
  session.wait();

  std::printf("transfers through the session over loopback (median of %d runs)\n", kRounds);
  print("pull", pull, true, 0.8);
  print("push", push, false, 1.2);
  print("pull_tar", pull_tar, false, 1.1);
  print("push_tar", push_tar, false, 1.1);
  std::printf("  pull rate %.0f MB/s, bare stream %.0f MB/s; tree %.0f MB, archive %.0f MB\n",
              kFileBytes / pull.agent / 1e6, kFileBytes / pull.reference / 1e6,
              static_cast<double>(tree_bytes) / 1e6,
              static_cast<double>(fs::file_size(work / "tree.tar.gz")) / 1e6);
  std::printf("  %d streams ignoring pause: peak %.1f MiB, ratio to the 96 MiB total limit %.2f\n", kStreams,
              overflow_peak, overflow_peak / 96.0);
  for (const auto& o : outcomes) std::printf("    %s\n", o.c_str());
  rt::shutdown_executor();
  return 0;
}
