/*
 * Provides the stock answers handlers share, such as plain-text errors, redirects and 404s, plus a
 * wrapper that strips a path prefix. The answering helpers set their header fields before
 * WriteHeader, since changes made later are not sent. Redirect works out its target from the
 * request's URL, and StripPrefix hands the next handler a changed copy of the request.
 */
#include "platform/http/response.hpp"

#include "platform/http/url.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.Header();
  // A length set earlier for the intended body would not match the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  w.Write(body);
}

void ServiceUnavailable(ResponseWriter& w) {
  // Set before Error, which sends the header; Error leaves this field in place.
  w.Header().Set("Retry-After", "1");
  Error(w, "server busy, try again", StatusServiceUnavailable);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); }

Handler NotFoundHandler() { return [](ResponseWriter& w, Request& r) { NotFound(w, r); }; }

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Location values must be ASCII; other bytes are percent-escaped.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  // Unsigned, so bytes from 0x80 up compare as such and the shift gives an index from 8 to 15: the
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += text::UpperHex[c >> 4];
      out += text::UpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string url(target);
  // A target that does not parse, or that names a scheme or host, skips this block and keeps its
  // path as given.
  if (auto u = ParseURL(url); u && u->Scheme.empty() && u->Host.empty()) {
    // Relative targets are resolved against the request's directory.
    std::string oldpath = r.Url.Path.empty() ? "/" : r.Url.Path;
    if (url.empty() || url[0] != '/') {
      // For request path "/a/b" and target "c?x=1", the last slash is at 2, so "/a/" is put in
      // front and the result is "/a/c?x=1".
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    // The query is set aside so that CleanPath works on the path alone, then put back unchanged.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before cleaning, so that the result ends in a slash just when the target did. The root
    // "/" is the exception: "/a/.." may shrink to it and must keep its slash.
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (!trailing && url.size() > 1 && url.back() == '/') url.pop_back();
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  auto& h = w.Header();
  // Asked before the type is set below, as the answer is needed again after that. A handler that
  // chose its own type gets no link body.
  const bool hadContentType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadContentType && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadContentType && r.Method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    const bool inPath = r.Url.Path.starts_with(prefix);
    // An empty RawPath means there is no raw form to check. Otherwise both must start with the
    // prefix, because the same number of bytes is cut from each.
    const bool inRaw = r.Url.RawPath.empty() || r.Url.RawPath.starts_with(prefix);
    if (!inPath || !inRaw || prefix.empty()) {
      if (prefix.empty()) {
        next(w, r);
        return;
      }
      NotFound(w, r);
      return;
    }
    // The change goes into a copy, so code outside this wrapper still sees the full path. Prefix
    // "/static" turns "/static/app.js" into "/app.js"; with "/static/" the path left would be
    // "app.js", without a leading slash.
    Request r2 = r;
    r2.Url.Path = r.Url.Path.substr(prefix.size());
    if (!r.Url.RawPath.empty()) r2.Url.RawPath = r.Url.RawPath.substr(prefix.size());
    next(w, r2);
  };
}

}  // namespace tessera::platform::http
