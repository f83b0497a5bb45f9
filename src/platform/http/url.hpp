#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// Parsed query or form: values per key in the order they came.
class Values {
 public:
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  // First value, or empty text.
  [[nodiscard]] std::string Get(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> All(std::string_view key) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // Form encoding, keys sorted (stable for equal keys).
  [[nodiscard]] std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2"; pairs that fail to decode are skipped. "+" is a space.
Values ParseQuery(std::string_view query);

// Percent-decoding. With plusAsSpace "+" becomes a blank (query and form).
std::optional<std::string> Unescape(std::string_view s, bool plusAsSpace);
// Form encoding: blank as "+", all but ALPHA / DIGIT / "-._~" as %XX.
std::string QueryEscape(std::string_view s);
// Escapes a path for use in a URL: "/" stays, reserved and non-ASCII bytes become %XX.
std::string PathEscape(std::string_view s);

// The request target split into its parts.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;      // decoded
  std::string RawPath;   // the escaped form when it differs from PathEscape(Path), else empty
  std::string RawQuery;  // without "?"
  std::string Fragment;

  // The escaped path: RawPath when it is a valid encoding of Path, else PathEscape(Path).
  [[nodiscard]] std::string EscapedPath() const;
  // Escaped path plus "?" and the query when there is one.
  [[nodiscard]] std::string RequestURI() const;
  [[nodiscard]] Values Query() const { return ParseQuery(RawQuery); }
  [[nodiscard]] bool IsAbs() const { return !Scheme.empty(); }
};

// Parses an origin-form request target ("/a%20b?x=1") or an absolute URL.
std::optional<URL> ParseRequestURI(std::string_view target);
// Parses any URL reference (absolute, or relative such as "../x?y").
std::optional<URL> ParseURL(std::string_view ref);

// Resolves "." and ".." and repeated slashes; keeps a trailing slash; "" -> "/".
std::string CleanPath(std::string_view p);

}  // namespace tessera::platform::http
