#pragma once

// One request set-up for both protocols: from what the wire delivered to the
// Request a handler sees, or the 400 the server answers instead.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http::detail {

// RequestHead is a request head as either protocol parsed it.
struct RequestHead {
  bool http2 = false;
  int version = 11;          // 10 or 11 on HTTP/1.x
  std::string method;
  std::string target;        // the request target (HTTP/1.1) or :path (HTTP/2)
  std::string authority;     // :authority (HTTP/2 only)
  Header header;             // the fields, Cookie fields already joined on HTTP/2
  int hostFields = 0;        // Host fields received
};

// Refusal is what the server answers a head it refuses.
struct Refusal {
  int status = 400;
  std::string text;
};

// SetUp is what the connection must do besides handing the request on.
struct SetUp {
  bool expectContinue = false;  // the client waits for 100 Continue before the body
};

// SetUpRequest fills r's method, target, protocol, header, host and URL from
// head, applying the Host and :authority rules.
std::expected<SetUp, Refusal> SetUpRequest(RequestHead head, Request& r);

// Clock is the clock of the deadlines.
using Clock = std::chrono::steady_clock;

// Deadlines of one request: read covers its body, write its answer.
struct Deadlines {
  std::optional<Clock::time_point> read;
  std::optional<Clock::time_point> write;
};
// RequestDeadlines counts both from the end of the head; zero time-outs set none.
Deadlines RequestDeadlines(std::chrono::seconds readTimeout, std::chrono::seconds writeTimeout,
                           Clock::time_point headEnd);

// ValidHostHeader is true when the Host value has only characters a host
// (with port) can hold.
bool ValidHostHeader(std::string_view host);

}  // namespace tessera::platform::http::detail
