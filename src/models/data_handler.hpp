#pragma once

#include <memory>

#include "platform/http/response.hpp"

namespace tessera::platform::sqlite {
class Database;
}

namespace tessera::models {

// The place of the application's data API: every request below "/api/" that
// no other route takes. It owns the data database, open for the whole process.
class DataHandler {
 public:
  explicit DataHandler(std::shared_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}

  // Names the API the path asks for and answers the empty success answer
  // until such APIs exist; the body is not read.
  void ProcessAPI(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  std::shared_ptr<platform::sqlite::Database> db_;
};

// Opens "./data/test.db"; on failure writes "failed to connect database" to
// standard error and ends the process with status 2.
std::shared_ptr<DataHandler> NewDataHandler();

}  // namespace tessera::models
