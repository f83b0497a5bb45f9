/*
 * Serves the user administration requests. ProcessUsers opens a store for the request and picks
 * the handler by method. Handlers run store calls through Blocking and password hashing through
 * hashPassword; when either returns false, they stop without writing anything more. Adding and
 * updating first check the login against a plain list for an early answer, while the store's
 * transaction has the final say.
 */
#include <charconv>
#include <limits>
#include <optional>

#include "auth/bcrypt.hpp"
#include "auth/blocking.hpp"
#include "auth/store.hpp"
#include "platform/http/lane.hpp"
#include "platform/json/json.hpp"

namespace tessera::auth {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// A user's number: decimal digits with an optional "+" or "-" and nothing
// else. ok is false for anything else; a number beyond the 64-bit range
// gives the nearest bound with ok false as well.
struct ParsedID {
  // Also 0 for text that is no number at all, which UpdateUser relies on.
  std::int64_t value = 0;
  bool ok = false;
};

ParsedID parseID(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {};
  // from_chars stops quietly at the first other character, so without this loop "12a" would pass
  // as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  // Parse the magnitude as unsigned so that the smallest value fits.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // When the text exceeds even 64 unsigned bits, from_chars leaves mag at 0, so the error code has
  // to be tested too. The negative range reaches one further: -9223372036854775808 is valid, while
  // the same digits without the sign give the largest value with ok false.
  if (ec == std::errc::result_out_of_range || mag > maxPos + (negative ? 1 : 0)) {
    return {negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
            false};
  }
  // The smallest value is returned directly, because its magnitude has no positive signed
  // counterpart to negate.
  if (negative)
    return {mag == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag),
            true};
  return {static_cast<std::int64_t>(mag), true};
}

// Reads a user from the body; type errors leave members empty and pass.
std::optional<http::BodyError> readUser(http::Request& r, User& out) {
  auto body = http::ReadBody(r);
  if (!body) return body.error();
  auto ok = json::Unmarshal(*body, out, json::RequestLimits);
  if (!ok && ok.error().kind == json::Error::Kind::Limit)
    return http::BodyError{http::StatusRequestEntityTooLarge, ok.error().message};
  // By now only syntax and similar errors are left to refuse. A type error counts as success, so
  // callers must check the members they need.
  if (!ok && ok.error().kind != json::Error::Kind::Type)
    return http::BodyError{http::StatusBadRequest, ok.error().message};
  return std::nullopt;
}

// bcrypt on the worker lane; false when the lane refused it (answered 503).
bool hashPassword(http::ResponseWriter& w, const std::string& password,
                  std::expected<std::string, std::string>& hash) {
  // True only means that the hashing ran; the caller still has to look at hash for an error from
  // bcrypt itself.
  if (http::RunBlocking([&] { hash = GenerateFromPassword(password); })) return true;
  http::ServiceUnavailable(w);
  return false;
}

void answerJSON(http::ResponseWriter& w, const auto& v) { w.Write(json::Marshal(v) + "\n"); }

// Compares exactly, byte for byte, like the store's own query. The list may be out of date by the
// time of the write.
bool loginExists(const std::vector<User>& users, const std::string& login) {
  for (const auto& u : users) {
    if (u.Login == login) return true;
  }
  return false;
}

}  // namespace

void ProcessUsers(http::ResponseWriter& w, http::Request& r) {
  // Optional because a DataHandler has no default constructor and can only be built inside the
  // blocking call.
  std::optional<DataHandler> dh;
  if (!Blocking(w, [&] { dh.emplace(NewDataHandler()); })) return;
  if (r.Method == "GET") {
    dh->SendUsers(w, r);
  } else if (r.Method == "PUT") {
    dh->UpdateUser(w, r);
  } else if (r.Method == "POST") {
    dh->AddUser(w, r);
  } else if (r.Method == "DELETE") {
    dh->DeleteUser(w, r);
  } else {
    http::Error(w, "method not allowed", http::StatusBadRequest);
  }
}

void DataHandler::SendUsers(http::ResponseWriter& w, http::Request&) {
  std::vector<User> users;
  if (!Blocking(w, [&] { users = getUsers(); })) return;
  answerJSON(w, users);
}

