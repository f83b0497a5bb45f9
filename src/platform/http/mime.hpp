#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// TypeByExtension returns the media type for a file extension (dot included,
// letter case ignored), or empty when unknown. A small built-in table comes
// first; the host's mime.types files add the extensions it lacks. Text types
// without a charset get "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// ParseMimeTypes returns the (".ext", type) pairs of a mime.types file: one
// type per line followed by its extensions, "#" starting a comment.
std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text);

}  // namespace tessera::platform::http
