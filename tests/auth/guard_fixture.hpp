#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "auth/guard.hpp"
#include "platform/http/recorder.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth::testing {

namespace http = platform::http;
using namespace std::chrono_literals;

// A fixed token key, a scoped environment and a recording protected handler.
class GuardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens::Manager.key = std::string(32, 'k');
    unsetenv("ADMIN_ROLE");
    setenv("HOSTNAME", "example.org", 1);
  }
  void TearDown() override {
    tokens::now = [] { return std::chrono::system_clock::now(); };
    unsetenv("ADMIN_ROLE");
    unsetenv("HOSTNAME");
  }
  static std::string seal(const TokenData& td, std::chrono::system_clock::duration life = 1h) {
    return tokens::Manager.CreateToken(td, std::chrono::system_clock::now() + life).value();
  }
  // Runs the guard with a bearer token (no XSRF) in front of a handler that
  // records the TokenData it got.
  http::ResponseRecorder run(http::Request r, std::vector<std::string> roles = {"*"}) {
    reached.reset();
    auto h = ValidateAuthMiddleware(
        [this](http::ResponseWriter& w, http::Request& req) {
          reached = GetTokenData(req).value();
          w.Write("ok");
        },
        std::move(roles), true);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  }
  static http::Request withBearer(std::string method, std::string target, const std::string& token,
                                  std::string host = "files.example.org:8443") {
    auto r = http::NewRequest(std::move(method), target);
    r.Host = std::move(host);
    r.Header.Set("Authorization", "Bearer " + token);
    return r;
  }

  std::optional<TokenData> reached;
};

}  // namespace tessera::auth::testing
