#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/fs.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

// FileServer serves the files of fs: the request path, rooted and cleaned, is
// the name opened. Directories are answered with their index.html or a
// listing; files with their content, with conditional requests and byte
// ranges. "/index.html" paths redirect to "./", and a trailing slash must match
// what the name is.
Handler FileServer(std::shared_ptr<FileSystem> fs);

// ServeContent answers with the content of one open file: Last-Modified,
// preconditions, Content-Type (from name's extension, else sniffed), ranges and
// HEAD. A Content-Type or ETag already set on w is used as it stands.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modTime, std::int64_t size, File& content);
}  // namespace tessera::platform::http
