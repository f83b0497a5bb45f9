/*
 * Checks how a list of trusted proxies is parsed, how peers are matched against it, and how the
 * client address is then worked out from forwarding headers. Those headers count only when the
 * direct peer is trusted; otherwise the peer address is returned unchanged. The matching tests use
 * that rule to observe trust from outside, through the address that comes back. The last test runs
 * the handler wrapper and looks at the remote address its inner handler receives.
 */
#include "middlewares/proxies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::middlewares {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Parses a list that the test expects to be valid. It uses EXPECT because the ASSERT macros need a
// function returning void; after a failure it hands back a default-constructed object so the
// caller can carry on.
TrustedProxies trust(const std::string& list) {
  auto t = TrustedProxies::Parse(list);
  EXPECT_TRUE(t.has_value()) << list << ": " << (t ? "" : t.error());
  return t ? *t : TrustedProxies{};
}

http::Request request(const std::string& peer, const Fields& headers) {
  http::Request r = http::NewRequest("GET", "/x");
  r.RemoteAddr = peer;
  // Add keeps repeated names as separate header lines, which the cases with one header spread over
  // several lines depend on. Set would leave just the last one.
  for (const auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

TEST(TrustedProxies, ParseRejectsWhatIsNoAddressOrRange) {
  struct Case {
    std::string list;
    std::string wantError;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" , ,", ""},
      {"127.0.0.1", ""},
      {"10.0.0.0/8, 192.168.1.1/32 ,::1, fd00::/8, ::/0, 0.0.0.0/0", ""},
      {"10.1.2.3/8", ""},
      {"localhost", "invalid trusted proxy \"localhost\""},
      {"10.0.0.0/33", "invalid trusted proxy \"10.0.0.0/33\""},
      {"fd00::/129", "invalid trusted proxy \"fd00::/129\""},
      {"10.0.0.0/", "invalid trusted proxy \"10.0.0.0/\""},
      {"10.0.0.0/-1", "invalid trusted proxy \"10.0.0.0/-1\""},
      {"10.0.0.0/8/8", "invalid trusted proxy \"10.0.0.0/8/8\""},
      {"[::1]", "invalid trusted proxy \"[::1]\""},
      {"1.2.3.4:80", "invalid trusted proxy \"1.2.3.4:80\""},
      {"1.2.3", "invalid trusted proxy \"1.2.3\""},
      {"127.0.0.1,10.0.0.0 8", "invalid trusted proxy \"10.0.0.0 8\""},
  };
  for (const auto& c : cases) {
    auto t = TrustedProxies::Parse(c.list);
    if (c.wantError.empty()) {
      EXPECT_TRUE(t.has_value()) << c.list << ": " << (t ? "" : t.error());
    } else {
      // ASSERT ends the test here, since the next line reads the error, which exists only when
      // parsing failed.
      ASSERT_FALSE(t.has_value()) << c.list;
      EXPECT_EQ(t.error(), c.wantError) << c.list;
    }
  }
}

TEST(TrustedProxies, RangesMatchByPrefix) {
  struct Case {
    std::string list;
    std::string peer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:5000", true},
      {"127.0.0.1", "127.0.0.2:5000", false},
      {"10.0.0.0/8", "10.255.3.4:1", true},
      {"10.0.0.0/8", "11.0.0.1:1", false},
      {"10.1.2.3/8", "10.9.9.9:1", true},  // host bits of the entry do not matter
      {"192.168.4.0/22", "192.168.7.255:1", true},
      {"192.168.4.0/22", "192.168.8.0:1", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},  // an IPv4 range holds no IPv6 peer
      {"::1", "[::1]:443", true},
      {"::1", "127.0.0.1:443", false},
      {"fd00::/8", "[fdab::1]:1", true},
      {"fd00::/8", "[fe80::1]:1", false},
      {"2001:db8::/33", "[2001:db8:7fff::1]:1", true},
      {"2001:db8::/33", "[2001:db8:8000::1]:1", false},
      {"::ffff:10.0.0.0/104", "10.2.3.4:1", true},  // the mapped form of 10.0.0.0/8
      {"", "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    // Whether the peer is trusted shows in whether its X-Forwarded-For is read.
    auto r = request(c.peer, {{"X-Forwarded-For", "198.51.100.7"}});
    const std::string got = ClientAddress(r, trust(c.list));
    // A trusted peer yields the header's address, which has no port; an untrusted one yields the
    // peer text with its port, so the two outcomes cannot be confused.
    EXPECT_EQ(got, c.want ? "198.51.100.7" : c.peer) << c.list << " / " << c.peer;
  }
}

TEST(ClientAddress, ForwardedAndXForwardedFor) {
  struct Case {
    std::string name;
    std::string peer;
    // Several lines of one header act as a single list in the order given. When Forwarded is
    // present it is used instead of X-Forwarded-For, and a broken Forwarded leads back to the
    // peer, not to the other header.
    Fields headers;
    std::string want;
  };
  const std::string proxy = "10.0.0.5:40000";
  // The server sits behind 10.0.0.0/8 and the loopback proxy.
  const std::vector<Case> cases = {
      {"no header", proxy, {}, proxy},
      {"untrusted peer: X-Forwarded-For ignored",
       "198.51.100.1:7",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.1:7"},
      {"untrusted peer: Forwarded ignored",
       "198.51.100.1:7",
       {{"Forwarded", "for=203.0.113.7"}},
       "198.51.100.1:7"},
      {"X-Forwarded-For one address", proxy, {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"X-Forwarded-For rightmost untrusted",
       proxy,
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.7, 10.1.1.1"}},
       "203.0.113.7"},
      {"X-Forwarded-For client-supplied junk left of the client",
       proxy,
       {{"X-Forwarded-For", "not-an-ip, 203.0.113.7"}},
       "203.0.113.7"},
      {"X-Forwarded-For all trusted: leftmost",
       proxy,
       {{"X-Forwarded-For", "10.2.2.2, 127.0.0.1"}},
       "10.2.2.2"},
      {"X-Forwarded-For over several lines",
       proxy,
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "10.3.3.3"}},
       "203.0.113.7"},
      {"X-Forwarded-For IPv6 bare", proxy, {{"X-Forwarded-For", "2001:DB8::7"}}, "[2001:db8::7]"},
      {"X-Forwarded-For IPv6 bracketed with port",
       proxy,
       {{"X-Forwarded-For", "[2001:db8::7]:8080"}},
       "[2001:db8::7]:8080"},
      {"X-Forwarded-For IPv4 with port",
       proxy,
       {{"X-Forwarded-For", "203.0.113.7:5555"}},
       "203.0.113.7:5555"},
      {"X-Forwarded-For IPv4-mapped", proxy, {{"X-Forwarded-For", "::ffff:203.0.113.7"}}, "203.0.113.7"},
      {"X-Forwarded-For empty entries", proxy, {{"X-Forwarded-For", " , 203.0.113.7 ,, "}}, "203.0.113.7"},
      {"X-Forwarded-For malformed where the walk reaches",
       proxy,
       {{"X-Forwarded-For", "203.0.113.7, bogus"}},
       proxy},
      {"X-Forwarded-For bad port", proxy, {{"X-Forwarded-For", "203.0.113.7:99999"}}, proxy},
      {"X-Forwarded-For unknown", proxy, {{"X-Forwarded-For", "203.0.113.7, unknown"}}, proxy},
      {"X-Forwarded-For empty", proxy, {{"X-Forwarded-For", ""}}, proxy},
      {"X-Forwarded-For hostname", proxy, {{"X-Forwarded-For", "example.com"}}, proxy},

      {"Forwarded simple", proxy, {{"Forwarded", "for=203.0.113.7"}}, "203.0.113.7"},
      {"Forwarded wins over X-Forwarded-For",
       proxy,
       {{"X-Forwarded-For", "198.51.100.2"}, {"Forwarded", "for=203.0.113.7;proto=https"}},
       "203.0.113.7"},
      {"Forwarded rightmost untrusted",
       proxy,
       {{"Forwarded", "for=198.51.100.99, for=203.0.113.7;by=10.0.0.5, for=10.7.7.7"}},
       "203.0.113.7"},
      {"Forwarded over several lines",
       proxy,
       {{"Forwarded", "for=203.0.113.7"}, {"Forwarded", "for=10.7.7.7"}},
       "203.0.113.7"},
      {"Forwarded quoted IPv6 with port",
       proxy,
       {{"Forwarded", R"(For="[2001:db8:cafe::17]:4711")"}},
       "[2001:db8:cafe::17]:4711"},
      {"Forwarded quoted IPv4 with port",
       proxy,
       {{"Forwarded", R"(for="203.0.113.7:47011")"}},
       "203.0.113.7:47011"},
      {"Forwarded obfuscated port dropped",
       proxy,
       {{"Forwarded", R"(for="203.0.113.7:_p1")"}},
       "203.0.113.7"},
      {"Forwarded escaped quoted string", proxy, {{"Forwarded", R"(for="\2\0\3.0.113.7")"}}, "203.0.113.7"},
      {"Forwarded parameters in any case and order",
       proxy,
       {{"Forwarded", "proto=https ; HOST=example.com;FOR=203.0.113.7"}},
       "203.0.113.7"},
      {"Forwarded all trusted: leftmost", proxy, {{"Forwarded", "for=10.1.1.1, for=127.0.0.1"}}, "10.1.1.1"},
      {"Forwarded empty elements", proxy, {{"Forwarded", ", for=203.0.113.7 ,,"}}, "203.0.113.7"},
      {"Forwarded unknown hop", proxy, {{"Forwarded", "for=203.0.113.7, for=unknown"}}, proxy},
      {"Forwarded obfuscated hop", proxy, {{"Forwarded", "for=203.0.113.7, for=_hidden"}}, proxy},
      {"Forwarded element without for", proxy, {{"Forwarded", "for=203.0.113.7, proto=https"}}, proxy},
      {"Forwarded unquoted IPv6", proxy, {{"Forwarded", "for=[2001:db8::1]"}}, proxy},
      {"Forwarded unquoted port", proxy, {{"Forwarded", "for=203.0.113.7:80"}}, proxy},
      {"Forwarded unbracketed IPv6", proxy, {{"Forwarded", R"(for="2001:db8::1")"}}, proxy},
      {"Forwarded bracketed IPv4", proxy, {{"Forwarded", R"(for="[203.0.113.7]")"}}, proxy},
      {"Forwarded unterminated quote", proxy, {{"Forwarded", R"(for="203.0.113.7)"}}, proxy},
      {"Forwarded repeated parameter", proxy, {{"Forwarded", "for=203.0.113.7;for=198.51.100.1"}}, proxy},
      {"Forwarded missing value", proxy, {{"Forwarded", "for="}}, proxy},
      {"Forwarded no equals", proxy, {{"Forwarded", "for"}}, proxy},
      {"Forwarded garbage after value", proxy, {{"Forwarded", "for=203.0.113.7 x"}}, proxy},
      {"Forwarded broken, X-Forwarded-For not used",
       proxy,
       {{"Forwarded", "for=???"}, {"X-Forwarded-For", "203.0.113.7"}},
       proxy},
      {"Forwarded control character", proxy, {{"Forwarded", "for=\"203.0.113.7\x01\""}}, proxy},
      {"Forwarded empty", proxy, {{"Forwarded", ""}}, proxy},
      {"IPv6 proxy peer", "[::1]:9000", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"unparsable peer kept", "", {{"X-Forwarded-For", "203.0.113.7"}}, ""},
  };
  // Parsed once and shared by the cases. The ::1 entry is there for the case whose peer is
  // "[::1]:9000".
  const TrustedProxies trusted = trust("10.0.0.0/8, 127.0.0.1, ::1");
  for (const auto& c : cases) {
    auto r = request(c.peer, c.headers);
    EXPECT_EQ(ClientAddress(r, trusted), c.want) << c.name;
  }
}

// The wrapper replaces RemoteAddr before calling next, so inner handlers need no knowledge of
// proxies. The peer's port 1234 disappears because the header gave an address without one.
TEST(TrustProxies, DownstreamSeesTheClient) {
  const TrustedProxies trusted = trust("127.0.0.1");
  std::string seen;
  int calls = 0;
  http::Handler h = TrustProxies(
      [&](http::ResponseWriter& w, http::Request& r) {
        ++calls;
        seen = r.RemoteAddr;
        w.Write("ok");
      },
      trusted);
  auto r = request("127.0.0.1:1234", {{"X-Forwarded-For", "203.0.113.7"}});
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "203.0.113.7");
  // Status and body must come through as the inner handler wrote them; only the request is
  // altered.
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "ok");
}

}  // namespace
}  // namespace tessera::middlewares
