#include "platform/http/server_internal.hpp"

namespace tessera::platform::http::detail {

// HTTP/2 is offered through ALPN only once a session implementation exists.
bool Http2Available() { return false; }

void ServeHttp2(std::shared_ptr<ServerState>, std::unique_ptr<TlsStream> stream, std::string) {
  boost::beast::get_lowest_layer(*stream).close();
}

}  // namespace tessera::platform::http::detail
