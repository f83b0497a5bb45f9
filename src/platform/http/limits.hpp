#pragma once

// What one client may make the server hold, in one place. The README's
// "Limits" table lists the same figures.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessera::platform::http::limits {

// kHeadBytes bounds a request head (request line and fields, HTTP/1.1) or
// decoded header list (HTTP/2); more gets 431.
inline constexpr std::size_t kHeadBytes = 1 << 20;
// kFieldBytes bounds one field (name and value together), on either protocol;
// more gets 431.
inline constexpr std::size_t kFieldBytes = 64 * 1024;
// kRequestTarget bounds the request target; longer gets 414.
inline constexpr std::size_t kRequestTarget = 64 * 1024;
// kFields is the most fields one head may have.
inline constexpr std::size_t kFields = 1000;
// kDrainBytes is how much of a body a handler left unread is skipped before
// the next request; beyond it the connection closes.
inline constexpr std::size_t kDrainBytes = 256 * 1024;

// kHandshakeTimeout is the time a TLS handshake must be done within.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// kHeaderTimeout is the default time for a request head to be complete,
// counted from its first byte.
inline constexpr std::chrono::seconds kHeaderTimeout{10};

// HTTP/2.
// kConcurrentStreams is the most streams one connection may have open.
inline constexpr std::uint32_t kConcurrentStreams = 250;
// kConnectionHeaderBytes bounds the decoded header lists of all streams of
// one connection still held; a new stream beyond it is refused.
inline constexpr std::size_t kConnectionHeaderBytes = 4 << 20;
// kStreamAnswerBuffer is how much of one answer is queued for a client that
// does not read.
inline constexpr std::size_t kStreamAnswerBuffer = 64 * 1024;
// kConnectionWindow is the connection-level receive window.
inline constexpr std::int32_t kConnectionWindow = 1 << 20;

}  // namespace tessera::platform::http::limits
