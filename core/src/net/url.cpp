// Address handling on top of Boost.URL (RFC 3986), with the web's rules for the special schemes
// layered on: scheme and host lower-cased, surrounding white space and control characters
// trimmed, a host required, the port checked against 0..65535, a port equal to the scheme's
// default dropped, IPv6 literals in canonical form. Names are not converted from Unicode
// (no IDNA): a host that is not ASCII is refused, which fails closed.
#include "net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

namespace tolvane::net {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kTunnelPath = "/api/hand/tunnel";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The web's URL parser trims C0 controls and spaces at both ends before anything else.
std::string_view trim_controls(std::string_view s) {
  auto is_trimmed = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Default port of the schemes whose hosts are mandatory; 0 for any other scheme.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool is_special(std::string_view scheme) { return default_port(scheme) != 0; }

// The authority as written: after "scheme://", up to the first "/", "?" or "#"; with its offset.
std::optional<std::pair<std::size_t, std::string_view>> written_authority(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return std::nullopt;
  std::size_t start = colon + 3;
  std::string_view rest = text.substr(start);
  return std::pair{start, rest.substr(0, rest.find_first_of("/?#"))};
}

bool is_reg_name(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// Boost.URL 1.81 ends a host at a leading IPv4 address: "http://127.0.0.1.svc.test/" parses as
// host 127.0.0.1 with the path ".svc.test/", which would send the connection to the wrong host.
// When the parsed authority differs from the written one, the address is parsed again with a
// stand-in host and the written host is set as a name.
Expected<urls::url, std::string> repair_host(std::string_view text, const urls::url& parsed) {
  auto written = written_authority(text);
  if (!written || !parsed.has_authority() || parsed.encoded_authority() == written->second) return parsed;
  auto [start, authority] = *written;
  std::size_t at = authority.rfind('@');
  std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view host_port = authority.substr(host_start);
  std::string_view host = host_port.substr(0, host_port.find(':'));
  if (!is_reg_name(host)) return unexpected(std::string("invalid host"));
  std::string stand_in(text.substr(0, start + host_start));
  stand_in += "h";
  stand_in += host_port.substr(host.size());
  stand_in += text.substr(start + authority.size());
  auto again = urls::parse_uri(stand_in);
  if (!again || again->encoded_host() != "h") return unexpected(std::string("invalid host"));
  urls::url u(*again);
  try {
    u.set_encoded_host_name(host);
  } catch (const std::exception&) {
    return unexpected(std::string("invalid host"));
  }
  return u;
}

enum class Fragment { drop, keep };

// Parses and normalizes an absolute address. The result has a lower-case scheme; for the special
// schemes also a non-empty lower-case host, a valid port and no port equal to the default.
// Connections never send a fragment, so it is dropped unless the caller shows the address as a page.
Expected<urls::url, std::string> parse_absolute(std::string_view text, Fragment fragment = Fragment::drop) {
  text = trim_controls(text);
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    if (text.find(':') == std::string_view::npos) return unexpected(std::string("relative URL without a base"));
    return unexpected("invalid URL: " + parsed.error().message());
  }
  auto repaired = repair_host(text, urls::url(*parsed));
  if (!repaired) return repaired;
  urls::url u = std::move(*repaired);
  u.set_scheme(to_lower(u.scheme()));
  if (fragment == Fragment::drop) u.remove_fragment();

  if (u.has_port()) {
    std::string_view port = u.port();
    if (port.empty()) {
      u.remove_port();
    } else {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return unexpected(std::string("invalid port number"));
    }
  }

  if (!is_special(u.scheme())) return u;

  if (!u.has_authority() || u.encoded_host().empty()) return unexpected(std::string("empty host"));
  switch (u.host_type()) {
    case urls::host_type::ipv6:
      u.set_host_ipv6(u.host_ipv6_address());  // canonical text, as the web compares by value
      break;
    case urls::host_type::ipvfuture:
      return unexpected(std::string("invalid IPv6 address"));
    case urls::host_type::name: {
      std::string host = u.host_address();
      bool ascii = std::all_of(host.begin(), host.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7f && c != '/' && c != '@' && c != '[' && c != ']' && c != ':';
      });
      if (host.empty() || !ascii) return unexpected(std::string("invalid host"));
      u.set_host_name(to_lower(host));  // a name, never re-read as an address
      break;
    }
    default:
      break;
  }
  if (u.has_port() && u.port_number() == default_port(u.scheme())) u.remove_port();
  return u;
}

std::uint16_t effective_port(const urls::url& u) {
  return u.has_port() ? u.port_number() : default_port(u.scheme());
}

}  // namespace

