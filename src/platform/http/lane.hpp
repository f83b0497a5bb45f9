#pragma once

#include <functional>

namespace tessera::platform::http {

// RunBlocking runs fn, which blocks or burns the CPU for milliseconds (bcrypt,
// SQLite, PostgreSQL, libcurl, MaxMind), on the bounded worker lane and
// suspends the calling handler until fn has returned, without holding the
// thread that serves the connection. Returns false without running fn when the
// lane's queue is full; the caller then answers 503 with Retry-After. Called
// outside a handler, it runs fn inline.
bool RunBlocking(const std::function<void()>& fn);

}  // namespace tessera::platform::http
