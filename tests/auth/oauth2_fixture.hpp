/*
 * Provides the surroundings for testing a complete OAuth2 sign-in without an outside provider.
 * SetUp points the environment at a local TestProvider, swaps in a known token key and an empty
 * users file, and starts collecting log lines and standard output; TearDown undoes this. Login
 * fetches the state and its sealed cookie, Callback plays the provider's redirect back, and SignIn
 * joins the two. SignedInAs then opens the resulting cookie with the current tokens::Manager, so
 * the key must not change between sealing and reading.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/oauth2_login.hpp"
#include "auth/store_fixture.hpp"
#include "log/logger.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/oauth2/oauth2.hpp"
#include "platform/oauth2/test_provider.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth::testing {

namespace http = platform::http;
using tessera::testing::ProviderAnswer;
using tessera::testing::SeenRequest;
using tessera::testing::TestProvider;

// Carries neither name nor surname, unlike userInfo. Its first group becomes ADMINS once the CN=
// prefix and the rest after the comma are cut, which matches ADMIN_GROUP below.
inline const std::string adminInfo =
    R"({"displayName":"Ad MIN","memberOf":["CN=ADMINS,OU=Groups,DC=example","CN=OTHER_GROUP"],"id":"1","login":"ADMIN"})";
inline const std::string userInfo =
    R"({"displayName":"Us ER","memberOf":["CN=USERS","CN=OTHER_GROUP"],"id":"1000","login":"USER","name":"Jo","surname":"Doe"})";

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value; a second one would otherwise save the
    // test's own value and restore that. nullopt records that the variable was unset.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole sign-in against a local provider whose token and user-info
// answers each test chooses; a fresh user store and users file; the log
// lines and the printed lines collected.
class OAuth2Fixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    platform::oauth2::ResetAuthStyles();
    savedTokens = tokens::Manager;
    savedNow = tokens::now;
    // 32 bytes select AES-256. Debug mode leaves the Secure attribute off the cookies, which the
    // exact Set-Cookie comparisons in the tests depend on.
    tokens::Manager = tokens::manager{std::string(32, 'k'), true};
    savedUsersFile = UsersFile;
    UsersFile = (dir / "users.json").string();
    WriteUsersFile("[]");

    provider = std::make_unique<TestProvider>([this](const SeenRequest& r) {
      std::lock_guard lock(answerMu);
      if (r.Target.starts_with("/token")) return tokenAnswer;
      if (r.Target.starts_with("/userinfo")) {
        // Runs with answerMu held and before the answer is copied, so a hook must not call
        // SetAnswers: it would lock the same mutex again.
        if (onUserInfo) onUserInfo();
        return infoAnswer;
      }
      return ProviderAnswer{404, "text/plain", "not here"};
    });
    env.Set("HOSTNAME", "app.example");
    env.Set("REDIRECT_URL", "https://app.example/OAuth2Callback");
    env.Set("CLIENT_ID", "client");
    env.Set("CLIENT_SECRET", "secret");
    env.Set("AUTH_URL", "https://idp.example/auth");
    env.Set("TOKEN_URL", provider->URL("/token"));
    env.Set("USERINFO_URL", provider->URL("/userinfo"));
    env.Set("ADMIN_GROUP", "ADMINS");
    env.Set("CLIENT_GROUP", "USERS");
    // Cleared so that a value from the surrounding environment cannot change where logout leads.
    env.Set("LOGOUT_URL", std::nullopt);

    log::Logger.SetStdout(false);
    sink = log::Logger.AddSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
    ::testing::internal::CaptureStdout();
  }

  void TearDown() override {
    printedText = ::testing::internal::GetCapturedStdout();
    log::Logger.RemoveSink(sink);
    log::Logger.SetStdout(true);
    // Destroyed while the mutex and the answers its handler reaches through this still exist.
    provider.reset();
    UsersFile = savedUsersFile;
    tokens::Manager = savedTokens;
    tokens::now = savedNow;
    platform::oauth2::ResetAuthStyles();
    StoreFixture::TearDown();
  }

  void SetAnswers(ProviderAnswer token, ProviderAnswer info) {
    std::lock_guard lock(answerMu);
    tokenAnswer = std::move(token);
    infoAnswer = std::move(info);
  }

  void WriteUsersFile(const std::string& text) const { std::ofstream(UsersFile) << text; }

  // What was printed to standard output so far; capturing goes on.
  std::string Printed() {
    // Fetching the captured text ends the capture, so it is started again below. The text is added
    // to printedText, and callers get everything since SetUp, not just the new part.
    std::string out = ::testing::internal::GetCapturedStdout();
    printedText += out;
    ::testing::internal::CaptureStdout();
    return printedText;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(logMu);
    return logLines;
  }

  // The value of the Set-Cookie header for name, or empty.
  static std::string SetCookieFor(const http::ResponseRecorder& w, const std::string& name) {
    for (const auto& v : w.SentHeader.Values("Set-Cookie")) {
      if (v.starts_with(name + "=")) return v;
    }
    return {};
  }
  static std::string CookieValue(const std::string& setCookie) {
    // For "oauth2_state=abc; Domain=x" the "=" is at 12 and the ";" at 16, so 3 characters from 13
    // on give "abc". An empty string gives an empty value: npos + 1 wraps to 0. Login relies on
    // that when no cookie was set.
    const auto eq = setCookie.find('=');
    return setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
  }

  struct Started {
    http::ResponseRecorder w;
    std::string state;   // as sent to the provider
    std::string cookie;  // the sealed state cookie's value
  };
  Started Login(const Manager& m) {
    Started s;
    auto r = http::NewRequest("GET", "/OAuth2Login");
    r.RemoteAddr = "127.0.0.1:5555";
    m.HandleOAuth2Login(s.w, r);
    const std::string loc = s.w.SentHeader.Get("Location");
    const auto at = loc.find("&state=");
    // Takes all that follows "&state=" (7 characters), so state has to be the last parameter of
    // the redirect. Without a redirect the state stays empty.
    if (at != std::string::npos) s.state = *http::Unescape(loc.substr(at + 7), true);
    s.cookie = CookieValue(SetCookieFor(s.w, "oauth2_state"));
    return s;
  }

  http::ResponseRecorder Callback(const Manager& m, const std::string& target, const std::string& cookie) {
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", target);
    r.RemoteAddr = "127.0.0.1:5555";
    // An empty cookie argument sends no Cookie header at all, rather than one with an empty value.
    if (!cookie.empty()) r.Header.Set("Cookie", "oauth2_state=" + cookie);
    m.HandleOAuth2Callback()(w, r);
    return w;
  }

  // Login, then the provider's redirect back with the right state.
  http::ResponseRecorder SignIn(const Manager& m, const std::string& code = "the-code") {
    auto s = Login(m);
    return Callback(m, "/OAuth2Callback?state=" + http::QueryEscape(s.state) + "&code=" + code, s.cookie);
  }

  std::optional<TokenData> SignedInAs(const http::ResponseRecorder& w) {
    const std::string c = SetCookieFor(w, "auth_token");
    if (c.empty()) return std::nullopt;
    TokenData td;
    if (!tokens::Manager.unstoreData(CookieValue(c), td)) return std::nullopt;
    return td;
  }

  std::unique_ptr<TestProvider> provider;
  // Puts the variables back when the fixture object is destroyed, which is after TearDown.
  ScopedEnv env;
  std::mutex answerMu;
  ProviderAnswer tokenAnswer{200, "application/x-www-form-urlencoded",
                             "access_token=tok-123&token_type=bearer"};
  ProviderAnswer infoAnswer{200, "application/json", adminInfo};
  std::function<void()> onUserInfo;
  tokens::manager savedTokens;
  std::function<std::chrono::system_clock::time_point()> savedNow;
  std::string savedUsersFile;
  std::mutex logMu;
  std::vector<std::string> logLines;
  int sink = 0;
  std::string printedText;
};

}  // namespace tessera::auth::testing
