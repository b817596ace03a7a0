// Address building, origins and the plain-connection rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/url.hpp"

namespace tolvane::net {
namespace {

const std::string kBadAddress = "服务器地址不对:";

struct TunnelCase {
  std::string server;
  std::optional<std::string> address;  // expected address; none when an error is expected
  std::optional<std::string> error;    // expected error text; none when any error will do
};

TEST(TunnelAddress, BuildsFromConfiguredAddress) {
  const TunnelCase cases[] = {
      // Default port of the secure scheme, a path and two trailing slashes: no port, path replaced.
      {"https://example.com:443/some/path//", "wss://example.com/api/hand/tunnel", std::nullopt},
      // Plain scheme, other port, query kept.
      {"http://127.0.0.1:8080/?a=1&b=two", "ws://127.0.0.1:8080/api/hand/tunnel?a=1&b=two", std::nullopt},
      {"http://svc.test:8080?q=1", "ws://svc.test:8080/api/hand/tunnel?q=1", std::nullopt},
      // A port is dropped only when it is the new scheme's default.
      {"http://svc.test:80", "ws://svc.test/api/hand/tunnel", std::nullopt},
      {"http://svc.test:443", "ws://svc.test:443/api/hand/tunnel", std::nullopt},
      {"https://svc.test:80/", "wss://svc.test:80/api/hand/tunnel", std::nullopt},
      {"http://svc.test:/x", "ws://svc.test/api/hand/tunnel", std::nullopt},
      // Letter case, surrounding white space, IPv6 literals in canonical form.
      {"HTTPS://EXAMPLE.COM/", "wss://example.com/api/hand/tunnel", std::nullopt},
      {"  https://Example.com/base  ", "wss://example.com/api/hand/tunnel", std::nullopt},
      {"http://[::1]:9000/", "ws://[::1]:9000/api/hand/tunnel", std::nullopt},
      {"https://[0:0:0:0:0:0:0:1]:443", "wss://[::1]/api/hand/tunnel", std::nullopt},
      {"https://[2001:DB8::1]/", "wss://[2001:db8::1]/api/hand/tunnel", std::nullopt},
      // A name that starts like an IPv4 address stays the whole name.
      {"http://127.0.0.1.svc.test:8080/x", "ws://127.0.0.1.svc.test:8080/api/hand/tunnel", std::nullopt},
      {"https://user@1.2.3.4.svc.test/?q", "wss://user@1.2.3.4.svc.test/api/hand/tunnel?q", std::nullopt},
      // A fragment never reaches the service.
      {"https://example.com/#frag", "wss://example.com/api/hand/tunnel", std::nullopt},
      // Schemes other than http and https are refused with the scheme named.
      {"ftp://example.com/", std::nullopt, kBadAddress + "ftp"},
      {"FTP://example.com", std::nullopt, kBadAddress + "ftp"},
      {"mailto:someone@example.com", std::nullopt, kBadAddress + "mailto"},
      {"wss://example.com", std::nullopt, kBadAddress + "wss"},
      // Parse failures carry the parser's text.
      {"example.com", std::nullopt, "relative URL without a base"},
      {"", std::nullopt, "relative URL without a base"},
      {"https://", std::nullopt, "empty host"},
      {"http://svc.test:99999/", std::nullopt, "invalid port number"},
      {"http://exa mple.com/", std::nullopt, std::nullopt},
      {"http://[v1.x]/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = tunnel_address(c.server);
    if (c.address) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.address);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_FALSE(got.error().empty());
      if (c.error) {
        EXPECT_EQ(got.error(), *c.error);
      }
    }
  }
}

TEST(JoinApi, KeepsThePathOfTheConfiguredAddress) {
  EXPECT_EQ(join_api("https://svc.test", "/api/hand/link/start"), "https://svc.test/api/hand/link/start");
  EXPECT_EQ(join_api("https://svc.test/", "/api/hand/link/start"), "https://svc.test/api/hand/link/start");
  EXPECT_EQ(join_api("https://svc.test///", "/api/hand/link/poll"), "https://svc.test/api/hand/link/poll");
  EXPECT_EQ(join_api("https://svc.test/prefix//", "/api/hand/link/start"),
            "https://svc.test/prefix/api/hand/link/start");
}

TEST(ParseEndpoint, GivesWhatAConnectionNeeds) {
  auto ep = parse_endpoint("https://Svc.Test/prefix/api?x=1");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->scheme, "https");
  EXPECT_EQ(ep->host, "svc.test");
  EXPECT_EQ(ep->port, 443);
  EXPECT_EQ(ep->host_header, "svc.test");
  EXPECT_EQ(ep->target, "/prefix/api?x=1");
  EXPECT_TRUE(ep->tls);

