#include "log/middleware.hpp"

#include <boost/json.hpp>
#include <memory>

#include "log/logger.hpp"
#include "platform/flag/quote.hpp"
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
      out += body;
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

std::string Quote(std::string_view s) { return platform::flag::Quote(s); }

platform::http::Handler Middleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string body;
    if (r.Body) {
      auto read = platform::http::ReadAll(*r.Body);
      if (!read) {
        Logger.Print("Body error : ", read.error());
        platform::http::Error(w, read.error(), platform::http::StatusInternalServerError);
        return;
      }
      body = std::move(*read);
    }
    r.Body = std::make_shared<platform::http::StringBody>(body);
    Logger.Println(r.Method, r.Url.Path, r.RemoteAddr, r.UserAgent());
    if (!body.empty()) Logger.Printf("BODY : {}", Quote(MaskPasswords(body)));
    next(w, r);
  };
}

}  // namespace tessera::log
