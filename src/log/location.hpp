#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/request.hpp"

namespace tessera::log {

// Path of the MaxMind city database, opened around every cache miss.
extern std::string ipDbLocation;

// The French "city, country" of the request's client, from a process-wide
// cache (emptied when older than 24 hours or larger than 1000 entries) or the
// city database. A database answer carries a final "." on its first lookup
// only. Loopback and empty addresses give "localhost"; "ip could not be parsed"
// and "ip not found" are never cached. The address is looked up without its
// port, IPv6 ("[2001:db8::1]:443") as well as IPv4. A database that cannot be
// opened or read gives LocationUnknown and a log line (at most one a minute);
// the next lookup tries the file again.
std::string GetCityAndCountryFromRequest(const platform::http::Request& req);

// The location text of a client whose database lookup failed.
inline constexpr const char* LocationUnknown = "location unknown";

// For start-up: a city database that is present but cannot be opened is
// named in one log line. A missing one is left for the first lookup.
void CheckCityDatabase();

// Test hooks.
using LocationClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock used for the cache's age; an empty function restores the system clock.
void SetLocationClock(LocationClock clock);
// Empties the cache, sets its reset time to the clock's now and forgets when
// the last line about an unusable database was written.
void ResetLocationCache();
[[nodiscard]] std::size_t LocationCacheSize();
[[nodiscard]] std::optional<std::string> LocationCacheGet(const std::string& key);
// Number of times the city database was opened.
[[nodiscard]] std::size_t LocationDbOpens();

}  // namespace tessera::log