  ep = parse_endpoint("ws://[::1]:8080");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, 8080);
  EXPECT_EQ(ep->host_header, "[::1]:8080");
  EXPECT_EQ(ep->target, "/");
  EXPECT_FALSE(ep->tls);

  ep = parse_endpoint("http://127.0.0.1.svc.test/x");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->host, "127.0.0.1.svc.test");
  EXPECT_EQ(ep->target, "/x");

  EXPECT_FALSE(parse_endpoint("ftp://svc.test/").has_value());
  EXPECT_FALSE(parse_endpoint("http://svc.test:0/").has_value());
}

TEST(Origin, NormalizesSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  const Case cases[] = {
      {"https://Example.COM", Origin{"https", "example.com", 443}},
      {" http://localhost:80/x?y#z \n", Origin{"http", "localhost", 80}},
      {"HTTP://LOCALHOST:8080", Origin{"http", "localhost", 8080}},
      {"ws://svc.test", Origin{"ws", "svc.test", 80}},
      {"wss://svc.test:444", Origin{"wss", "svc.test", 444}},
      {"http://[::1]:8080/", Origin{"http", "[::1]", 8080}},
      {"http://[0:0:0:0:0:0:0:1]/", Origin{"http", "[::1]", 80}},
      {"http://127.0.0.1/", Origin{"http", "127.0.0.1", 80}},
      {"blob:https://svc.test/0b8e1d3c", Origin{"https", "svc.test", 443}},
      {"data:text/plain,hello", std::nullopt},
      {"about:blank", std::nullopt},
      {"ftp://svc.test/", std::nullopt},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = origin_of(c.url);
    ASSERT_EQ(got.has_value(), c.origin.has_value());
    if (got) {
      EXPECT_EQ(got->scheme, c.origin->scheme);
      EXPECT_EQ(got->host, c.origin->host);
      EXPECT_EQ(got->port, c.origin->port);
    }
  }
}

TEST(Origin, SameOriginAndSerialization) {
  EXPECT_TRUE(same_origin("https://svc.test", "https://SVC.test:443/auth?x=1"));
  EXPECT_TRUE(same_origin("http://[::1]/", "http://[0::1]:80/x"));
  EXPECT_FALSE(same_origin("http://svc.test", "https://svc.test"));
  EXPECT_FALSE(same_origin("http://svc.test:8080", "http://svc.test"));
  EXPECT_FALSE(same_origin("https://svc.test", "https://other.test"));
  EXPECT_FALSE(same_origin("data:x", "data:x"));  // opaque origins are never the same
  EXPECT_FALSE(same_origin("not a url", "not a url"));

  EXPECT_EQ(serialize(Origin{"https", "svc.test", 443}), "https://svc.test");
  EXPECT_EQ(serialize(Origin{"http", "svc.test", 8080}), "http://svc.test:8080");
  EXPECT_EQ(serialize(*origin_of("http://svc.test:80/x")), "http://svc.test");
}

