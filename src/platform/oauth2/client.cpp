/*
 * Performs one blocking HTTP request through libcurl and gathers the answer in memory. Do checks
 * the request headers, sets up a fresh curl handle and starts the transfer; while it runs, libcurl
 * calls onHeader and onBody, which both write into one Transfer on Do's stack. Failures come back
 * as text that starts with the method and the shortened url, so callers get an error value where
 * no answer was obtained. An HTTP error status is not a failure here: a 404 returns as an ordinary
 * ClientResponse.
 */
#include "platform/oauth2/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace tessera::platform::oauth2 {

namespace {

// curl_global_init has to run before other libcurl calls and is not thread-safe in every build.
// The once flag makes concurrent first callers of Do wait until it has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases for answers that carry none (HTTP/2 has no reason phrase).
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// State the two callbacks share during a transfer. Body never grows past limit, which onBody
// relies on for its unsigned subtraction, and truncated lets Do tell a deliberate stop from a real
// write failure.
struct Transfer {
  ClientResponse resp;
  std::size_t limit = 0;
  bool truncated = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Cannot wrap below zero, since each append is capped by the room left. With a limit of 10 and 8
  // bytes stored, room is 2: a chunk of 2 is taken whole, while a chunk of 5 adds 2 bytes and ends
  // the transfer.
  const std::size_t room = t->limit - t->resp.Body.size();
  if (len > room) {
    // Keep what fits and stop reading; the caller gets the truncated body.
    t->resp.Body.append(data, room);
    t->truncated = true;
    // Any return value other than len makes libcurl abort with CURLE_WRITE_ERROR, which Do accepts
    // when truncated is set.
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Status lines restart the header set: after a redirect or a 100 Continue
// only the last answer counts.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // Without this, the Content-Type of a redirect answer would survive into a final answer that
    // sends none.
    t->resp.ContentType.clear();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
    // "HTTP/2 200" leaves "200" here, with no second blank, so the reason comes from reasonPhrase
    // and Status becomes "200 OK". "HTTP/1.1 404 Gone Away" keeps its own reason, inner blank
    // included.
    rest = trim(rest);
    const std::size_t sp = rest.find(' ');
    const std::string_view code = rest.substr(0, sp);
    const std::string_view reason = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp));
    int value = 0;
    for (char c : code) value = value * 10 + (c - '0');
    t->resp.Status = std::string(code) + " " + std::string(reason.empty() ? reasonPhrase(value) : reason);
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so the name is
    // folded before the comparison.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") t->resp.ContentType = std::string(trim(line.substr(colon + 1)));
  }
  return len;
}

// Rejects control characters except tab, CR and LF among them. The loop variable is unsigned so
// that bytes from 0x80 up, such as UTF-8 text, pass instead of comparing as negative.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string RedactedURL(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Works byte by byte, so a character of several bytes becomes several escapes: "a b/é" in UTF-8
// gives "a+b%2F%C3%A9".
std::string FormEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first, then the low four: 0x2F picks hex[2] and hex[15], giving
      // "2F". An unsigned c keeps both indexes within 0 to 15.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::expected<ClientResponse, std::string> Do(const ClientRequest& req) {
  globalInit();
  // "Post" and "Get", the way HTTP clients usually name a failed request.
  std::string verb = req.Method;
  for (std::size_t i = 1; i < verb.size(); ++i)
    verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  // Built before the first check because all the failure paths below go through fail, which puts
  // this prefix in front.
  const std::string where = verb + " \"" + RedactedURL(req.Url) + "\": ";
  auto fail = [&](std::string_view why) { return std::unexpected(where + std::string(why)); };

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP client");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl would otherwise wait for "100 Continue" on larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [name, value] : req.Headers) {
    // A value with a line break would smuggle extra header lines; the value
    // itself stays out of the message, it may be a credential.
    if (!validHeaderValue(value) || !validHeaderValue(name) || name.find(':') != std::string::npos)
      return fail("invalid header field value for \"" + name + "\"");
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure curl_slist_append leaves the old list untouched, so headers must still own it at
    // this point. Ownership moves only after success; releasing earlier would leak the list here.
    if (next == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.limit = req.BodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, redirects included, not each hop by itself.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (req.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req.Body has to stay unchanged until
    // curl_easy_perform returns. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // A write error with truncated set means onBody reached the limit; that answer still counts as a
  // success with a shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated))
    return fail(errbuf[0] != '\0' ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(rc)));

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.StatusCode = static_cast<int>(code);
  // onHeader fills Status from the status line; this covers an answer for which no such line was
  // seen.
  if (t.resp.Status.empty())
    t.resp.Status = std::to_string(code) + " " + std::string(reasonPhrase(t.resp.StatusCode));
  return std::move(t.resp);
}

}  // namespace tessera::platform::oauth2
