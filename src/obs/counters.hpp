#pragma once

#include <string_view>

namespace tessera::obs {

// Why the guard refused a request.
enum class Refusal { NoToken, BadToken, Expired, Xsrf, Role, Url, ReadOnly };

void CountRefusal(Refusal reason);
// The reason for a token that did not open, from its error text.
Refusal RefusalOfTokenError(std::string_view error);

enum class SignInMethod { Password, OAuth2 };

// Counts one sign-in attempt: a failure unless Succeeded() was called
// before the end of the scope, so that every early return counts.
class SignInAttempt {
 public:
  explicit SignInAttempt(SignInMethod method) : method_(method) {}
  ~SignInAttempt();
  SignInAttempt(const SignInAttempt&) = delete;
  SignInAttempt& operator=(const SignInAttempt&) = delete;
  void Succeeded() { ok_ = true; }

 private:
  SignInMethod method_;
  bool ok_ = false;
};

}  // namespace tessera::obs
