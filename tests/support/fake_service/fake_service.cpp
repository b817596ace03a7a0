// The fake service (see fake_service.hpp).
//
// Structure: one accept loop; per TCP connection one coroutine that (after the TLS handshake, for
// TLS) reads HTTP requests and either answers them through the handlers or turns the connection
// into a WebSocket session. A session has one reader coroutine (records what the agent sends) and
// one writer coroutine (drains the commands the test queued), as a WebSocket stream allows one of
// each at a time. Everything runs on the service's single thread; the test's threads reach a
// session only by posting to it through the Gate, which stops accepting posts before the
// io_context goes away.
#include "fake_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/connect.hpp"
#include "net/tls.hpp"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTunnelPath = "/api/hand/tunnel";
// Requests from the agent are small JSON objects; transfers may send large binary messages.
constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;      // bytes
constexpr std::uint64_t kMaxWsMessage = 64 * 1024 * 1024;        // bytes
constexpr std::size_t kPeerWatchBuffer = 4096;                   // bytes, discarded

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The test threads' way into the io_context; closed before the io_context is destroyed.
struct Gate {
  std::mutex m;
  asio::io_context* io = nullptr;

  template <class F>
  void post(F&& f) {
    std::lock_guard lock(m);
    if (io != nullptr) asio::post(io->get_executor(), std::forward<F>(f));
  }
};

struct Command {
  enum class Kind { text, binary, ping, close, drop, reset } kind;
  std::string data;
  std::uint16_t code = 0;
};

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Command command) = 0;
  virtual void set_paused(bool paused) = 0;
};

HttpRequest to_record(const http::request<http::string_body, http::basic_fields<std::allocator<char>>>& req) {
  HttpRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  rec.body = req.body();
  return rec;
}

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // A fault in the test double itself: make it visible instead of losing it.
    std::fprintf(stderr, "fake_service: coroutine failed: %s\n", ex.what());
  }
}

// ---- certificates ----

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

[[noreturn]] void fail_openssl(const char* what) { throw std::runtime_error(std::string("fake_service: ") + what); }

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail_openssl("EVP_EC_gen");
  return key;
}

void add_ext(X509* issuer, X509* subject, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail_openssl("X509V3_EXT_conf_nid");
  X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) fail_openssl("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool is_ip_literal(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

// ---- TestCa ----

struct TestCa::Impl {
  KeyPtr key;
  X509Ptr cert;
  std::string pem;

  std::pair<X509Ptr, KeyPtr> issue(const std::vector<std::string>& names) const {
    KeyPtr server_key = make_key();
    X509Ptr server = new_cert(server_key.get(), names.empty() ? "fake service" : names.front());
    X509_set_issuer_name(server.get(), X509_get_subject_name(cert.get()));
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
    }
    add_ext(cert.get(), server.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), server.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), server.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), server.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(cert.get(), server.get(), NID_subject_alt_name, san);
    if (X509_sign(server.get(), key.get(), EVP_sha256()) == 0) fail_openssl("X509_sign");
    return {std::move(server), std::move(server_key)};
  }
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  net::init_tls();
  impl_->key = make_key();
  impl_->cert = new_cert(impl_->key.get(), "Tolvane test CA " + random_hex(6));
  X509* c = impl_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) fail_openssl("X509_sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  impl_->pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
}

TestCa::~TestCa() = default;

const std::string& TestCa::pem() const { return impl_->pem; }

void TestCa::write_pem(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  if (!out) throw std::runtime_error("fake_service: cannot write " + file.string());
}

// ---- HttpRequest / HttpReply ----

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

nlohmann::json HttpRequest::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

HttpReply HttpReply::json(unsigned status, const nlohmann::json& body) {
  HttpReply reply;
  reply.status = status;
  reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply;
}

// ---- TunnelConn ----

struct TunnelConn::State {
  HttpRequest request;
  std::shared_ptr<Gate> gate;
  std::weak_ptr<SessionBase> session;  // set before the connection is handed out

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<WsMessage> messages;
  std::size_t cursor = 0;
  std::size_t pings = 0;
  std::size_t pongs = 0;
  bool closed = false;
  std::optional<std::uint16_t> close_code;

