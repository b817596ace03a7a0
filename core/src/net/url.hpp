// Service addresses: the tunnel's WebSocket address, the sign-in endpoints, origins, and the rule
// that decides when a connection may go without TLS.
//
// Invariants:
// - Every address the agent connects to goes through `parse_endpoint`, and every plain (http/ws)
//   endpoint it yields has passed `plain_allowed`: a token never crosses a network in clear.
// - Schemes and host names are compared lower-cased; a port equal to the scheme's default port
//   counts the same as no port; IPv6 literals are kept in brackets in their canonical form.
// - Nothing here touches the network or DNS: "loopback" is decided on the text of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/expected.hpp"

namespace tolvane::net {

// The tunnel's WebSocket address for a configured service address: trailing "/" removed, http(s)
// mapped to ws(s) (a port equal to the new scheme's default dropped), the path replaced by
// "/api/hand/tunnel"; host, port and query kept. The error is the text to show: the parser's
// message, or the "wrong address" text naming the scheme.
Expected<std::string, std::string> tunnel_address(std::string_view server);

// A sign-in endpoint: the configured address with every trailing "/" removed, followed by `path`
// (which starts with "/"). Unlike the tunnel address, a path in the configured address stays in
// front of `path`. Pure text work; the result is parsed when it is used.
std::string join_api(std::string_view server, std::string_view path);

// Where a connection goes, taken apart from an absolute http, https, ws or wss address.
struct Endpoint {
  std::string scheme;       // lower-case: "http", "https", "ws" or "wss"
  std::string host;         // for name resolution: lower-case name or IP text, no brackets
  std::uint16_t port = 0;   // explicit or the scheme's default
  std::string host_header;  // Host header value: host as written in the URL (brackets kept), ":port" if explicit
  std::string target;       // request target: encoded path ("/" when empty) and query
  bool tls = false;         // https or wss
};

// Parses an absolute address for connecting. Errors are texts: not parsable, no host, a scheme
// other than http/https/ws/wss, a port out of range.
Expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// A tuple origin (scheme, host, port). Opaque origins (no host, other schemes) have no value.
struct Origin {
  std::string scheme;  // lower-case
  std::string host;    // lower-case name, IPv4 text, or "[v6]" in canonical form
  std::uint16_t port = 0;  // the scheme's default when the URL has none

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an http, https, ws or wss address (surrounding white space trimmed; a "blob:"
// address has the origin of the address inside it). Only the scheme and the authority are parsed.
// Anything else has no tuple origin.
std::optional<Origin> origin_of(std::string_view url);

// Same origin: both addresses have a tuple origin and the tuples are equal. An address without a
// tuple origin is never the same as anything.
bool same_origin(const Origin& a, const Origin& b);
bool same_origin(std::string_view url_a, std::string_view url_b);

// The ASCII serialization: "scheme://host" with ":port" only when it is not the default port.
std::string serialize(const Origin& origin);

// The origin of any address as text: `serialize` of its tuple origin, or "null" for an opaque one
// (data:, about:, file:, a blob: made by an opaque document) and for a text that does not parse.
std::string origin_text(std::string_view url);

// The lower-case scheme of an absolute address that parses by the rules above; none otherwise.
std::optional<std::string> url_scheme(std::string_view url);

// An absolute address parsed by the rules above (surrounding controls trimmed, scheme and host
// lower-cased, default port dropped, IPv6 canonical) and written back, its fragment kept. The error
// is the parser's text.
Expected<std::string, std::string> normalize_url(std::string_view url);

// The address `url` (parsed as `normalize_url`) with its path replaced by `path` (which starts with
// "/") and, when `query` is given, its query replaced by it; scheme, host, port, fragment and
// otherwise the query are kept.
Expected<std::string, std::string> replace_path(std::string_view url, std::string_view path,
                                                std::optional<std::string_view> query = std::nullopt);

// 127.0.0.0/8, ::1 (bare or in brackets, also as an IPv4-mapped 127.x address) and "localhost" in
// any letter case. Decided on the text: a name other than "localhost" is never loopback.
bool is_loopback_host(std::string_view host);

// Plain http/ws only to loopback hosts; every other scheme must be a TLS one.
bool plain_allowed(const Origin& origin);

// The check made before any connection: the address parses and, when it is plain, its host is
// loopback. The error text says why the address was refused.
Expected<void, std::string> check_transport(std::string_view url);
Expected<void, std::string> check_transport(const Endpoint& endpoint);

}  // namespace tolvane::net
