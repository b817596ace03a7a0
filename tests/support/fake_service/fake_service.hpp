// A scriptable stand-in for the cloud service, on 127.0.0.1 and an ephemeral port, for core, e2e
// and benchmark tests. It speaks HTTP for the sign-in (one handler per path) and WebSocket at
// "/api/hand/tunnel" for the tunnel, plain or over TLS with a throw-away CA made at start.
//
// Threading: the service runs its own io_context on one thread. Every method of FakeService and
// TunnelConn may be called from any thread. Scripting calls (send_*, drop, pause_reading, ...) are
// queued to the connection in call order and return at once; they do nothing once the connection
// or the service is gone. Observations (messages, requests) are recorded under a lock and waited
// for with a deadline; they stay readable after the service stopped.
//
// HTTP handlers run on the service's thread, one request at a time per connection; a handler
// must not block for long (it holds up that connection only).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace tolvane::testing {

// As long as any condition a test waits for (temp_dir.hpp).
inline constexpr std::chrono::milliseconds kFakeServiceWait = kDefaultWait;

// One HTTP request as received (also the WebSocket upgrade requests).
struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the service had read the whole request

  std::optional<std::string> header(std::string_view name) const;  // first match, any letter case
  std::string path() const;                                        // target without the query
  nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

struct HttpReply {
  enum class Behaviour {
    answer,      // status line, headers and the whole body
    stall_body,  // head (with the full Content-Length) and the first half of the body, then silence
    cut_body,    // head (with the full Content-Length) and the first half of the body, then a reset
    no_answer,   // the request is read and never answered; the connection stays open
    close,       // the connection is closed without an answer
  };
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
  std::string content_type = "application/json";
  Behaviour behaviour = Behaviour::answer;

  static HttpReply json(unsigned status, const nlohmann::json& body);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A throw-away certificate authority (EC P-256, valid for a day). Each one has a unique name, so
// a certificate from one is never mistaken for one from another.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& pem() const;
  // Writes the CA certificate, e.g. for SSL_CERT_FILE of a process under test.
  void write_pem(const std::filesystem::path& file) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// One accepted tunnel connection, as the test sees it.
class TunnelConn {
 public:
  struct State;
  explicit TunnelConn(std::shared_ptr<State> state);
  ~TunnelConn();

  const HttpRequest& request() const;  // the upgrade request

  // Scripting, queued in call order to the connection's single writer.
  void send_text(std::string text);
  void send_json(const nlohmann::json& message);
  void send_binary(std::string bytes);
  void send_ping(std::string payload = {});  // protocol-level ping
  void send_close(std::uint16_t code = 1000, std::string reason = {});
  void drop();   // closes the TCP connection without a close frame (the agent sees the stream end)
  void reset();  // closes it with a TCP reset (the agent sees a read error)
  // Stops (and resumes) reading from the socket: the agent's frames pile up in the TCP buffers
  // and protocol pings go unanswered. A read already under way still completes.
  void pause_reading();
  void resume_reading();
  // A slow but working link: reads at most `bytes` at a time with `pause` between reads; `bytes`
  // 0 reads at full speed again. Messages are still recorded whole.
  void read_slowly(std::size_t bytes, std::chrono::milliseconds pause);
  // Sends `text` as text messages back to back, as fast as the link takes them, for `duration`.
  void flood_text(std::string text, std::chrono::milliseconds duration);
  // A service that sends its close frame and then keeps the TCP connection open without reading:
  // the frame is written raw, and from then on nothing is read or written. `closed()` turns true
  // when the agent closes the connection.
  void send_close_and_hold(std::uint16_t code = 1000);
  // A service that answers by itself: `answer` sees each text message from the agent on the
  // service's own thread, before the message is recorded, and a text it returns is sent at once.
  // Benchmarks use it so that a round trip costs no hop through the test's thread. Replaces the
  // previous one; an empty function ends it.
  using Answer = std::function<std::optional<std::string>(std::string_view)>;
  void answer_with(Answer answer);

  // Observation. Messages from the agent are kept in arrival order. The wait_* calls share one
  // cursor: each looks only at messages after the one the previous wait_* call returned, skips
  // those that do not match, and moves the cursor to the one it returns.
  std::vector<WsMessage> messages() const;
  std::optional<WsMessage> wait_message(std::chrono::milliseconds timeout = kFakeServiceWait);
  std::optional<std::string> wait_for_text(const std::function<bool(std::string_view)>& pred,
                                           std::chrono::milliseconds timeout = kFakeServiceWait);
  // The next text message whose JSON has "t" equal to `type`.
  std::optional<nlohmann::json> wait_for_type(std::string_view type,
                                              std::chrono::milliseconds timeout = kFakeServiceWait);

  std::size_t pings_received() const;  // protocol pings from the agent
  std::size_t pongs_received() const;  // protocol pongs (answers to send_ping)
  bool wait_pongs(std::size_t count, std::chrono::milliseconds timeout = kFakeServiceWait);

  // The connection has ended (close handshake, end of stream, error or drop).
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout = kFakeServiceWait);
  std::optional<std::uint16_t> close_code() const;  // code of the agent's close frame, if one came

 private:
  std::shared_ptr<State> state_;
};

class FakeService {
 public:
  struct Options {
    bool tls = false;
    // TLS: the CA that signs the server certificate; a new one when null.
    std::shared_ptr<const TestCa> ca;
    // TLS: the names and addresses the server certificate is valid for.
    std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
    // SO_RCVBUF of accepted sockets in bytes (0: the system's default). A small buffer makes a
    // paused reader push back on the agent after little data.
    int receive_buffer_bytes = 0;
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();  // stops the service; open connections are cut
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  bool tls() const;

  // TLS only (std::logic_error otherwise).
  const TestCa& ca() const;
  const std::string& ca_pem() const;
  void write_ca_file(const std::filesystem::path& file) const;

  // HTTP: the handler for a path (target without query); unknown paths get 404.
  void on(std::string path, HttpHandler handler);
  std::vector<HttpRequest> http_requests() const;  // every non-upgrade request, in arrival order
  bool wait_http_requests(std::size_t count, std::chrono::milliseconds timeout = kFakeServiceWait);

  // Tunnel. The answer to upgrade requests that arrive from now on:
  void accept_upgrades();                                      // the default
  void refuse_upgrades(unsigned status, std::string body = {});  // an HTTP answer with this status
  void stall_upgrades();                                       // never answered
  // Stalled upgrades whose connection the agent has closed since.
  std::size_t stalled_upgrades_ended() const;
  bool wait_stalled_upgrades_ended(std::size_t count, std::chrono::milliseconds timeout = kFakeServiceWait);
  // Connections accepted from now on answer the first "hello" with
  // {"t":"hello_ok","device":{"id":device_id,"name":name}}.
  void auto_hello_ok(std::string device_id, std::string name);
  void no_auto_hello();

  // The next accepted connection not handed out before, in order of acceptance; null on time-out.
  std::shared_ptr<TunnelConn> wait_connection(std::chrono::milliseconds timeout = kFakeServiceWait);
  std::size_t connection_count() const;             // accepted WebSocket connections so far
  std::size_t tcp_connection_count() const;         // accepted TCP connections so far, of any kind
  std::vector<HttpRequest> upgrade_requests() const;  // every upgrade request, refused ones too

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing
