/*
 * Routes a request to the handler whose pattern fits best. Handle files each pattern in exact_,
 * and those ending in '/' also in subtrees_, kept longest first, so a lookup tries the exact hit
 * and then takes the first prefix that fits. ServeHTTP redirects to the canonical path before it
 * looks for a handler. Registration and lookup take no lock here, so patterns must be registered
 * before serving starts.
 */
#include "platform/http/servemux.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/http/url.hpp"

namespace tessera::platform::http {

namespace {

// The Host value without its port; a value that does not split stays whole.
std::string stripHostPort(const std::string& h) {
  if (h.find(':') == std::string::npos) return h;
  // "[::1]:8080" and "[::1]" both give "::1"; a missing bracket or other text after it returns the
  // value whole.
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return h;
    if (close + 1 == h.size()) return h.substr(1, close - 1);
    if (h[close + 1] != ':') return h;
    return h.substr(1, close - 1);
  }
  auto colon = h.rfind(':');
  if (h.find(':') != colon) return h;  // more than one colon without brackets
  return h.substr(0, colon);
}

}  // namespace

void ServeMux::Handle(const std::string& pattern, Handler handler) {
  // The checks come before the first change, so a refused pattern leaves the mux as it was.
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  if (exact_.contains(pattern)) throw std::invalid_argument("http: multiple registrations for " + pattern);
  Entry e{pattern, std::move(handler)};
  exact_.emplace(pattern, e);
  if (pattern.back() == '/') {
    // Inserts before the first shorter pattern: "/a/b/" lands ahead of "/a/" and "/". match relies
    // on this order.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry& x) { return x.pattern.size() < pattern.size(); });
    subtrees_.insert(pos, std::move(e));
  }
  // Such a pattern starts with a host, as in "example.com/"; without one, lookup skips the host
  // round.
  if (pattern[0] != '/') hosts_ = true;
}

const ServeMux::Entry* ServeMux::match(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& e : subtrees_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

const ServeMux::Entry* ServeMux::lookup(const std::string& host, const std::string& path) const {
  const Entry* e = nullptr;
  // A host pattern wins even over a longer one without host: for example.com, "example.com/" takes
  // "/img/x" before "/img/" is tried.
  if (hosts_) e = match(host + path);
  if (e == nullptr) e = match(path);
  return e;
}

bool ServeMux::shouldRedirect(const std::string& host, const std::string& path) const {
  const std::string candidates[] = {path, host + path};
  for (const auto& c : candidates) {
    // A path registered as it stands is served, even when its subtree is registered too.
    if (exact_.contains(c)) return false;
  }
  if (path.empty()) return false;
  for (const auto& c : candidates) {
    if (exact_.contains(c + "/")) return path.back() != '/';
  }
  return false;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string host = stripHostPort(r.Host);
  const std::string path = CleanPath(r.Url.Path);
  auto locationOf = [&](const std::string& p) {
    URL u;
    u.Path = p;
    u.RawQuery = r.Url.RawQuery;
    return u.RequestURI();
  };
  // "/tree" whose subtree "/tree/" is registered moves to "/tree/".
  if (shouldRedirect(host, path)) {
    Redirect(w, r, locationOf(path + "/"), StatusMovedPermanently);
    return;
  }
  if (path != r.Url.Path) {
    // For example, "/a/../b" is sent to "/b" with its query kept, so handlers are reached by clean
    // paths.
    Redirect(w, r, locationOf(path), StatusMovedPermanently);
    return;
  }
  if (const Entry* e = lookup(host, r.Url.Path)) {
    e->handler(w, r);
    return;
  }
  NotFound(w, r);
}

Handler ServeMux::AsHandler() const {
  // Holds a bare pointer, so the mux must outlive the handler; HandlerOf shares ownership instead.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::shared_ptr<ServeMux> NewServeMux() { return std::make_shared<ServeMux>(); }

Handler HandlerOf(std::shared_ptr<const ServeMux> mux) {
  return [mux = std::move(mux)](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace tessera::platform::http
