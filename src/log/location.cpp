#include "log/location.hpp"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <unordered_map>

#include "log/logger.hpp"
#include "platform/http/lane.hpp"

namespace tessera::log {

std::string ipDbLocation = "./configs/ipgeodatabase/GeoLite2-City.mmdb";

namespace {

using Clock = std::chrono::system_clock;

struct cache {
  cache() : last(Clock::now()) {}
  std::mutex mux;
  Clock::time_point last;
  std::unordered_map<std::string, std::string> content;
  LocationClock now;
  // When the last line about an unusable database was written.
  std::optional<Clock::time_point> lastErrorLine;
};

cache& ipcache() {
  static cache c;
  return c;
}

std::atomic<std::size_t> dbOpens{0};

Clock::time_point now(const cache& c) { return c.now ? c.now() : Clock::now(); }

constexpr auto kMaxAge = std::chrono::hours(24);
constexpr std::size_t kMaxEntries = 1000;
// A broken database must not flood the log: one line per minute at most.
constexpr auto kErrorLineEvery = std::chrono::minutes(1);

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Closes the database on every return path.
struct OpenDb {
  MMDB_s db{};
  bool open = false;
  ~OpenDb() {
    if (open) MMDB_close(&db);
  }
};

std::string openError(int status, int err) {
  if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "open " + ipDbLocation + ": " + text;
  }
  return ipDbLocation + ": " + MMDB_strerror(status);
}

// Opens the database at ipDbLocation; the error text names the file.
std::expected<void, std::string> openDb(OpenDb& db) {
  dbOpens++;
  errno = 0;
  if (int status = MMDB_open(ipDbLocation.c_str(), MMDB_MODE_MMAP, &db.db); status != MMDB_SUCCESS) {
    return std::unexpected(openError(status, errno));
  }
  db.open = true;
  return {};
}

// Called with the cache lock held.
void reportUnusable(cache& c, const std::string& error) {
  const auto t = now(c);
  if (c.lastErrorLine && t < *c.lastErrorLine + kErrorLineEvery) return;
  c.lastErrorLine = t;
  Logger.Printf("City database unusable, clients are logged as \"{}\": {}", LocationUnknown, error);
}

// "[2001:db8::1]:443" and "2001:db8::1" give the IPv6 address, "192.0.2.1:80"
// the IPv4 one; anything else is kept whole and fails to parse later.
std::string addressKey(const std::string& addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  const auto colon = addr.find(':');
  if (colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos)
    return addr.substr(0, colon);
  return addr;
}

// The key as a socket address; an IPv4-mapped IPv6 address becomes IPv4, as
// the database files IPv4 networks under their own notation.
bool parseKey(const std::string& key, sockaddr_storage& ss) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, key.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, key.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, &a6.s6_addr[12], 4);
    return true;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = a6;
  return true;
}

// The "fr" entry of <member>.names; empty when the record has none.
std::expected<std::string, std::string> frenchName(MMDB_entry_s& entry, const char* member) {
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&entry, &data, member, "names", "fr", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || status == MMDB_INVALID_LOOKUP_PATH_ERROR)
    return std::string();
  if (status != MMDB_SUCCESS) return std::unexpected(ipDbLocation + ": " + MMDB_strerror(status));
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
  return std::string(data.utf8_string, data.data_size);
}

// The database part of a lookup, serialised by the cache lock. The database is
// opened anew each time, so a file put in place or repaired later is used
// from the next miss on without a restart.
std::string lookup(cache& c, const std::string& key) {
  std::lock_guard lock(c.mux);
  // Another lookup may have answered the same address meanwhile.
  if (auto it = c.content.find(key); it != c.content.end()) return it->second;

  OpenDb db;
  if (auto opened = openDb(db); !opened) {
    reportUnusable(c, opened.error());
    return LocationUnknown;
  }

  sockaddr_storage ss{};
  if (!parseKey(key, ss)) return "ip could not be parsed";

  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db.db, reinterpret_cast<sockaddr*>(&ss), &mmdbError);
  // An IPv4-only database simply knows no IPv6 client.
  if (mmdbError == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR) return "ip not found";
  if (mmdbError != MMDB_SUCCESS) {
    reportUnusable(c, ipDbLocation + ": " + MMDB_strerror(mmdbError));
    return LocationUnknown;
  }
  if (!result.found_entry) return "ip not found";

  auto country = frenchName(result.entry, "country");
  auto city = country ? frenchName(result.entry, "city") : country;
  if (!city) {
    reportUnusable(c, city.error());
    return LocationUnknown;
  }
  if (country->empty()) return "ip not found";

  std::string text = fmt::format("{}, {}", *city, *country);
  c.content[key] = text;
  return text + ".";
}

}  // namespace

std::string GetCityAndCountryFromRequest(const platform::http::Request& req) {
  const std::string& addr = req.RemoteAddr;
  if (addr.empty() || startsWith(addr, "[::1]") || startsWith(addr, "127.0.0.1")) return "localhost";

  const std::string key = addressKey(addr);
  cache& c = ipcache();
  {
    // Cache hits are answered here, without a trip to the worker lane.
    std::lock_guard lock(c.mux);
    if (now(c) > c.last + kMaxAge || c.content.size() > kMaxEntries) {
      c.last = now(c);
      c.content = {};
    }
    if (auto it = c.content.find(key); it != c.content.end()) return it->second;
  }

  std::string text;
  // A full lane costs the log line its location, never the sign-in.
  if (!platform::http::RunBlocking([&] { text = lookup(c, key); })) return LocationUnknown;
  return text;
}

void CheckCityDatabase() {
  struct stat st {};
  // A missing database is normal until a remote client signs in.
  if (::stat(ipDbLocation.c_str(), &st) != 0 && errno == ENOENT) return;
  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  OpenDb db;
  if (auto opened = openDb(db); !opened) reportUnusable(c, opened.error());
}

void SetLocationClock(LocationClock clock) {
  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  c.now = std::move(clock);
}

void ResetLocationCache() {
  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  c.last = now(c);
  c.content = {};
  c.lastErrorLine.reset();
}

std::size_t LocationCacheSize() {
  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  return c.content.size();
}

std::optional<std::string> LocationCacheGet(const std::string& key) {
  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  auto it = c.content.find(key);
  if (it == c.content.end()) return std::nullopt;
  return it->second;
}

std::size_t LocationDbOpens() { return dbOpens.load(); }

}  // namespace tessera::log