void DataHandler::AddUser(http::ResponseWriter& w, http::Request& r) {
  std::vector<User> users;
  if (!Blocking(w, [&] { users = getUsers(); })) return;
  User newUser;
  if (auto err = readUser(r, newUser)) {
    http::RefuseBody(w, r, *err);
    return;
  }
  // Only adding insists on a password; in UpdateUser an empty one means "keep the old".
  if (newUser.Password.empty()) {
    http::Error(w, "passwords cannot be blank", http::StatusBadRequest);
    return;
  }
  std::expected<std::string, std::string> hash;
  if (!hashPassword(w, newUser.Password, hash)) return;
  if (!hash) {
    http::Error(w, hash.error(), http::StatusBadRequest);
    return;
  }
  newUser.PasswordHash = std::move(*hash);
  // memberValues writes Password to its column too, so the plain text has to be gone before the
  // insert.
  newUser.Password.clear();
  if (loginExists(users, newUser.Login)) {
    http::Error(w, "login already exists", http::StatusBadRequest);
    return;
  }
  // The login is checked once more inside the insert's transaction, so a
  // concurrent addition of the same login cannot slip in between.
  std::expected<std::int64_t, std::string> id;
  if (!Blocking(w, [&] { id = createUserWithUniqueLogin(newUser); })) return;
  if (!id) {
    http::Error(w, id.error(), http::StatusBadRequest);
    return;
  }
  // The row is read back so that the answer shows what was stored, including a number SQLite
  // assigned.
  User added;
  if (!Blocking(w, [&] { added = getUser(*id); })) return;
  answerJSON(w, added);
}

void DataHandler::UpdateUser(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.Url.Path;
  if (rest.starts_with("/users/")) rest.remove_prefix(7);
  // Only value is used here. Malformed text gives 0 and is refused just below, together with a
  // literal 0. "/users/12" gives 12.
  const std::int64_t id = parseID(rest).value;
  if (id == 0) {
    http::Error(w, "Please provide an ID", http::StatusBadRequest);
    return;
  }
  User user;
  if (!Blocking(w, [&] { user = getUser(id); })) return;
  // Writing an unknown number would store a new user under another number.
  if (user.ID == 0) {
    http::Error(w, "id does not exist", http::StatusBadRequest);
    return;
  }
  User newUser;
  if (auto err = readUser(r, newUser)) {
    http::RefuseBody(w, r, *err);
    return;
  }
  // The list includes this user's own row, so checking an unchanged login would always report it
  // as taken.
  const bool loginChanged = newUser.Login != user.Login;
  bool taken = false;
  if (loginChanged && !Blocking(w, [&] { taken = loginExists(getUsers(), newUser.Login); })) return;
  if (taken) {
    http::Error(w, "login already exists", http::StatusBadRequest);
    return;
  }
  // These six members are replaced even when the body leaves them out: a request without
  // "displayName" blanks the stored one. ID and IsAdmin keep their stored values whatever the body
  // says.
  user.IDOAuth = newUser.IDOAuth;
  user.Login = newUser.Login;
  user.DisplayName = newUser.DisplayName;
  user.Name = newUser.Name;
  user.Surname = newUser.Surname;
  user.Role = newUser.Role;
  // Without a new password the hash read from the store is written back unchanged.
  if (!newUser.Password.empty()) {
    std::expected<std::string, std::string> hash;
    if (!hashPassword(w, newUser.Password, hash)) return;
    if (!hash) {
      http::Error(w, hash.error(), http::StatusBadRequest);
      return;
    }
    user.PasswordHash = std::move(*hash);
    user.Password.clear();
  }
  std::expected<void, std::string> ok;
  // The row was read in an earlier call; if it has been deleted since, this reports "id does not
  // exist" instead of storing it again.
  if (!Blocking(w, [&] { ok = updateUserWithUniqueLogin(user, loginChanged); })) return;
  if (!ok) {
    http::Error(w, ok.error(), http::StatusBadRequest);
    return;
  }
  answerJSON(w, user);
}

void DataHandler::DeleteUser(http::ResponseWriter& w, http::Request& r) {
  const std::string_view path = r.Url.Path;
  // Takes what follows the last slash, so "/users/12" gives "12"; a path without a slash is parsed
  // whole.
  const auto slash = path.rfind('/');
  const ParsedID idx = parseID(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Unlike UpdateUser this tests ok, so a number out of range is refused here and its nearest
  // bound never reaches removeUser.
  if (!idx.ok) {
    http::Error(w, "please provide an user index", http::StatusBadRequest);
    return;
  }
  std::expected<void, std::string> ok;
  // On success the handler writes no body of its own.
  if (!Blocking(w, [&] { ok = removeUser(idx.value); })) return;
  if (!ok) {
    http::Error(w, ok.error(), http::StatusBadRequest);
    return;
  }
}

}  // namespace tessera::auth
