#pragma once

#include <string>
#include <string_view>

namespace tessera::platform::http {

// DetectContentType guesses the media type of data with the WHATWG MIME
// sniffing algorithm over at most its first 512 bytes;
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace tessera::platform::http
