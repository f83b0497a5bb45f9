// The answer writer both protocols share, and the header every answer gets.

#include <algorithm>
#include <stdexcept>

#include "platform/http/date.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/http/sniff.hpp"

namespace tessera::platform::http::detail {

// Returns true when the handler threw. The exception is logged and goes no further, and whatever
// the handler had already written to w is not undone here.
bool RunHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  try {
    handler(w, r);
    return false;
  } catch (const std::exception& e) {
    LogServerError("http: panic serving " + r.RemoteAddr + ": " + e.what());
  } catch (...) {
    LogServerError("http: panic serving " + r.RemoteAddr + ": unknown error");
  }
  return true;
}



void AnswerWriter::WriteHeader(int code) {
  // The first call wins; a later status or header change has no effect on the answer.
  if (wroteHeader_) return;
  if (code < 100 || code > 999) code = 500;
  wroteHeader_ = true;
  status_ = code;
  sent_ = std::move(header_);  // later changes to Header() do not reach the wire
  header_.Clear();
  if (const std::string* cl = sent_.Find("Content-Length"); cl && !cl->empty()) {
    try {
      declared_ = std::stoll(*cl);
      // The throw sends a negative length down the same path as an unreadable one: the header is
      // dropped and declared_ = -1 stands for no declared length.
      if (declared_ < 0) throw std::out_of_range("negative");
    } catch (...) {
      declared_ = -1;
      sent_.Del("Content-Length");
    }
  }
}

bool AnswerWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (failed_) return false;
  if (!BodyAllowedForStatus(status_)) return true;
  if (head_) {
    // The body is not sent, but its start still decides the sniffed type.
    if (headStart_.size() < 512) headStart_.append(data.substr(0, 512 - headStart_.size()));
    headBytes_ += data.size();
    return true;
  }
  if (declared_ >= 0) {
    // Bytes beyond the declared length are cut off: with 10 declared and 8 written, a write of 5
    // keeps 2 and still returns true.
    const auto room = static_cast<std::size_t>(std::max<long long>(0, declared_ - written_));
    if (data.size() > room) data = data.substr(0, room);
  }
  written_ += static_cast<long long>(data.size());
  buf_.append(data);
  if (buf_.size() >= kResponseBuffer) return FlushBuffer();
  return true;
}

void AnswerWriter::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  FlushBuffer();
}

void AnswerWriter::PrepareHeader(bool final) {
  // Before the handler has returned it may still ask for Header(): keep its
  // copy free of what only the wire gets.
  if (!final && !split_) {
    header_ = sent_;
    split_ = true;
  }
  // buf_ stays empty for a HEAD request, so the type is sniffed from headStart_ instead.
  PrepareResponseHeader(sent_, status_, head_ ? headStart_ : buf_);
  if (!BodyAllowedForStatus(status_)) {
    sent_.Del("Content-Length");
    sent_.Del("Transfer-Encoding");
  } else if (final && declared_ < 0 && !sent_.Has("Transfer-Encoding")) {
    if (!head_) {
      // The length is known only on the final call, when the whole body is still in buf_; an
      // earlier flush sends the header without it.
      sent_.Set("Content-Length", std::to_string(buf_.size()));
    } else if (headBytes_ > 0 && headBytes_ <= kResponseBuffer) {
      // For HEAD the counted size is named only from 1 byte up to kResponseBuffer; otherwise the
      // length is left out.
      sent_.Set("Content-Length", std::to_string(headBytes_));
    }
  }
}

bool AnswerWriter::ShortBody() const {
  // True when the handler promised more than it wrote, say 100 declared and 60 written.
  return !head_ && BodyAllowedForStatus(status_) && declared_ >= 0 && written_ < declared_;
}

void PrepareResponseHeader(Header& h, int status, std::string_view firstBytes) {
  // A type set by the handler wins, and an empty body gets none.
  if (BodyAllowedForStatus(status) && !h.Has("Content-Type") && !h.Has("Transfer-Encoding") &&
      !firstBytes.empty()) {
    h.Set("Content-Type", DetectContentType(firstBytes));
  }
  if (!h.Has("Date")) h.Set("Date", std::string(CurrentHttpDate()));
}

Header OwnAnswerHeader(const ServerConfig& config, std::size_t bodySize) {
  Header h = config.OwnAnswerHeaders;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The caller must send exactly bodySize bytes after this header.
  h.Set("Content-Length", std::to_string(bodySize));
  h.Set("Date", std::string(CurrentHttpDate()));
  return h;
}

}  // namespace tessera::platform::http::detail