  void post(Command command) {
    gate->post([weak = session, command = std::move(command)]() mutable {
      if (auto s = weak.lock()) s->enqueue(std::move(command));
    });
  }
  void post_paused(bool paused) {
    gate->post([weak = session, paused] {
      if (auto s = weak.lock()) s->set_paused(paused);
    });
  }
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }
  // Waits for the first message after the cursor that `pred` accepts; moves the cursor past it.
  std::optional<WsMessage> wait_match(const std::function<bool(const WsMessage&)>& pred,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t scanned = cursor;
    for (;;) {
      for (; scanned < messages.size(); ++scanned) {
        if (pred(messages[scanned])) {
          cursor = scanned + 1;
          return messages[scanned];
        }
      }
      if (closed) return std::nullopt;  // nothing more can come
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout && scanned == messages.size()) return std::nullopt;
    }
  }
};

TunnelConn::TunnelConn(std::shared_ptr<State> state) : state_(std::move(state)) {}
TunnelConn::~TunnelConn() = default;

const HttpRequest& TunnelConn::request() const { return state_->request; }
void TunnelConn::send_text(std::string text) { state_->post({Command::Kind::text, std::move(text)}); }
void TunnelConn::send_json(const nlohmann::json& message) {
  send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void TunnelConn::send_binary(std::string bytes) { state_->post({Command::Kind::binary, std::move(bytes)}); }
void TunnelConn::send_ping(std::string payload) { state_->post({Command::Kind::ping, std::move(payload)}); }
void TunnelConn::send_close(std::uint16_t code, std::string reason) {
  state_->post({Command::Kind::close, std::move(reason), code});
}
void TunnelConn::drop() { state_->post({Command::Kind::drop, {}}); }
void TunnelConn::reset() { state_->post({Command::Kind::reset, {}}); }
void TunnelConn::pause_reading() { state_->post_paused(true); }
void TunnelConn::resume_reading() { state_->post_paused(false); }

std::vector<WsMessage> TunnelConn::messages() const {
  std::lock_guard lock(state_->m);
  return state_->messages;
}

std::optional<WsMessage> TunnelConn::wait_message(std::chrono::milliseconds timeout) {
  return state_->wait_match([](const WsMessage&) { return true; }, timeout);
}

std::optional<std::string> TunnelConn::wait_for_text(const std::function<bool(std::string_view)>& pred,
                                                     std::chrono::milliseconds timeout) {
  auto m = state_->wait_match([&](const WsMessage& msg) { return !msg.binary && pred(msg.data); }, timeout);
  if (!m) return std::nullopt;
  return std::move(m->data);
}

std::optional<nlohmann::json> TunnelConn::wait_for_type(std::string_view type, std::chrono::milliseconds timeout) {
  auto text = wait_for_text(
      [&](std::string_view data) {
        auto j = nlohmann::json::parse(data, nullptr, false);
        return j.is_object() && j.contains("t") && j["t"].is_string() && j["t"].get<std::string>() == type;
      },
      timeout);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

std::size_t TunnelConn::pings_received() const {
  std::lock_guard lock(state_->m);
  return state_->pings;
}

std::size_t TunnelConn::pongs_received() const {
  std::lock_guard lock(state_->m);
  return state_->pongs;
}

bool TunnelConn::wait_pongs(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pongs >= count; });
}

bool TunnelConn::closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

bool TunnelConn::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

std::optional<std::uint16_t> TunnelConn::close_code() const {
  std::lock_guard lock(state_->m);
  return state_->close_code;
}

// ---- the service ----

enum class UpgradeMode { accept, refuse, stall };

struct FakeService::Impl {
  Options options;
  std::shared_ptr<const TestCa> ca;
  std::optional<asio::ssl::context> server_ctx;  // before io: streams refer to it until io is gone
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, HttpHandler, std::less<>> handlers;
  std::vector<HttpRequest> http_log;
  std::vector<HttpRequest> upgrade_log;
  UpgradeMode upgrade_mode = UpgradeMode::accept;
  unsigned refuse_status = 0;
  std::string refuse_body;
  std::optional<std::pair<std::string, std::string>> auto_hello;  // device id, name
  std::deque<std::shared_ptr<TunnelConn>> unclaimed;
  std::size_t connections = 0;

