// JSON POST client (see http_client.hpp). The time limit is one deadline: connect_tcp races it
// against name resolution and leaves it set on the TCP stream, where Beast closes the socket when
// it passes, ending whatever operation is pending (TLS handshake, write, head or body read).
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/connect.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace tolvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Status line and headers of a sign-in answer fit easily; a larger head is not a sane answer.
constexpr std::uint32_t kMaxResponseHead = 16 * 1024;  // bytes

using Result = Expected<HttpResponse, std::string>;

std::string describe(std::string_view stage, const error_code& ec) {
  std::string text(stage);
  text += ": ";
  if (ec == beast::error::timeout) {
    text += "timed out";
  } else if (ec == http::error::body_limit) {
    text += "larger than " + std::to_string(kMaxResponseBody) + " bytes";
  } else {
    text += ec.message();
  }
  return text;
}

template <class Stream>
asio::awaitable<Result> exchange(Stream& stream, const Endpoint& ep, std::string body) {
  http::request<http::string_body> req{http::verb::post, ep.target, 11};
  req.set(http::field::host, ep.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.keep_alive(false);
  req.body() = std::move(body);
  req.prepare_payload();

  auto [write_ec, written] = co_await http::async_write(stream, req, use_nothrow);
  if (write_ec) co_return unexpected(describe("write", write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxResponseHead);
  parser.body_limit(kMaxResponseBody);
  auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  HttpResponse response;
  if (head_ec) {
    // A Content-Length over the cap is refused as soon as the head is parsed: the status is known.
    if (head_ec == http::error::body_limit && parser.is_header_done()) {
      response.status = parser.get().result_int();
      response.body_error = describe("body", head_ec);
      co_return response;
    }
    co_return unexpected(describe("read", head_ec));
  }
  response.status = parser.get().result_int();
  if (!parser.is_done()) {
    auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (body_ec) {
      response.body_error = describe("body", body_ec);
      co_return response;
    }
  }
  response.body = std::move(parser.get().body());
  co_return response;
}

asio::awaitable<Result> post(std::string url, std::string json_body, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ep = parse_endpoint(url);
  if (!ep) co_return unexpected("address: " + ep.error());
  beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
  auto connected = co_await connect_tcp(tcp_stream, *ep, deadline);
  if (!connected) co_return unexpected(connected.error());

  if (!ep->tls) co_return co_await exchange(tcp_stream, *ep, std::move(json_body));

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), tls_client_context());
  auto prepared = prepare_tls_stream(tls_stream.native_handle(), ep->host);
  if (!prepared) co_return unexpected(prepared.error());
  auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (tls_ec) {
    std::string text = describe("tls", tls_ec);
    std::string reason = tls_verify_error(tls_stream.native_handle());
    if (!reason.empty()) text += " (" + reason + ")";
    co_return unexpected(std::move(text));
  }
  co_return co_await exchange(tls_stream, *ep, std::move(json_body));
}

}  // namespace

asio::awaitable<Result> http_post_json(std::string url, std::string json_body, std::chrono::milliseconds total_limit) {
  // Cancellation, when the caller's coroutine throws on it, surfaces here as an exception at the
  // next co_await; it becomes an error value like every other failure.
  try {
    co_return co_await post(std::move(url), std::move(json_body), total_limit);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return unexpected(std::string("cancelled"));
    co_return unexpected(std::string("internal: ") + e.what());
  } catch (const std::exception& e) {
    co_return unexpected(std::string("internal: ") + e.what());
  }
}

}  // namespace tolvane::net
