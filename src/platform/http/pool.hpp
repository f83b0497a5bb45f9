#pragma once

#include <boost/asio/io_context.hpp>

namespace tessera::platform::http::detail {

// The process-wide I/O context, run by one thread per core from first use.
boost::asio::io_context& IoContext();

}  // namespace tessera::platform::http::detail