  ~Impl() {
    {
      std::lock_guard lock(gate->m);
      gate->io = nullptr;
    }
    io.stop();
    if (thread.joinable()) thread.join();
    // Coroutines still suspended are destroyed with io (declared after what they use).
  }
};

namespace {

using Impl = FakeService::Impl;

// Waits until the peer closes the connection (or the service stops), discarding what it sends.
template <class Stream>
asio::awaitable<void> wait_peer_gone(Stream& stream) {
  std::array<char, kPeerWatchBuffer> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) co_return;
  }
}

template <class Stream>
void close_lowest(Stream& stream, bool reset) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ignored;
  if (reset) {
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

template <class Stream>
class WsSession : public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, std::shared_ptr<TunnelConn::State> state,
            std::optional<std::pair<std::string, std::string>> auto_hello)
      : ws_(std::move(stream)),
        state_(std::move(state)),
        auto_hello_(std::move(auto_hello)),
        wake_(ws_.get_executor()),
        resume_(ws_.get_executor()) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxWsMessage);
    ws_.auto_fragment(false);
    ws_.control_callback([state = state_](websocket::frame_type kind, beast::string_view) {
      state->update([&] {
        if (kind == websocket::frame_type::ping) ++state->pings;
        if (kind == websocket::frame_type::pong) ++state->pongs;
      });
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  void enqueue(Command command) override {
    if (done_) return;
    queue_.push_back(std::move(command));
    wake_.cancel();
  }

  void set_paused(bool paused) override {
    paused_ = paused;
    if (!paused) resume_.cancel();
  }

  static asio::awaitable<void> reader(std::shared_ptr<WsSession> self) {
    for (;;) {
      while (self->paused_ && !self->done_) {
        self->resume_.expires_at(asio::steady_timer::time_point::max());
        co_await self->resume_.async_wait(use_nothrow);
      }
      if (self->done_) break;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, use_nothrow);
      if (ec) {
        if (ec == websocket::error::closed) {
          auto code = static_cast<std::uint16_t>(self->ws_.reason().code);
          self->state_->update([&] { self->state_->close_code = code; });
        }
        break;
      }
      WsMessage msg{!self->ws_.got_text(), beast::buffers_to_string(buffer.data())};
      bool hello = false;
      if (!msg.binary && self->auto_hello_ && !self->hello_answered_) {
        auto j = nlohmann::json::parse(msg.data, nullptr, false);
        hello = j.is_object() && j.value("t", nlohmann::json()) == "hello";
      }
      self->state_->update([&] { self->state_->messages.push_back(std::move(msg)); });
      if (hello) {
        self->hello_answered_ = true;
        nlohmann::json ok = {{"t", "hello_ok"},
                             {"device", {{"id", self->auto_hello_->first}, {"name", self->auto_hello_->second}}}};
        self->enqueue({Command::Kind::text, ok.dump()});
      }
    }
    self->finish();
  }

  static asio::awaitable<void> writer(std::shared_ptr<WsSession> self) {
    while (!self->done_) {
      if (self->queue_.empty()) {
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(use_nothrow);
        continue;
      }
      Command cmd = std::move(self->queue_.front());
      self->queue_.pop_front();
      error_code ec;
      switch (cmd.kind) {
        case Command::Kind::text:
        case Command::Kind::binary: {
          self->ws_.binary(cmd.kind == Command::Kind::binary);
          auto [wec, n] = co_await self->ws_.async_write(asio::buffer(cmd.data), use_nothrow);
          ec = wec;
          break;
        }
        case Command::Kind::ping: {
          auto [pec] = co_await self->ws_.async_ping(websocket::ping_data(cmd.data.substr(0, 125)), use_nothrow);
          ec = pec;
          break;
        }
        case Command::Kind::close: {
          websocket::close_reason reason(cmd.code);
          std::string text = cmd.data.substr(0, reason.reason.max_size());
          reason.reason.assign(text.data(), text.size());
          auto [cec] = co_await self->ws_.async_close(reason, use_nothrow);
          ec = cec;
          break;
        }
        case Command::Kind::drop:
        case Command::Kind::reset:
          close_lowest(self->ws_.next_layer(), cmd.kind == Command::Kind::reset);
          ec = asio::error::not_connected;
          break;
      }
      if (ec) break;
    }
    // Nothing more is written; the reader ends when the peer or the socket does.
  }

 private:
  void finish() {
    done_ = true;
    queue_.clear();
    wake_.cancel();
    resume_.cancel();
    close_lowest(ws_.next_layer(), false);
    state_->update([&] { state_->closed = true; });
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<TunnelConn::State> state_;
  std::optional<std::pair<std::string, std::string>> auto_hello_;
  asio::steady_timer wake_;
  asio::steady_timer resume_;
  std::deque<Command> queue_;
  bool paused_ = false;
  bool done_ = false;
  bool hello_answered_ = false;
};

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const HttpReply& reply, bool keep_alive, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [n, v] : reply.headers) res.insert(n, v);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (reply.behaviour == HttpReply::Behaviour::stall_body) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_nothrow);
    if (ec) co_return;
    auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(reply.body.data(), reply.body.size() / 2),
                                                use_nothrow);
    if (bec) co_return;
    co_await wait_peer_gone(stream);
    co_return;
  }
  co_await http::async_write(stream, res, use_nothrow);
}

