#pragma once

#include <string_view>

namespace tessera::platform::version {

// Version is this build's version, from the Git description at build time.
std::string_view Version();

}  // namespace tessera::platform::version
