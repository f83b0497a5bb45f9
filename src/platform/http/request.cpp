/*
 * Gathers a request's form values on demand and builds requests from plain strings. Form does the
 * work once and keeps the values and a possible body error behind shared pointers; FormValue and
 * ParseForm both go through it. Copies made after the first parse share its result.
 */
#include "platform/http/request.hpp"

#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

namespace {

bool isFormBody(const Request& r) {
  if (r.Method != "POST" && r.Method != "PUT" && r.Method != "PATCH") return false;
  // Held in a local because the view below points into it; without a ';' the whole value is
  // compared.
  const std::string ct = r.Header.Get("Content-Type");
  return text::EqualFold(text::TrimOWS(std::string_view(ct).substr(0, ct.find(';'))),
                         "application/x-www-form-urlencoded");
}

}  // namespace

const Values& Request::Form() {
  if (form_) return *form_;
  auto form = std::make_shared<Values>();
  if (isFormBody(*this) && Body) {
    if (auto body = ReadBody(*this)) {
      const Values posted = ParseQuery(*body);
      // Added before the query's values, which is what lets the body's win.
      for (const auto& [k, v] : posted.Pairs()) form->Add(k, v);
    } else {
      formError_ = std::make_shared<BodyError>(std::move(body.error()));
    }
  }
  const Values query = Url.Query();
  for (const auto& [k, v] : query.Pairs()) form->Add(k, v);
  form_ = std::move(form);
  return *form_;
}

std::expected<void, BodyError> Request::ParseForm() {
  (void)Form();
  if (formError_) return std::unexpected(*formError_);
  return {};
}

std::string Request::FormValue(std::string_view key) { return Form().Get(key); }

Request NewRequest(std::string method, std::string_view target, std::string body) {
  Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  // A target that does not parse leaves Url as constructed.
  if (auto u = ParseRequestURI(target)) r.Url = std::move(*u);
  r.Host = r.Url.Host.empty() ? "example.com" : r.Url.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  r.Body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace tessera::platform::http
