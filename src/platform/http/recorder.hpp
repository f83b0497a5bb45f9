#pragma once

#include <string>

#include "platform/http/response.hpp"

namespace tessera::platform::http {

// ResponseWriter that keeps the answer in memory, for handler tests. It
// applies the same defaults as the server: 200 on first write, sniffed
// Content-Type when none is set.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;
  [[nodiscard]] bool HeaderWritten() const override { return wroteHeader_; }

  int Code = 200;
  std::string Body;
  // The header as it was when the status was sent.
  http::Header SentHeader;

 private:
  http::Header header_;
  bool wroteHeader_ = false;
};

}  // namespace tessera::platform::http
