/*
 * Lets a request through to a handler only when its token opens and then passes the XSRF, role,
 * URL and read-only checks, in that order. The first check that fails counts the refusal and
 * writes the answer, and the handler is not called. The token's data travels on in the request
 * context, where GetTokenData and WhoAmI find it, so both need the guard in front of them.
 */
#include "auth/guard.hpp"

#include "obs/counters.hpp"
#include "obs/middleware.hpp"
#include "platform/env/env.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;

namespace {

// Context key private to this package.
enum class key : int {};
constexpr key ContextData{0};

// Splits "host:port" or "[v6]:port"; a value without a port, or with more
// than one colon outside brackets, does not split.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The last colon starts the port: "[::1]:8080" gives host "::1" and port "8080", while a bare
  // "::1" leaves ":" as the host and is refused below.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']' || h.find(']') != h.size() - 1) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  // host and port are written only on success; "name:" succeeds with an empty port.
  host = h;
  port = hostport.substr(colon + 1);
  return true;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// Without a token, OPTIONS gets an empty answer, or a Basic challenge for
// WebDAV clients so that they ask for credentials.
void answerOptionsWithoutToken(http::ResponseWriter& w, const http::Request& r) {
  const std::string agent = r.UserAgent();
  if (agent.find("vfs") != std::string::npos || agent.find("Microsoft-WebDAV") != std::string::npos) {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"server\"");
    http::Error(w, "webdav client authentication", http::StatusUnauthorized);
  }
}

// Sends the browser to the application's login view on this server's port.
void answerLoginRefresh(http::ResponseWriter& w, const http::Request& r, const std::string& reason) {
  // The host name comes from the environment and only the port from the request: a Host of
  // "name:8443" adds ":8443", one without a port adds nothing.
  std::string redirectTo = platform::env::Get("HOSTNAME");
  std::string host, port;
  if (splitHostPort(r.Host, host, port)) redirectTo += ":" + port;
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(http::StatusUnauthorized);
  w.Write("error extracting token: " + reason + "<meta http-equiv=\"Refresh\" content=\"0; url=https://" +
          redirectTo + "/#login\"/>");
}

// A share token opens one "host/escaped-path"; the port and the query do not count.
std::string requestURL(const http::Request& r) {
  // Without a colon, find gives npos and substr keeps the whole host.
  const auto colon = r.Host.find(':');
  return r.Host.substr(0, colon) + r.Url.EscapedPath();
}

}  // namespace

// Roles must match exactly. A token without a role passes only through "*", even if the list holds
// an empty entry.
std::expected<void, std::string> checkUserHasRole(const TokenData& token,
                                                  const std::vector<std::string>& allowedRoles) {
  for (const auto& role : allowedRoles) {
    if (role == "*") return {};
    if (!token.Role.empty() && token.Role == role) return {};
  }
  return std::unexpected("no user role among " + token.Role + " is in allowed roles (" +
                         listText(allowedRoles) + ")");
}

http::Handler ValidateAuthMiddleware(http::Handler next, std::vector<std::string> allowedRoles,
                                     bool checkXSRF) {
  // The handler outlives this call, so it owns next and the roles instead of referring to them.
  return [next = std::move(next), allowedRoles = std::move(allowedRoles), checkXSRF](http::ResponseWriter& w,
                                                                                     http::Request& r) {
    TokenData user;
    auto extracted = tokens::Manager.ExtractAndValidateToken(r, "auth_token", user, checkXSRF);
    if (!extracted) {
      obs::CountRefusal(obs::RefusalOfTokenError(extracted.error()));
      if (r.Method == "OPTIONS") {
        answerOptionsWithoutToken(w, r);
        return;
      }
      answerLoginRefresh(w, r, extracted.error());
      return;
    }
    // The extracted flag is true only for a token from the cookie with checkXSRF set. Browsers
    // send cookies on their own, so the caller must also repeat the token's XSRF value in a
    // header; query and Authorization tokens skip this.
    if (*extracted && r.Header.Get("XSRF-TOKEN") != user.XSRFToken) {
      obs::CountRefusal(obs::Refusal::Xsrf);
      http::Error(w, "XSRF protection triggered", http::StatusUnauthorized);
      return;
    }
    if (auto ok = checkUserHasRole(user, allowedRoles); !ok) {
      obs::CountRefusal(obs::Refusal::Role);
      http::Error(w, ok.error(), http::StatusForbidden);
      return;
    }
    // An empty ADMIN_ROLE makes nobody an administrator, because an empty role never matches.
    if (checkUserHasRole(user, {platform::env::Get("ADMIN_ROLE")})) user.IsAdmin = true;
    if (!user.URL.empty() && requestURL(r) != user.URL) {
      obs::CountRefusal(obs::Refusal::Url);
      http::Error(w, "token restricted to url: " + user.URL, http::StatusUnauthorized);
      return;
    }
    // Anything but GET is refused, HEAD and OPTIONS included.
    if (user.ReadOnly && r.Method != "GET") {
      obs::CountRefusal(obs::Refusal::ReadOnly);
      http::Error(w, "token is read only", http::StatusForbidden);
      return;
    }
    obs::NoteLogin(r, user.Login);
    // The context is given the TokenData after IsAdmin is settled. inner lives only until next
    // returns, so a handler must not keep a reference to it.
    http::Request inner = r.WithContext(r.Ctx.WithValue(ContextData, user));
    next(w, inner);
  };
}

std::expected<TokenData, std::string> GetTokenData(const http::Request& r) {
  if (const std::any* v = r.Ctx.Value(ContextData)) {
    // The cast must name the exact type the guard stored; another type gives nullptr and ends in
    // the error below.
    if (const auto* td = std::any_cast<TokenData>(v)) return *td;
  }
  return std::unexpected("user could not be got from context");
}

http::Handler WhoAmI() {
  return [](http::ResponseWriter& w, http::Request& r) {
    auto user = GetTokenData(r);
    if (!user) {
      http::Error(w, user.error(), http::StatusBadRequest);
      return;
    }
    w.Write(platform::json::Marshal(*user) + "\n");
  };
}

}  // namespace tessera::auth