Expected<std::string, std::string> tunnel_address(std::string_view server) {
  auto parsed = parse_absolute(strip_trailing_slashes(server));
  if (!parsed) return unexpected(std::move(parsed).error());
  urls::url u = std::move(*parsed);
  std::string scheme(u.scheme());
  if (scheme == "https") {
    u.set_scheme_id(urls::scheme::wss);
  } else if (scheme == "http") {
    u.set_scheme_id(urls::scheme::ws);
  } else {
    return unexpected("服务器地址不对:" + scheme);
  }
  // http and ws (https and wss) share their default port, so a port kept by the parse is not the
  // new scheme's default either; the check stays for clarity of the rule.
  if (u.has_port() && u.port_number() == default_port(u.scheme())) u.remove_port();
  u.set_encoded_path(kTunnelPath);
  return std::string(u.buffer());
}

std::string join_api(std::string_view server, std::string_view path) {
  std::string out(strip_trailing_slashes(server));
  out += path;
  return out;
}

Expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed) return unexpected(std::move(parsed).error());
  const urls::url& u = *parsed;
  Endpoint ep;
  ep.scheme = std::string(u.scheme());
  if (!is_special(ep.scheme)) return unexpected("unsupported scheme: " + ep.scheme);
  ep.tls = ep.scheme == "https" || ep.scheme == "wss";
  ep.port = effective_port(u);
  if (ep.port == 0) return unexpected(std::string("invalid port number"));
  if (u.host_type() == urls::host_type::ipv6) {
    ep.host = u.host_ipv6_address().to_string();
  } else {
    ep.host = u.host_address();
  }
  ep.host_header = std::string(u.encoded_host());
  if (u.has_port()) ep.host_header += ":" + std::string(u.port());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

std::optional<Origin> origin_of(std::string_view url) {
  url = trim_controls(url);
  if (url.size() > 5 && iequals(url.substr(0, 5), "blob:")) {
    // A blob address carries the address of the document that made it.
    auto inner = origin_of(url.substr(5));
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner;
    return std::nullopt;
  }
  // Only the scheme and the authority make an origin, so only they are parsed: a path or query that
  // the web accepts and RFC 3986 does not ("|", "^", "{}" as pages write them) takes nothing away.
  if (auto written = written_authority(url)) url = url.substr(0, written->first + written->second.size());
  auto parsed = parse_absolute(url);
  if (!parsed) return std::nullopt;
  const urls::url& u = *parsed;
  if (!is_special(u.scheme())) return std::nullopt;
  Origin o;
  o.scheme = std::string(u.scheme());
  o.host = std::string(u.encoded_host());
  o.port = effective_port(u);
  return o;
}

bool same_origin(const Origin& a, const Origin& b) { return a == b; }

bool same_origin(std::string_view url_a, std::string_view url_b) {
  auto a = origin_of(url_a);
  auto b = origin_of(url_b);
  return a && b && *a == *b;
}

std::string serialize(const Origin& origin) {
  std::string out = origin.scheme + "://" + origin.host;
  if (origin.port != default_port(origin.scheme)) out += ":" + std::to_string(origin.port);
  return out;
}

std::string origin_text(std::string_view url) {
  auto origin = origin_of(url);
  return origin ? serialize(*origin) : std::string("null");
}

std::optional<std::string> url_scheme(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed) return std::nullopt;
  return std::string(parsed->scheme());
}

Expected<std::string, std::string> normalize_url(std::string_view url) {
  auto parsed = parse_absolute(url, Fragment::keep);
  if (!parsed) return unexpected(std::move(parsed).error());
  return std::string(parsed->buffer());
}

Expected<std::string, std::string> replace_path(std::string_view url, std::string_view path,
                                                std::optional<std::string_view> query) {
  auto parsed = parse_absolute(url, Fragment::keep);
  if (!parsed) return unexpected(std::move(parsed).error());
  urls::url u = std::move(*parsed);
  u.set_path(path);
  if (query) u.set_query(*query);
  return std::string(u.buffer());
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  if (auto v4 = urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto v6 = urls::parse_ipv6_address(host);
  if (!v6) return false;
  if (v6->is_loopback()) return true;
  // ::ffff:127.x.y.z reaches the IPv4 loopback network through a dual-stack socket.
  return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
}

bool plain_allowed(const Origin& origin) {
  if (origin.scheme == "https" || origin.scheme == "wss") return true;
  return is_loopback_host(origin.host);
}

Expected<void, std::string> check_transport(const Endpoint& ep) {
  if (!ep.tls && !is_loopback_host(ep.host))
    return unexpected("refused plain " + ep.scheme + " to " + ep.host +
                      ": an unencrypted connection is allowed only to this computer (loopback); use " +
                      (ep.scheme == "ws" ? "wss" : "https"));
  return {};
}

Expected<void, std::string> check_transport(std::string_view url) {
  auto ep = parse_endpoint(url);
  if (!ep) return unexpected(std::move(ep).error());
  return check_transport(*ep);
}

}  // namespace tolvane::net
