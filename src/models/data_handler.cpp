/*
 * Opens the data database once, with logging on, and ties its lifetime to the DataHandler that is
 * returned.
 */
#include "models/data_handler.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/sqlite/sqlite.hpp"

namespace tessera::models {

std::shared_ptr<DataHandler> NewDataHandler() {
  auto db = platform::sqlite::Database::Open("./data/test.db");
  if (!db) {
    std::fputs("failed to connect database\n", stderr);
    std::exit(2);
  }
  (*db)->SetLogging(true);
  return std::make_shared<DataHandler>(std::shared_ptr<platform::sqlite::Database>(std::move(*db)));
}

void DataHandler::ProcessAPI(platform::http::ResponseWriter&, platform::http::Request& r) const {
  std::string_view rest = r.Url.Path;
  if (rest.starts_with("/api/")) rest.remove_prefix(5);
  // For "/api/users/7" this is "users"; with no further slash, find gives npos and substr takes
  // the whole rest.
  const std::string_view api = rest.substr(0, rest.find('/'));
  (void)api;  // no data API is defined yet: every request gets the empty answer
}

}  // namespace tessera::models
