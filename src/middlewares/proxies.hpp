#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace tessera::middlewares {

namespace http = platform::http;

// The reverse proxies whose forwarding headers are believed: single addresses
// and CIDR ranges, IPv4 and IPv6.
class TrustedProxies {
 public:
  // IPv4 addresses are kept in their IPv4-mapped IPv6 form, so one compare
  // serves both families and a mapped peer matches an IPv4 range.
  using Address = std::array<std::uint8_t, 16>;

  // Reads a comma-separated list such as "127.0.0.1, 10.0.0.0/8, ::1,
  // fd00::/8". Blanks around entries and empty entries are ignored; any other
  // entry that is not an address or a range is an error naming it.
  static std::expected<TrustedProxies, std::string> Parse(std::string_view list);

  [[nodiscard]] bool Empty() const { return ranges_.empty(); }
  [[nodiscard]] bool Contains(const Address& addr) const;

 private:
  struct Range {
    Address prefix{};
    int bits = 0;
  };
  std::vector<Range> ranges_;
};

// The client's address for r. When the TCP peer (r.RemoteAddr) is trusted it
// comes from the Forwarded header (RFC 7239) or, when there is none, from
// X-Forwarded-For: walking from the right, the first address that is not
// itself trusted, or the leftmost one when all are. A peer that is not trusted,
// a malformed header, or a hop that hides its address ("unknown", obfuscated
// names, an element without "for") leave the TCP peer. The result is
// "ip:port" when the header names a port, else the address alone; IPv6 in
// square brackets either way.
std::string ClientAddress(const http::Request& r, const TrustedProxies& trusted);

// Sets the request's remote address to ClientAddress before calling next, so
// everything downstream (request log, sign-in lines, location lookup) sees
// the client rather than the proxy.
http::Handler TrustProxies(http::Handler next, TrustedProxies trusted);

}  // namespace tessera::middlewares
