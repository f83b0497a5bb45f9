#pragma once

#include <memory>
#include <string>

#include "platform/http/servemux.hpp"

namespace tessera::mocks {

namespace http = platform::http;

// HOSTNAME as it was when the process started.
extern std::string hostname;
// The main server's HTTPS port in decimal; empty until Init.
extern std::string port;

// Hands the main server's HTTPS port to the mocks; call before CreateMockAPI.
void Init(int portFromMain);

// A stand-in identity provider for debug mode: /auth, /auth-wrong-state,
// /token, /userinfo, /admininfo and /logout, each for that exact path and
// any method. It checks nothing and keeps no state.
std::shared_ptr<http::ServeMux> CreateMockOAuth2();

// A stand-in data API for debug mode: every path answers one fixed JSON
// object, with CORS headers for the static origin on the main server's port.
std::shared_ptr<http::ServeMux> CreateMockAPI();

}  // namespace tessera::mocks
