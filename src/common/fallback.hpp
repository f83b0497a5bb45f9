#pragma once

#include <memory>
#include <string_view>

#include "platform/http/fs.hpp"

namespace tessera::common {

// A file system that answers every missing name without a file extension
// with the application's "index.html", so that client-side routes of a
// single-page application load the application. Other results, including
// permission errors and missing names with an extension, pass unchanged.
struct FallBackWrapper final : platform::http::FileSystem {
  explicit FallBackWrapper(std::shared_ptr<platform::http::FileSystem> assets) : Assets(std::move(assets)) {}

  std::expected<std::unique_ptr<platform::http::File>, platform::http::FsError> Open(
      std::string_view name) override;

  std::shared_ptr<platform::http::FileSystem> Assets;
};

}  // namespace tessera::common
