#include "platform/http/h1_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/limits.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {


// The only coding a request body may carry here is chunked, once and last.
// Anything else is refused rather than guessed at: a body read the wrong way
// would be parsed as the next request.
HeadError checkTransferCoding(std::string_view value) {
  bool sawChunked = false;
  bool sawOther = false;
  std::size_t items = 0;
  while (true) {
    const auto comma = value.find(',');
    const auto item = text::TrimOWS(value.substr(0, comma));
    // Empty list items are skipped: "chunked," passes, while "," alone leaves items at 0 and is
    // malformed.
    if (!item.empty()) {
      ++items;
      if (sawChunked) return HeadError::BadTransferCoding;  // chunked must come last
      if (text::EqualFold(item, "chunked"))
        sawChunked = true;
      else
        sawOther = true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (items == 0) return HeadError::BadTransferCoding;
  // "gzip, chunked" ends here as unknown; "chunked, gzip" has already failed in the loop as
  // malformed.
  if (sawOther) return HeadError::UnknownTransferCoding;
  return HeadError::None;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(limits::kHeadBytes));
  // Beast's default body limit would otherwise fail large uploads.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code& ec) {
  if (t.size() >= limits::kRequestTarget) {
    headError = HeadError::TargetTooLong;
    ec = bhttp::error::header_limit;
    return;
  }
  // Copied, because the views point into the connection's buffer, which is consumed after put().
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) {
  if (name.size() + value.size() >= limits::kFieldBytes) {
    headError = HeadError::FieldTooLarge;
    ec = bhttp::error::header_limit;
    return;
  }
  if (++fields_ > limits::kFields) {
    headError = HeadError::TooManyFields;
    ec = bhttp::error::header_limit;
    return;
  }
  if (inTrailer_) return;  // trailer fields are read and dropped
  if (f == bhttp::field::transfer_encoding) {
    headError = checkTransferCoding(std::string_view(value.data(), value.size()));
    if (headError != HeadError::None) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
  }
  if (f == bhttp::field::host) ++hosts;
  // Room for a browser's fields at once, instead of growing field by field.
  if (header.Empty()) header.Reserve(16);
  header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) { inTrailer_ = true; }

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (dst_ == nullptr || room_ == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(room_, body.size());
  std::memcpy(dst_, body.data(), n);
  dst_ += n;
  room_ -= n;
  // With room for 100 and 250 bytes at hand, 100 are copied and reported as used; the other 150
  // stay in the caller's buffer for the next SetBody.
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace tessera::platform::http::detail
