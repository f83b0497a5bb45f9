#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tessera::common {

// The encodings behind Save and Load. They may be replaced before first use
// (they are read without a lock). Marshal turns a value's compact JSON into
// the file's bytes; the default indents it with tabs. Unmarshal turns the
// file's bytes back into JSON and hands it to fill, which reads the value;
// the default passes the bytes on as they are.
using Filler = std::function<std::expected<void, std::string>(std::string_view json)>;
extern std::function<std::expected<std::string, std::string>(std::string_view json)> Marshal;
extern std::function<std::expected<void, std::string>(std::string_view data, const Filler& fill)> Unmarshal;

namespace detail {
std::expected<void, std::string> saveJson(const std::string& path, std::string_view json);
std::expected<void, std::string> loadJson(const std::string& path, const Filler& fill);
}  // namespace detail

// Writes v to path as tab-indented JSON with no final newline. A new file is
// made readable and writable by its owner only; an existing file keeps its
// mode. One process-wide lock serialises every Save and Load.
template <class T>
std::expected<void, std::string> Save(const std::string& path, const T& v) {
  return detail::saveJson(path, platform::json::Marshal(v));
}

// Fills v from the first JSON value of the file; what follows is ignored.
template <class T>
std::expected<void, std::string> Load(const std::string& path, T& v) {
  return detail::loadJson(path, [&v](std::string_view json) -> std::expected<void, std::string> {
    if (auto r = platform::json::Unmarshal(json, v); !r) return std::unexpected(std::move(r.error().message));
    return {};
  });
}

}  // namespace tessera::common
