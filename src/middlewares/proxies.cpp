#include "middlewares/proxies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/text/ascii.hpp"

namespace tessera::middlewares {

namespace text = platform::text;

namespace {

using Address = TrustedProxies::Address;


bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


struct Parsed {
  Address addr{};
  bool v4 = false;
};

// A literal address: dotted IPv4 or IPv6 text; nothing around it. IPv4-mapped
// IPv6 counts as IPv4.
std::optional<Parsed> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  Parsed p;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    p.addr[10] = p.addr[11] = 0xff;
    std::memcpy(p.addr.data() + 12, &v4, 4);
    p.v4 = true;
    return p;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(p.addr.data(), &v6, 16);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  p.v4 = std::memcmp(p.addr.data(), kMapped, 12) == 0;
  return p;
}

std::string formatAddress(const Parsed& p) {
  char text[INET6_ADDRSTRLEN] = {};
  if (p.v4) {
    inet_ntop(AF_INET, p.addr.data() + 12, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, p.addr.data(), text, sizeof text);
  std::string out = "[";
  out += text;
  out += ']';
  return out;
}

// A decimal port of at most five digits, 0 to 65535.
bool validPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), isDigit)) return false;
  return std::stoi(std::string(s)) <= 65535;
}

// One hop of a forwarding chain: its address (with the port when one was
// given), or none when the hop hid it.
struct Hop {
  std::optional<Parsed> addr;
  std::string port;
};

// The TCP peer as the server formats it: "a.b.c.d:port" or "[v6]:port".
std::optional<Parsed> parsePeer(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseAddress(remote.substr(1, close - 1));
  }
  return parseAddress(remote.substr(0, remote.rfind(':')));
}

// obfnode / obfport of RFC 7239: "_" and at least one of ALPHA DIGIT . _ -.
bool isObfuscated(std::string_view s) {
  return s.size() >= 2 && s.front() == '_' && std::all_of(s.begin() + 1, s.end(), [](char c) {
           return isDigit(c) || isAlpha(c) || c == '.' || c == '_' || c == '-';
         });
}

// The node of a "for" parameter (RFC 7239 section 6): "unknown", an
// obfuscated name, an IPv4 address or a bracketed IPv6 address, each but
// "unknown" optionally followed by ":" and a port or an obfuscated port.
std::optional<Hop> parseNode(std::string_view node) {
  if (text::EqualFold(node, "unknown")) return Hop{};
  std::string_view name = node;
  std::string_view port;
  if (!node.empty() && node.front() == '[') {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = node.substr(1, close - 1);
    std::string_view rest = node.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    auto addr = parseAddress(name);
    if (!addr || addr->v4) return std::nullopt;  // brackets are for IPv6 only
    Hop hop{addr, {}};
    if (!port.empty() && !isObfuscated(port)) {
      if (!validPort(port)) return std::nullopt;
      hop.port = port;
    }
    return hop;
  }
  if (const auto colon = node.find(':'); colon != std::string_view::npos) {
    name = node.substr(0, colon);
    port = node.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (isObfuscated(name)) {
    if (!port.empty() && !isObfuscated(port) && !validPort(port)) return std::nullopt;
    return Hop{};
  }
  auto addr = parseAddress(name);
  if (!addr || !addr->v4) return std::nullopt;  // IPv6 must be bracketed
  Hop hop{addr, {}};
  if (!port.empty() && !isObfuscated(port)) {
    if (!validPort(port)) return std::nullopt;
    hop.port = port;
  }
  return hop;
}

// Splits the Forwarded field value into its elements and returns the node of
// each one's "for" parameter, left to right; nullopt when the value breaks
// the grammar:
//   Forwarded = 1#forwarded-element
//   forwarded-element = [ forwarded-pair ] *( ";" [ forwarded-pair ] )
//   forwarded-pair = token "=" ( token / quoted-string )
// Parameter names ignore case and may appear once per element; blanks are
// allowed around "," and ";".
std::optional<std::vector<Hop>> parseForwarded(std::string_view v) {
  std::vector<Hop> hops;
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  while (true) {
    // Empty list elements are allowed and skipped.
    skipBlanks();
    while (i < v.size() && v[i] == ',') {
      ++i;
      skipBlanks();
    }
    if (i >= v.size()) break;

    std::vector<std::string> names;
    std::optional<std::string> forValue;
    while (true) {
      skipBlanks();
      if (i < v.size() && v[i] != ';' && v[i] != ',') {
        const std::size_t start = i;
        while (i < v.size() && text::IsTokenChar(v[i])) ++i;
        std::string name(v.substr(start, i - start));
        if (name.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
        ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
          ++i;
          bool closed = false;
          while (i < v.size()) {
            char c = v[i++];
            if (c == '"') {
              closed = true;
              break;
            }
            if (c == '\\') {
              if (i >= v.size()) return std::nullopt;
              c = v[i++];
            }
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
            if (c == 0x7f) return std::nullopt;
            value += c;
          }
          if (!closed) return std::nullopt;
        } else {
          const std::size_t vstart = i;
          while (i < v.size() && text::IsTokenChar(v[i])) ++i;
          value = v.substr(vstart, i - vstart);
          if (value.empty()) return std::nullopt;
        }
        for (auto& c : name) c = static_cast<char>(c | (isAlpha(c) ? 0x20 : 0));
        if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
        names.push_back(name);
        if (name == "for") forValue = std::move(value);
        skipBlanks();
      }
      if (i >= v.size() || v[i] == ',') break;
      if (v[i] != ';') return std::nullopt;
      ++i;
    }
    if (!forValue) {
      hops.push_back(Hop{});
      continue;
    }
    auto hop = parseNode(*forValue);
    if (!hop) return std::nullopt;
    hops.push_back(std::move(*hop));
  }
  if (hops.empty()) return std::nullopt;
  return hops;
}

// One entry of X-Forwarded-For. Proxies write a bare address; some add a port
// ("1.2.3.4:80", "[2001:db8::1]:80") or bracket IPv6 without one.
std::optional<Hop> parseForwardedForEntry(std::string_view e) {
  if (text::EqualFold(e, "unknown")) return Hop{};
  if (auto bare = parseAddress(e)) return Hop{bare, {}};
  std::string_view name = e;
  std::string_view port;
  if (!e.empty() && e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !validPort(rest.substr(1))) return std::nullopt;
      port = rest.substr(1);
    }
    auto addr = parseAddress(name);
    if (!addr || addr->v4) return std::nullopt;
    return Hop{addr, std::string(port)};
  }
  const auto colon = e.find(':');
  if (colon == std::string_view::npos || !validPort(e.substr(colon + 1))) return std::nullopt;
  auto addr = parseAddress(e.substr(0, colon));
  if (!addr || !addr->v4) return std::nullopt;
  return Hop{addr, std::string(e.substr(colon + 1))};
}

