#pragma once

#include <string>
#include <string_view>

namespace tessera::platform::text {

// Quote returns s as a double-quoted literal, safe to put in logs and
// messages: \" and \\ escaped, \a \b \f \n \r \t \v for those controls, \xNN
// for other control bytes and bytes that are not valid UTF-8, \uNNNN /
// \UNNNNNNNN for other non-printable characters; printable characters,
// non-ASCII ones included, are kept as they are.
std::string Quote(std::string_view s);

// IsPrint is true for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace tessera::platform::text
