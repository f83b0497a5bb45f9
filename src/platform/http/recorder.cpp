/*
 * Keeps a handler's answer in memory; the first status freezes a copy of the header, so later
 * header changes do not reach SentHeader.
 */
#include "platform/http/recorder.hpp"

#include "platform/http/sniff.hpp"

namespace tessera::platform::http {

void ResponseRecorder::WriteHeader(int code) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  Code = code;
  SentHeader = header_;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (!wroteHeader_) {
    if (!header_.Has("Content-Type") && !header_.Has("Transfer-Encoding")) {
      // Must precede WriteHeader, which takes the copy.
      header_.Set("Content-Type", DetectContentType(data));
    }
    WriteHeader(200);
  }
  Body.append(data);
  return true;
}

}  // namespace tessera::platform::http