std::string joinValues(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// Picks the client from hops listed left to right. nullopt: use the peer.
std::optional<std::string> pick(const std::vector<Hop>& hops, const TrustedProxies& trusted) {
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // A hop that hid its address ends what can be known.
    if (!it->addr) return std::nullopt;
    if (!trusted.Contains(it->addr->addr) || std::next(it) == hops.rend()) {
      std::string text = formatAddress(*it->addr);
      if (!it->port.empty()) text += ":" + it->port;
      return text;
    }
  }
  return std::nullopt;
}

// The hops of X-Forwarded-For. An entry that does not parse counts as a hop
// that hid its address: it stops the walk only when the walk reaches it, so
// junk a client puts in front of the proxies' own entries cannot hide the
// client's address.
std::vector<Hop> parseXForwardedFor(std::string_view rest) {
  std::vector<Hop> hops;
  while (true) {
    const auto comma = rest.find(',');
    if (const std::string_view entry = text::TrimOWS(rest.substr(0, comma)); !entry.empty()) {
      hops.push_back(parseForwardedForEntry(entry).value_or(Hop{}));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return hops;
}

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies t;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = text::TrimOWS(list.substr(0, comma));
    if (!entry.empty()) {
      const auto slash = entry.find('/');
      auto addr = parseAddress(entry.substr(0, slash));
      if (!addr) return std::unexpected("invalid trusted proxy \"" + std::string(entry) + "\"");
      // The family as written decides the prefix length: ::ffff:10.0.0.0/104 is an IPv6 range.
      const bool writtenV6 = entry.substr(0, slash).find(':') != std::string_view::npos;
      int bits = writtenV6 ? 128 : 32;
      if (slash != std::string_view::npos) {
        const std::string_view len = entry.substr(slash + 1);
        if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), isDigit) ||
            std::stoi(std::string(len)) > bits) {
          return std::unexpected("invalid trusted proxy \"" + std::string(entry) + "\"");
        }
        bits = std::stoi(std::string(len));
      }
      if (!writtenV6) bits += 96;
      Range r{addr->addr, bits};
      // Host bits are cleared so that 10.1.2.3/8 means 10.0.0.0/8.
      for (int b = bits; b < 128; ++b) r.prefix[b / 8] &= static_cast<std::uint8_t>(~(0x80 >> (b % 8)));
      t.ranges_.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return t;
}

bool TrustedProxies::Contains(const Address& addr) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    const int whole = r.bits / 8;
    if (std::memcmp(addr.data(), r.prefix.data(), whole) != 0) return false;
    if (r.bits % 8 == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff00 >> (r.bits % 8));
    return (addr[whole] & mask) == r.prefix[whole];
  });
}

std::string ClientAddress(const http::Request& r, const TrustedProxies& trusted) {
  const auto peer = parsePeer(r.RemoteAddr);
  if (!peer || !trusted.Contains(peer->addr)) return r.RemoteAddr;

  if (const auto forwarded = r.Header.Values("Forwarded"); !forwarded.empty()) {
    const auto hops = parseForwarded(joinValues(forwarded));
    if (!hops) return r.RemoteAddr;
    return pick(*hops, trusted).value_or(r.RemoteAddr);
  }
  if (const auto xff = r.Header.Values("X-Forwarded-For"); !xff.empty()) {
    return pick(parseXForwardedFor(joinValues(xff)), trusted).value_or(r.RemoteAddr);
  }
  return r.RemoteAddr;
}

http::Handler TrustProxies(http::Handler next, TrustedProxies trusted) {
  return [next = std::move(next), trusted = std::move(trusted)](http::ResponseWriter& w, http::Request& r) {
    r.RemoteAddr = ClientAddress(r, trusted);
    next(w, r);
  };
}

}  // namespace tessera::middlewares
