#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "platform/http/header.hpp"

namespace tessera::platform::http::detail {

// HeadError is why a request head was refused, for the answer the connection writes.
enum class HeadError { None, TargetTooLong, FieldTooLarge, TooManyFields, BadTransferCoding, UnknownTransferCoding };

// RequestParser is an HTTP/1.1 request parser that keeps its fields in our own Header: no
// per-field size ceiling of a container throws, every limit is ours and ends
// in an error code. The body is copied into the span set by SetBody, as
// Beast's buffer_body does (need_buffer once it is full).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // method, target and version are the request line's, header its fields,
  // hosts the number of Host fields; headError is set when the head is refused.
  std::string method;
  std::string target;
  int version = 11;
  http::Header header;
  int hosts = 0;
  HeadError headError = HeadError::None;

  // SetBody makes the body go to the n bytes at dst.
  void SetBody(char* dst, std::size_t n) {
    dst_ = dst;
    room_ = n;
  }
  // Room returns what is left of the span given to SetBody: n - Room() bytes
  // have been copied.
  [[nodiscard]] std::size_t Room() const { return room_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  char* dst_ = nullptr;
  std::size_t room_ = 0;
  std::size_t fields_ = 0;
  bool inTrailer_ = false;
};

}  // namespace tessera::platform::http::detail
