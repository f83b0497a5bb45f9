#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace tessera::log {

// How much of a body the request log reads ahead and shows.
inline constexpr std::size_t LoggedBodyBytes = 64 << 10;

// The request log: reads the body up to LoggedBodyBytes, logs the request line
// (method, decoded path, remote address, User-Agent) and, for a non-empty
// body, "BODY : " and the quoted body (that start of it) with passwords
// masked, then hands the request on with a body that replays what was read
// and streams the rest. A body that cannot be read gets a 500.
platform::http::Handler Middleware(platform::http::Handler next);

// The copy of body that may be logged: in every JSON value of the body, each
// object member whose name is "password" in any letter case (the server's JSON
// reading matches names that way) has its value replaced by "***" and that
// value is re-serialised compactly; values without a password keep their text.
// Text after the JSON that is not JSON, and a body that does not start with a
// JSON value, stay as they are.
std::string MaskPasswords(std::string_view body);

// The double-quoted, backslash-escaped form of s used in log lines.
std::string Quote(std::string_view s);

}  // namespace tessera::log
