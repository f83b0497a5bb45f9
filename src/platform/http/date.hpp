#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::platform::http {

// FormatHttpDate writes t as an RFC 7231 IMF-fixdate in GMT, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// CurrentHttpDate is FormatHttpDate of the current second; the text stays
// valid on this thread until its next call.
std::string_view CurrentHttpDate();
// ParseHttpDate reads an HTTP date: IMF-fixdate or one of the two obsolete
// forms (RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

}  // namespace tessera::platform::http
