#include "log/middleware.hpp"

#include <algorithm>
#include <cstring>
#include <boost/json.hpp>
#include <memory>

#include "log/logger.hpp"
#include "platform/text/quote.hpp"
#include "platform/http/body.hpp"

namespace tessera::log {

namespace json = boost::json;

namespace {

bool isPasswordName(std::string_view name) {
  constexpr std::string_view kName = "password";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Replaces every password member's value; true when there was one.
bool mask(json::value& v) {
  bool found = false;
  if (auto* obj = v.if_object()) {
    for (auto& member : *obj) {
      if (isPasswordName(member.key())) {
        // An already masked value keeps the text as it is.
        if (const auto* str = member.value().if_string(); str != nullptr && *str == "***") continue;
        member.value() = "***";
        found = true;
      } else {
        found = mask(member.value()) || found;
      }
    }
  } else if (auto* arr = v.if_array()) {
    for (auto& item : *arr) found = mask(item) || found;
  }
  return found;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Text that is no complete JSON value (a form body, a cut-off JSON body) may
// still carry a password: the value after every "password" followed by ":"
// or "=" is masked, a quoted value up to its closing quote, any other up to
// the next separator.
std::string maskText(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (text.size() - i >= 8 && isPasswordName(text.substr(i, 8))) {
      std::size_t j = i + 8;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) j++;
      while (j < text.size() && isSpace(text[j])) j++;
      if (j < text.size() && (text[j] == ':' || text[j] == '=')) {
        j++;
        while (j < text.size() && isSpace(text[j])) j++;
        out.append(text.substr(at, j - at));
        if (j < text.size() && text[j] == '"') {
          std::size_t k = j + 1;
          while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
          out += "\"***";
          if (k < text.size()) out += '"';
          i = std::min(k + 1, text.size());
        } else {
          std::size_t k = j;
          while (k < text.size() && std::string_view("&,;}] \t\r\n").find(text[k]) == std::string_view::npos) k++;
          out += "***";
          i = k;
        }
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string MaskPasswords(std::string_view body) {
  std::string out;
  // The server's JSON reading takes the first value and ignores what follows,
  // so every complete value in a row is masked, not only a sole one.
  while (!body.empty()) {
    std::size_t ws = 0;
    while (ws < body.size() && isSpace(body[ws])) ws++;
    if (ws == body.size()) {
      out += body;
      break;
    }
    json::parse_options opt;
    // Deep or not quite valid JSON must still be masked rather than logged raw.
    opt.max_depth = 1000;
    opt.allow_invalid_utf8 = true;
    json::stream_parser p({}, opt);
    json::error_code ec;
    std::size_t used = p.write_some(body.data() + ws, body.size() - ws, ec);
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) {
      out += maskText(body);
      break;
    }
    // The parser also eats whitespace after the value; a value never ends
    // in whitespace, so give it back to the text that follows.
    while (used > 0 && isSpace(body[ws + used - 1])) used--;
    json::value v = p.release();
    out += body.substr(0, ws);
    // Values without a password keep their exact text.
    if (mask(v)) {
      out += json::serialize(v);
    } else {
      out += body.substr(ws, used);
    }
    body.remove_prefix(ws + used);
  }
  return out;
}

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

namespace {

// Hands on the bytes read for the log, then the rest from the connection, so
// the handler sees the whole body while the log holds only its start.
class PrefixedBody final : public platform::http::Body {
 public:
  PrefixedBody(std::string prefix, std::shared_ptr<platform::http::Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      const std::size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(dst, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!rest_) return 0;
    return rest_->Read(dst, n);
  }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  std::shared_ptr<platform::http::Body> rest_;
};

}  // namespace

platform::http::Handler Middleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string body;
    bool ended = true;
    if (r.Body) {
      // Only the start of a body is logged, so a large upload streams to its
      // handler instead of being held here whole.
      char buf[16384];
      for (;;) {
        if (body.size() >= LoggedBodyBytes) {
          ended = false;
          break;
        }
        auto n = r.Body->Read(buf, std::min(sizeof buf, LoggedBodyBytes - body.size()));
        if (!n) {
          Logger.Print("Body error : ", n.error());
          platform::http::Error(w, n.error(), platform::http::StatusInternalServerError);
          return;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    Logger.Println(r.Method, r.Url.Path, r.RemoteAddr, r.UserAgent());
    if (!body.empty()) Logger.Printf("BODY : {}", Quote(MaskPasswords(body)));
    r.Body = std::make_shared<PrefixedBody>(std::move(body), ended ? nullptr : r.Body);
    next(w, r);
  };
}

}  // namespace tessera::log
