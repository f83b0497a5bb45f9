#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tessera::platform::oauth2 {

// One outbound answer, read in full (up to the caller's limit).
struct ClientResponse {
  int StatusCode = 0;
  std::string Status;       // "401 Unauthorized"
  std::string ContentType;  // as sent, parameters included
  std::string Body;
};

struct ClientRequest {
  std::string Method = "GET";  // "GET" or "POST"
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::seconds Timeout{30};
  // Bytes of the answer body kept; the rest is dropped unread.
  std::size_t BodyLimit = 1 << 20;
};

// Sends one request over libcurl (http and https only, redirects followed,
// certificates verified). Transport failures come back as
// `Method "url": reason`, with the url cut before its query so that secrets
// carried there never reach a log.
std::expected<ClientResponse, std::string> Do(const ClientRequest& req);

// The url without query and fragment.
std::string RedactedURL(std::string_view url);

// Form encoding: blank as "+", all but ALPHA / DIGIT / "-._~" as %XX.
std::string FormEscape(std::string_view s);

}  // namespace tessera::platform::oauth2
