#pragma once

#include <string>
#include <string_view>

namespace tessera::platform::http {

// The WHATWG MIME sniffing algorithm over at most the first 512 bytes;
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace tessera::platform::http
