#pragma once

// The one outbound HTTP client of the server (identity provider, ACME
// authority), on libcurl.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// ClientRequest is one outbound request. TLS peers are always verified.
struct ClientRequest {
  std::string Method = "GET";  // GET, HEAD or POST (any other is sent as a custom method)
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent for POST
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Bound on the whole exchange, connection and redirects included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // Bytes of the answer body kept; the rest is not read (see ClientResponse::Truncated).
  std::size_t BodyLimit = 1 << 20;
  // With https only, a plain-http URL (or redirect) is refused.
  bool HTTPSOnly = false;
  bool FollowRedirects = false;
  // A CA bundle that replaces the system's trust anchors; empty keeps them.
  std::string CAFile;
  std::string UserAgent;  // empty: no User-Agent header
};

// ClientResponse is the final answer of an exchange (after redirects, if followed).
struct ClientResponse {
  int StatusCode = 0;
  std::string Status;                                        // "401 Unauthorized"
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-case, wire order
  std::string Body;
  bool Truncated = false;  // the body went past the request's BodyLimit

  // HeaderValue is the first value of the header name (any case), or empty.
  [[nodiscard]] std::string HeaderValue(std::string_view name) const;
};

// Do sends one request and reads its answer. A transport failure comes back
// as `Get "url": reason`, with the url cut before its query, so that secrets
// carried in a query never reach a log.
std::expected<ClientResponse, std::string> Do(const ClientRequest& req);

// RedactURL is url without its query and fragment, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace tessera::platform::http
