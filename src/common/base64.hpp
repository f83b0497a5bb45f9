#pragma once

// The base64 helpers live with the JSON codec, which needs them for byte
// strings; this header offers them to the application folders.
#include "platform/json/base64.hpp"

namespace tessera::common {

using platform::json::Base64Decode;
using platform::json::Base64DecodeTo;
using platform::json::Base64Encode;
using platform::json::Base64EncodeTo;
using platform::json::Base64RawURLDecode;
using platform::json::Base64RawURLEncode;
using platform::json::Base64URLDecode;
using platform::json::Base64URLEncode;

}  // namespace tessera::common