template <class Stream>
asio::awaitable<void> serve_upgrade(Impl* impl, Stream stream, http::request<http::string_body> req,
                                    HttpRequest record) {
  UpgradeMode mode;
  unsigned status;
  std::string body;
  std::optional<std::pair<std::string, std::string>> auto_hello;
  {
    std::lock_guard lock(impl->m);
    impl->upgrade_log.push_back(record);
    mode = impl->upgrade_mode;
    status = impl->refuse_status;
    body = impl->refuse_body;
    auto_hello = impl->auto_hello;
  }
  impl->cv.notify_all();
  if (record.path() != kTunnelPath) {
    mode = UpgradeMode::refuse;
    status = 404;
    body = "not found";
  }
  if (mode == UpgradeMode::stall) {
    co_await wait_peer_gone(stream);
    co_return;
  }
  if (mode == UpgradeMode::refuse) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    co_await write_reply(stream, reply, false, req.version());
    close_lowest(stream, false);
    co_return;
  }

  auto state = std::make_shared<TunnelConn::State>();
  state->request = std::move(record);
  state->gate = impl->gate;
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), state, std::move(auto_hello));
  auto [ec] = co_await session->ws().async_accept(req, use_nothrow);
  if (ec) co_return;
  state->session = session;
  auto conn = std::make_shared<TunnelConn>(state);
  {
    std::lock_guard lock(impl->m);
    impl->unclaimed.push_back(std::move(conn));
    ++impl->connections;
  }
  impl->cv.notify_all();
  auto ex = session->ws().get_executor();
  asio::co_spawn(ex, WsSession<Stream>::reader(session), [](std::exception_ptr e) { log_exception(e); });
  asio::co_spawn(ex, WsSession<Stream>::writer(session), [](std::exception_ptr e) { log_exception(e); });
}

template <class Stream>
asio::awaitable<void> serve_http(Impl* impl, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    HttpRequest record = to_record(req);

    if (websocket::is_upgrade(req)) {
      co_await serve_upgrade(impl, std::move(stream), std::move(req), std::move(record));
      co_return;
    }

    HttpHandler handler;
    {
      std::lock_guard lock(impl->m);
      impl->http_log.push_back(record);
      auto it = impl->handlers.find(record.path());
      if (it != impl->handlers.end()) handler = it->second;
    }
    impl->cv.notify_all();

    HttpReply reply;
    if (!handler) {
      reply = HttpReply::json(404, {{"error", "not found"}});
    } else {
      try {
        reply = handler(record);
      } catch (const std::exception& e) {
        reply = HttpReply::json(500, {{"error", std::string("handler threw: ") + e.what()}});
      }
    }
    switch (reply.behaviour) {
      case HttpReply::Behaviour::answer:
        co_await write_reply(stream, reply, req.keep_alive(), req.version());
        if (!req.keep_alive()) {
          close_lowest(stream, false);
          co_return;
        }
        break;
      case HttpReply::Behaviour::stall_body:
        co_await write_reply(stream, reply, req.keep_alive(), req.version());
        co_return;
      case HttpReply::Behaviour::no_answer:
        co_await wait_peer_gone(stream);
        co_return;
      case HttpReply::Behaviour::close:
        close_lowest(stream, false);
        co_return;
    }
  }
}

