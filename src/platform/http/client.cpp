#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "platform/http/response.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

namespace {

// libcurl's global state is set up once for the process and never torn down:
// background work may still hold a handle while the process exits.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line without its line break and optional whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return text::TrimOWS(s);
}

struct Transfer {
  ClientResponse resp;
  std::size_t limit = 0;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = t->limit - t->resp.Body.size();
  if (len > room) {
    // Keep what fits and stop reading; the caller decides what a cut body means.
    t->resp.Body.append(data, room);
    t->resp.Truncated = true;
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

// A status line starts a new header set: after a redirect or an interim
// answer only the last one counts.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line = trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    t->resp.Headers.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    const std::size_t sp = rest.find(' ');
    const std::string_view code = rest.substr(0, sp);
    const std::string_view reason = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp));
    int value = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
    }
    // HTTP/2 answers carry no reason phrase.
    t->resp.Status = std::string(code) + " " + std::string(reason.empty() ? StatusText(value) : reason);
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.Headers.emplace_back(text::ToLower(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  return len;
}

bool validFieldText(std::string_view v) {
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

long millis(std::chrono::milliseconds d) { return d.count() > 0 ? static_cast<long>(d.count()) : 1L; }

}  // namespace

std::string ClientResponse::HeaderValue(std::string_view name) const {
  const std::string want = text::ToLower(name);
  for (const auto& [k, v] : Headers) {
    if (k == want) return v;
  }
  return {};
}

std::string RedactURL(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::expected<ClientResponse, std::string> Do(const ClientRequest& req) {
  globalInit();
  // "Get", "Post": the way failed requests are usually named in logs.
  std::string verb = text::ToLower(req.Method);
  if (!verb.empty()) verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  const std::string where = verb + " \"" + RedactURL(req.URL) + "\": ";
  auto fail = [&](std::string_view why) { return std::unexpected(where + std::string(why)); };

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP client");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  // curl would otherwise wait for "100 Continue" before larger bodies.
  if (!addHeader("Expect:")) return fail("out of memory");
  for (const auto& [name, value] : req.Headers) {
    // A line break would smuggle extra header lines. The value stays out of
    // the message: it may be a credential.
    if (name.empty() || !validFieldText(value) || !validFieldText(name) ||
        name.find(':') != std::string::npos)
      return fail("invalid header field value for \"" + name + "\"");
    // "Name:" alone would make curl drop the header instead of sending it empty.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }

  Transfer t;
  t.limit = req.BodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  const char* protocols = req.HTTPSOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Verification is never turned off; a CA file only narrows whom to trust.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(req.ConnectTimeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(req.Timeout));
  if (!req.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.resp.Truncated))
    return fail(errbuf[0] != '\0' ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(rc)));

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.StatusCode = static_cast<int>(code);
  if (t.resp.Status.empty())
    t.resp.Status = std::to_string(code) + " " + std::string(StatusText(t.resp.StatusCode));
  return std::move(t.resp);
}

}  // namespace tessera::platform::http