TEST(Origin, TextOfAnyAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://svc.test:80/x?y#z", "http://svc.test"},
      {"https://SVC.test:443", "https://svc.test"},
      {"https://svc.test:8443/app", "https://svc.test:8443"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"blob:https://svc.test/0b8e1d3c", "https://svc.test"},
      {"blob:null/0b8e1d3c", "null"},
      {"BLOB:http://svc.test:8080/0b8e1d3c", "http://svc.test:8080"},
      // Characters the web leaves in a path or query and RFC 3986 does not: the origin stays.
      {"https://svc.test/a|b?c^d{e}#`f", "https://svc.test"},
      {"data:text/html,hi", "null"},
      {"about:blank", "null"},
      {"file:///etc/passwd", "null"},
      {"javascript:alert(1)", "null"},
      {"", "null"},
      {"not a url", "null"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(origin_text(url), text) << url;
}

TEST(Origin, SameOriginByTuple) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://svc.test:80/app", "http://svc.test/auth", true},
      {"https://svc.test:443", "https://svc.test/x", true},
      {"https://svc.test:8443", "https://svc.test", false},
      {"http://svc.test", "https://svc.test", false},
      {"http://[::1]:8080/", "http://[0:0::1]:8080/auth", true},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/auth", true},
      // A domain is never equal to an address, even one it resolves to.
      {"http://localhost:9/", "http://127.0.0.1:9/", false},
      // The web reads "127.1" as 127.0.0.1; Boost.URL takes it for a name, so it stays a name here
      // and is not the same as the address (the safe side: the browser opens it).
      {"http://127.1:9/", "http://127.0.0.1:9/", false},
      {"http://127.1:9/", "http://127.1:9/x", true},
      {"blob:https://svc.test/0b8e1d3c", "https://svc.test/app", true},
      {"data:text/html,x", "data:text/html,x", false},
      {"about:blank", "about:blank", false},
      {"file:///a", "file:///a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(WindowAddress, PathReplacedQueryAndFragmentKept) {
  struct Case {
    const char* url;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> want;  // none: an error
  };
  const Case cases[] = {
      {"https://svc.test", "/app", std::nullopt, "https://svc.test/app"},
      {"https://svc.test/base/", "/app", std::nullopt, "https://svc.test/app"},
      {"https://svc.test///", "/app", std::nullopt, "https://svc.test/app"},
      {"https://svc.test/base?x=1#top", "/app", std::nullopt, "https://svc.test/app?x=1#top"},
      {"https://svc.test/base?x=1#top", "/app", "open=c:123", "https://svc.test/app?open=c:123#top"},
      {"http://svc.test:80/", "/app", "open=c:123", "http://svc.test/app?open=c:123"},
      {"HTTP://SVC.test:8080", "/app", std::nullopt, "http://svc.test:8080/app"},
      {" http://127.0.0.1:9/x \n", "/app", std::nullopt, "http://127.0.0.1:9/app"},
      {"http://[0:0::1]:9", "/app", std::nullopt, "http://[::1]:9/app"},
      {"not a url", "/app", std::nullopt, std::nullopt},
      {"", "/app", std::nullopt, std::nullopt},
      {"https://", "/app", std::nullopt, std::nullopt},
      {"http://svc.test:99999/", "/app", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = c.query ? replace_path(c.url, c.path, std::string_view(*c.query)) : replace_path(c.url, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  const auto normalized = normalize_url("HTTPS://Svc.Test:443/auth?x=1#f");
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(*normalized, "https://svc.test/auth?x=1#f");
  EXPECT_FALSE(normalize_url("").has_value());
  EXPECT_EQ(url_scheme("MailTo:a@b.test").value_or(""), "mailto");
  EXPECT_EQ(url_scheme(" tel:+123").value_or(""), "tel");
  EXPECT_FALSE(url_scheme("no scheme").has_value());
  EXPECT_FALSE(url_scheme("").has_value());
}

TEST(Loopback, DecidedOnTheHostText) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.255.10.2", true},   {"localhost", true},
      {"LocalHost", true},     {"::1", true},            {"[::1]", true},
      {"[0:0::1]", true},      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},    {"126.255.255.255", false}, {"0.0.0.0", false},
      {"::", false},           {"::2", false},           {"[::ffff:10.0.0.1]", false},
      {"localhost.svc.test", false}, {"localhost.", false}, {"svc.test", false},
      {"127.1", false},  // a short form is not recognized: refused rather than guessed
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(Transport, PlainOnlyToLoopback) {
  EXPECT_TRUE(plain_allowed(Origin{"http", "127.0.0.1", 80}));
  EXPECT_TRUE(plain_allowed(Origin{"ws", "[::1]", 80}));
  EXPECT_TRUE(plain_allowed(Origin{"https", "svc.test", 443}));
  EXPECT_TRUE(plain_allowed(Origin{"wss", "svc.test", 443}));
  EXPECT_FALSE(plain_allowed(Origin{"http", "svc.test", 80}));
  EXPECT_FALSE(plain_allowed(Origin{"ws", "10.1.2.3", 80}));

  EXPECT_TRUE(check_transport("http://127.0.0.1:8080/api").has_value());
  EXPECT_TRUE(check_transport("ws://localhost:9/api/hand/tunnel").has_value());
  EXPECT_TRUE(check_transport("wss://svc.test/api/hand/tunnel").has_value());
  EXPECT_TRUE(check_transport("https://svc.test").has_value());

  for (const char* url : {"http://svc.test/", "ws://svc.test:8080/api/hand/tunnel", "http://10.1.2.3/",
                          "http://127.0.0.1.svc.test/"}) {
    auto refused = check_transport(url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_NE(refused.error().find("loopback"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(check_transport("not a url").has_value());
}

}  // namespace
}  // namespace tolvane::net
