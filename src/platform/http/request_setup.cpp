/*
 * Turns a parsed request head into the Request a handler sees, or into a 400 with its text. Both
 * protocol branches settle the host, parse the target and report whether the client waits for 100
 * Continue, but they find the host in different places and check in a different order. After a
 * refusal r is partly filled and not fit to hand on.
 */
#include "platform/http/request_setup.hpp"

#include <cstring>

#include "platform/http/url.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http::detail {

namespace {

const char* const kMissingHost = "400 Bad Request: missing required Host header";
const char* const kTooManyHosts = "400 Bad Request: too many Host headers";
const char* const kMalformedHost = "400 Bad Request: malformed Host header";
const char* const kBadRequest = "400 Bad Request";

std::unexpected<Refusal> refuse(const char* text) { return std::unexpected(Refusal{400, text}); }

}  // namespace

bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != '\0' && std::strchr("!$&'()*+,-.:;=[]_~%", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

std::expected<SetUp, Refusal> SetUpRequest(RequestHead head, Request& r) {
  r.Method = std::move(head.method);
  r.RequestURI = std::move(head.target);
  r.Header = std::move(head.header);
  SetUp out;

  if (head.http2) {
    r.Proto = "HTTP/2.0";
    const auto hosts = r.Header.Values("Host");
    if (hosts.size() > 1) return refuse(kTooManyHosts);
    // :authority names the host; a Host field stands in when it is absent
    // and may not contradict it.
    if (!head.authority.empty() && !hosts.empty() && hosts.front() != head.authority) return refuse(kMalformedHost);
    r.Host = !head.authority.empty() ? std::move(head.authority) : (hosts.empty() ? std::string() : hosts.front());
    if (r.Host.empty()) return refuse(kMissingHost);
    if (!ValidHostHeader(r.Host)) return refuse(kMalformedHost);
    auto url = ParseRequestURI(r.RequestURI);
    if (!url) return refuse(kBadRequest);
    r.Url = std::move(*url);
    out.expectContinue = text::EqualFold(r.Header.Get("Expect"), "100-continue");
  } else {
    const bool http10 = head.version < 11;
    r.Proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
    r.Host = r.Header.Get("Host");
    auto url = ParseRequestURI(r.RequestURI);
    if (!url) return refuse(kBadRequest);
    r.Url = std::move(*url);
    // An absolute-form target names the host itself.
    if (!r.Url.Host.empty()) r.Host = r.Url.Host;
    if (head.hostFields > 1) return refuse(kTooManyHosts);
    // Counts fields, not content: an HTTP/1.1 request with one empty Host field passes, while
    // HTTP/2 above refuses an empty host. An absolute-form target does not excuse a missing field.
    if (head.hostFields == 0 && !http10) return refuse(kMissingHost);
    if (!ValidHostHeader(r.Host)) return refuse(kMalformedHost);
    out.expectContinue = !http10 && text::EqualFold(r.Header.Get("Expect"), "100-continue");
  }
  // r.Host now holds the host, so absolute-form and origin-form targets look alike to handlers.
  r.Url.Host.clear();
  r.Url.Scheme.clear();
  return out;
}

Deadlines RequestDeadlines(std::chrono::seconds readTimeout, std::chrono::seconds writeTimeout,
                           Clock::time_point headEnd) {
  // Both run from headEnd, so with 5 s and 10 s the answer must be done 10 s after the head, body
  // reading included. A time-out of zero or less leaves its field empty.
  Deadlines d;
  if (readTimeout.count() > 0) d.read = headEnd + readTimeout;
  if (writeTimeout.count() > 0) d.write = headEnd + writeTimeout;
  return d;
}

}  // namespace tessera::platform::http::detail
