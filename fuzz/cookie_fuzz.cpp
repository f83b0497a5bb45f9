// Cookie headers from the input, one header per line. Every cookie read has a
// valid name and a value free of separators; reading by name picks exactly
// the cookies of that name; and writing the cookies read as one header reads
// back the same list.

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace {

namespace http = tessera::platform::http;

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool sameList(const std::vector<http::Cookie>& a, const std::vector<http::Cookie>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const std::string asked(in.Part());
  http::Request r = http::NewRequest("GET", "/");
  for (auto line : in.Parts()) {
    // A line starting with "!" is some other header, which must be left alone.
    if (!line.empty() && line[0] == '!') {
      r.Header.Add("X-Other", std::string(line.substr(1)));
    } else {
      r.Header.Add("Cookie", std::string(line));
    }
  }

  const auto all = http::ReadCookies(r.Header);
  std::string rewritten;
  for (const auto& c : all) {
    FUZZ_CHECK(!c.Name.empty(), "a cookie without a name");
    for (unsigned char ch : c.Name)
      FUZZ_CHECK(isTokenChar(ch), "a cookie name with a character outside a token");
    for (unsigned char ch : c.Value) {
      FUZZ_CHECK(ch != ';' && ch != '"' && ch != '\\' && ch >= 0x20 && ch < 0x7f,
                 "a cookie value with a separator or control byte");
    }
    const std::string one = c.String();
    FUZZ_CHECK(!one.empty(), "a cookie read cannot be written");
    if (!rewritten.empty()) rewritten += "; ";
    rewritten += one;
  }

  for (const std::string& name : {asked, all.empty() ? std::string("x") : all.back().Name}) {
    if (name.empty()) continue;
    std::vector<http::Cookie> want;
    for (const auto& c : all) {
      if (c.Name == name) want.push_back(c);
    }
    FUZZ_CHECK(sameList(http::ReadCookies(r.Header, name), want), "reading by name is not the filtered list");
    const auto first = http::GetCookie(r, name);
    FUZZ_CHECK(first.has_value() == !want.empty(), "GetCookie disagrees with ReadCookies");
    if (first)
      FUZZ_CHECK(first->Value == want.front().Value, "GetCookie is not the first cookie of the name");
  }

  http::Header again;
  again.Add("Cookie", rewritten);
  FUZZ_CHECK(sameList(http::ReadCookies(again), all), "cookies written as one header read back changed");
  return 0;
}
