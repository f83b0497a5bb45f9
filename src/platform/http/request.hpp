#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body.hpp"
#include "platform/http/context.hpp"
#include "platform/http/header.hpp"
#include "platform/http/url.hpp"

namespace tessera::platform::http {

// One incoming request as the handler sees it. Copies are shallow for the
// body, so a middleware can pass on a modified copy (another path, another
// context) while the body stays the connection's.
struct Request {
  std::string Method;
  URL Url;
  std::string Proto = "HTTP/1.1";  // "HTTP/1.1" or "HTTP/2.0"
  http::Header Header;
  std::string Host;        // the Host header (or :authority), port included
  std::string RemoteAddr;  // "ip:port", IPv6 in square brackets
  std::string RequestURI;  // the request target as sent
  std::shared_ptr<http::Body> Body = EmptyBody();  // never null
  http::Context Ctx;
  bool Tls = false;

  [[nodiscard]] std::string UserAgent() const { return Header.Get("User-Agent"); }

  // Query values plus, for POST, PUT and PATCH with a form-encoded body, the
  // body's values; the body's win. The body is read on the first call.
  std::string FormValue(std::string_view key);
  // Parses the form once; later calls return the same result. A body beyond
  // MaxBodyBytes or one that fails to arrive adds no values.
  const Values& Form();
  // Parses the form and tells why the body's part was refused, if it was.
  std::expected<void, BodyError> ParseForm();

  [[nodiscard]] Request WithContext(http::Context ctx) const {
    Request r = *this;
    r.Ctx = std::move(ctx);
    return r;
  }

 private:
  std::shared_ptr<Values> form_;
  std::shared_ptr<BodyError> formError_;
};

// Builds a request for tests and the recorder: target is an origin-form or
// absolute URL; body may be empty.
Request NewRequest(std::string method, std::string_view target, std::string body = {});

}  // namespace tessera::platform::http
