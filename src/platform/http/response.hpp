#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http {

// Status names the status codes used across the server.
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

// StatusText returns the reason phrase of code, e.g. "Not Found"; empty for
// unknown codes.
std::string_view StatusText(int code);

// ResponseWriter is the answer under construction. Header() may be changed
// until the first WriteHeader or Write; the first Write without WriteHeader
// sends 200. Write blocks while the connection's buffer is full and returns
// false once the client is gone, so streaming handlers can stop.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header returns the header fields to send with the answer.
  virtual http::Header& Header() = 0;
  // WriteHeader sends the status code and the header; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Write sends part of the body; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Flush pushes buffered bytes to the client without ending the answer.
  virtual void Flush() {}
  // HeaderWritten is true once the status line has been sent or fixed.
  [[nodiscard]] virtual bool HeaderWritten() const = 0;
};

// Handler answers one request.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Middleware wraps a handler in another that works before or after it.
using Middleware = std::function<Handler(Handler)>;

// Error answers with a plain-text error: Content-Type text/plain;
// charset=utf-8, X-Content-Type-Options nosniff, body msg + "\n".
void Error(ResponseWriter& w, std::string_view msg, int code);
// ServiceUnavailable answers 503 with Retry-After, for work the worker lane
// refused (http::RunBlocking returned false): the client may try again
// shortly.
void ServiceUnavailable(ResponseWriter& w);
// NotFound answers 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// NotFoundHandler returns a handler that answers every request with NotFound.
Handler NotFoundHandler();

// Redirect redirects to url with code. A target without scheme and host is
// first resolved against the request's path. GET and HEAD get text/html; GET
// gets a short HTML body with a link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// StripPrefix returns a handler that passes on requests to next with prefix
// removed from the path (and the raw path); requests whose path lacks the
// prefix get 404.
Handler StripPrefix(std::string prefix, Handler next);

// HtmlEscape escapes <, >, &, ' and " for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace tessera::platform::http
