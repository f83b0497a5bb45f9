#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http {

// Status codes used across the server.
enum Status : int {
  StatusOK = 200,
  StatusPartialContent = 206,
  StatusMovedPermanently = 301,
  StatusFound = 302,
  StatusNotModified = 304,
  StatusTemporaryRedirect = 307,
  StatusBadRequest = 400,
  StatusUnauthorized = 401,
  StatusForbidden = 403,
  StatusNotFound = 404,
  StatusMethodNotAllowed = 405,
  StatusPreconditionFailed = 412,
  StatusRequestEntityTooLarge = 413,
  StatusRequestedRangeNotSatisfiable = 416,
  StatusTooManyRequests = 429,
  StatusInternalServerError = 500,
  StatusServiceUnavailable = 503,
};

// Reason phrase, e.g. "Not Found"; empty for unknown codes.
std::string_view StatusText(int code);

// The answer under construction. Header() may be changed until the first
// WriteHeader or Write; the first Write without WriteHeader sends 200. Write
// blocks while the connection's buffer is full and returns false once the
// client is gone, so streaming handlers can stop.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::Header& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client without ending the answer.
  virtual void Flush() {}
  // True once the status line has been sent or fixed.
  [[nodiscard]] virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Plain-text error answer: Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, body msg + "\n".
void Error(ResponseWriter& w, std::string_view msg, int code);
// 503 with Retry-After, for work the worker lane refused (http::RunBlocking
// returned false): the client may try again shortly.
void ServiceUnavailable(ResponseWriter& w);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
Handler NotFoundHandler();

// Redirect to url with code. A target without scheme and host is first
// resolved against the request's path. GET and HEAD get text/html; GET gets a
// short HTML body with a link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Passes on requests with prefix removed from the path (and the raw path);
// requests whose path lacks the prefix get 404.
Handler StripPrefix(std::string prefix, Handler next);

// HTML-escapes <, >, &, ' and ".
std::string HtmlEscape(std::string_view s);

}  // namespace tessera::platform::http
