#include "log/location.hpp"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "log/logger.hpp"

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
};

cache& ipcache() {
  static cache c;
  return c;
}

std::atomic<std::size_t> dbOpens{0};

Clock::time_point now(const cache& c) { return c.now ? c.now() : Clock::now(); }

constexpr auto kMaxAge = std::chrono::hours(24);
constexpr std::size_t kMaxEntries = 1000;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Closes the database on every return path; a fatal exit skips it on purpose.
struct OpenDb {
  MMDB_s db{};
  ~OpenDb() { MMDB_close(&db); }
};

std::string openError(int status, int err) {
  if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "open " + ipDbLocation + ": " + text;
  }
  return MMDB_strerror(status);
}

// The "fr" entry of <member>.names; empty when the record has none.
std::string frenchName(MMDB_entry_s& entry, const char* member) {
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&entry, &data, member, "names", "fr", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || status == MMDB_INVALID_LOOKUP_PATH_ERROR)
    return {};
  if (status != MMDB_SUCCESS) Logger.Fatal(MMDB_strerror(status));
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

std::string GetCityAndCountryFromRequest(const platform::http::Request& req) {
  const std::string& addr = req.RemoteAddr;
  if (addr.empty() || startsWith(addr, "[::1]") || startsWith(addr, "127.0.0.1")) return "localhost";

  cache& c = ipcache();
  std::lock_guard lock(c.mux);
  if (now(c) > c.last + kMaxAge || c.content.size() > kMaxEntries) {
    c.last = now(c);
    c.content = {};
  }

  std::string key = addr.substr(0, addr.find(':'));
  if (auto it = c.content.find(key); it != c.content.end()) return it->second;

  OpenDb db;
  dbOpens++;
  if (int status = MMDB_open(ipDbLocation.c_str(), MMDB_MODE_MMAP, &db.db); status != MMDB_SUCCESS) {
    Logger.Fatal(openError(status, errno));
  }

  sockaddr_storage ss{};
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, key.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, key.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return "ip could not be parsed";
  }

  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db.db, reinterpret_cast<sockaddr*>(&ss), &mmdbError);
  if (mmdbError != MMDB_SUCCESS) Logger.Fatal(MMDB_strerror(mmdbError));
  if (!result.found_entry) return "ip not found";

  std::string country = frenchName(result.entry, "country");
  if (country.empty()) return "ip not found";
  std::string city = frenchName(result.entry, "city");

  std::string text = fmt::format("{}, {}", city, country);
  c.content[key] = text;
  return text + ".";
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
