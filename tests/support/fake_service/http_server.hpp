// Private to the fake service: the HTTP side of one connection, as templates over the stream type
// (plain TCP or TLS), instantiated in the files named in instances.hpp. The WebSocket side that an
// upgrade hands over to is declared here and defined in tunnel_session.hpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>

#include "internal.hpp"

namespace tolvane::testing::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Impl = FakeService::Impl;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

inline HttpRequest to_record(const http::request<http::string_body>& req) {
  HttpRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  rec.body = req.body();
  rec.received = std::chrono::steady_clock::now();
  return rec;
}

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

// The reply as bytes: Beast's own serializer writes it into text once, and the text goes out as one
// buffer. (Writing the message through the stream instead instantiates Beast's writer for every
// buffer type the serializer produces, once per stream type: most of the fake service's compile
// time, for nothing a test double needs.)
std::string reply_text(const HttpReply& reply, bool keep_alive, unsigned version, bool head_only);

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const HttpReply& reply, bool keep_alive, unsigned version) {
  if (reply.behaviour == HttpReply::Behaviour::stall_body || reply.behaviour == HttpReply::Behaviour::cut_body) {
    std::string head = reply_text(reply, keep_alive, version, /*head_only=*/true);
    head.append(reply.body, 0, reply.body.size() / 2);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_nothrow);
    if (ec) co_return;
    if (reply.behaviour == HttpReply::Behaviour::cut_body) {
      close_lowest(stream, /*reset=*/true);
      co_return;
    }
    co_await wait_peer_gone(stream);
    co_return;
  }
  std::string text = reply_text(reply, keep_alive, version, /*head_only=*/false);
  co_await asio::async_write(stream, asio::buffer(text), use_nothrow);
}

// Answers an upgrade request: refused, stalled or accepted as a tunnel connection, as the test
// asked (tunnel_session.hpp).
template <class Stream>
asio::awaitable<void> serve_upgrade(Impl* impl, Stream stream, http::request<http::string_body> req,
                                    HttpRequest record);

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

    if (beast::websocket::is_upgrade(req)) {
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
      case HttpReply::Behaviour::cut_body:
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

}  // namespace tolvane::testing::fake