asio::awaitable<void> serve_tls(Impl* impl, beast::tcp_stream stream) {
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *impl->server_ctx);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (ec) co_return;  // e.g. the client refused our certificate
  co_await serve_http(impl, std::move(tls));
}

asio::awaitable<void> accept_loop(Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      continue;
    }
    // Processes under test are started from the test process: they must not inherit the
    // service's end of a connection (a drop or reset would not reach the agent while a child
    // still held it).
    net::set_close_on_exec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    if (impl->server_ctx) {
      asio::co_spawn(impl->io, serve_tls(impl, std::move(stream)), [](std::exception_ptr e) { log_exception(e); });
    } else {
      asio::co_spawn(impl->io, serve_http(impl, std::move(stream)), [](std::exception_ptr e) { log_exception(e); });
    }
  }
}

}  // namespace

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->ca = impl_->options.ca ? impl_->options.ca : std::make_shared<const TestCa>();
    auto [cert, key] = impl_->ca->impl().issue(impl_->options.certificate_names);
    impl_->server_ctx.emplace(asio::ssl::context::tls_server);
    SSL_CTX* ctx = impl_->server_ctx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
      fail_openssl("server certificate");
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  net::set_close_on_exec(impl_->acceptor.native_handle());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (impl_->options.receive_buffer_bytes > 0)  // inherited by accepted sockets
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(impl_->options.receive_buffer_bytes));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->gate->io = &impl_->io;
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), [](std::exception_ptr e) { log_exception(e); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeService::~FakeService() = default;

std::uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

bool FakeService::tls() const { return impl_->server_ctx.has_value(); }

const TestCa& FakeService::ca() const {
  if (!impl_->ca) throw std::logic_error("fake_service: no CA without TLS");
  return *impl_->ca;
}

const std::string& FakeService::ca_pem() const { return ca().pem(); }

void FakeService::write_ca_file(const std::filesystem::path& file) const { ca().write_pem(file); }

void FakeService::on(std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::vector<HttpRequest> FakeService::http_requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->http_log;
}

bool FakeService::wait_http_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->http_log.size() >= count; });
}

void FakeService::accept_upgrades() {
  std::lock_guard lock(impl_->m);
  impl_->upgrade_mode = UpgradeMode::accept;
}

void FakeService::refuse_upgrades(unsigned status, std::string body) {
  std::lock_guard lock(impl_->m);
  impl_->upgrade_mode = UpgradeMode::refuse;
  impl_->refuse_status = status;
  impl_->refuse_body = std::move(body);
}

void FakeService::stall_upgrades() {
  std::lock_guard lock(impl_->m);
  impl_->upgrade_mode = UpgradeMode::stall;
}

void FakeService::auto_hello_ok(std::string device_id, std::string name) {
  std::lock_guard lock(impl_->m);
  impl_->auto_hello.emplace(std::move(device_id), std::move(name));
}

void FakeService::no_auto_hello() {
  std::lock_guard lock(impl_->m);
  impl_->auto_hello.reset();
}

std::shared_ptr<TunnelConn> FakeService::wait_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->unclaimed.empty(); })) return nullptr;
  auto conn = std::move(impl_->unclaimed.front());
  impl_->unclaimed.pop_front();
  return conn;
}

std::size_t FakeService::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::vector<HttpRequest> FakeService::upgrade_requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->upgrade_log;
}

}  // namespace tolvane::testing
