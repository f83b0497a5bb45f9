#pragma once

#include <string>

#include "platform/http/response.hpp"

namespace tessera::platform::http {

// ResponseRecorder is a ResponseWriter that keeps the answer in memory, for
// handler tests. It applies the same defaults as the server: 200 on first
// write, sniffed Content-Type when none is set.
class ResponseRecorder final : public ResponseWriter {
 public:
  // Header returns the header to send; SentHeader keeps what was sent.
  http::Header& Header() override { return header_; }
  // WriteHeader records code and the header; only the first call counts.
  void WriteHeader(int code) override;
  // Write appends data to Body, sending 200 first when no status was sent.
  bool Write(std::string_view data) override;
  // HeaderWritten is true once the status has been recorded.
  [[nodiscard]] bool HeaderWritten() const override { return wroteHeader_; }

  // Code is the status sent; 200 until one is.
  int Code = 200;
  // Body is every byte written.
  std::string Body;
  // SentHeader is the header as it was when the status was sent.
  http::Header SentHeader;

 private:
  http::Header header_;
  bool wroteHeader_ = false;
};

}  // namespace tessera::platform::http
