#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// Values is a parsed query or form: values per key in the order they came.
class Values {
 public:
  // Add appends a value to those of key.
  void Add(std::string key, std::string value);
  // Set replaces every value of key with value.
  void Set(std::string key, std::string value);
  // Get returns the first value of key, or empty text.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // Has is true when key has a value, even an empty one.
  [[nodiscard]] bool Has(std::string_view key) const;
  // All returns every value of key, in order.
  [[nodiscard]] std::vector<std::string> All(std::string_view key) const;
  // Pairs returns every key and value in the order they came.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // Encode returns the form encoding, keys sorted (stable for equal keys).
  [[nodiscard]] std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// ParseQuery parses "a=1&b=2"; pairs that fail to decode are skipped. "+" is a space.
Values ParseQuery(std::string_view query);

// Unescape undoes percent-encoding, or gives nothing for a bad escape. With
// plusAsSpace "+" becomes a blank (query and form).
std::optional<std::string> Unescape(std::string_view s, bool plusAsSpace);
// QueryEscape escapes s for a query or form: blank as "+", all but ALPHA /
// DIGIT / "-._~" as %XX.
std::string QueryEscape(std::string_view s);
// PathEscape escapes a path for use in a URL: "/" stays, reserved and
// non-ASCII bytes become %XX.
std::string PathEscape(std::string_view s);

// URL is a request target or URL reference split into its parts.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;      // decoded
  std::string RawPath;   // the escaped form when it differs from PathEscape(Path), else empty
  std::string RawQuery;  // without "?"
  std::string Fragment;

  // EscapedPath returns RawPath when it is a valid encoding of Path, else PathEscape(Path).
  [[nodiscard]] std::string EscapedPath() const;
  // RequestURI returns the escaped path plus "?" and the query when there is one.
  [[nodiscard]] std::string RequestURI() const;
  // Query parses RawQuery.
  [[nodiscard]] Values Query() const { return ParseQuery(RawQuery); }
  // IsAbs is true for an absolute URL, one with a scheme.
  [[nodiscard]] bool IsAbs() const { return !Scheme.empty(); }
};

// ParseRequestURI parses an origin-form request target ("/a%20b?x=1") or an
// absolute URL.
std::optional<URL> ParseRequestURI(std::string_view target);
// ParseURL parses any URL reference (absolute, or relative such as "../x?y").
std::optional<URL> ParseURL(std::string_view ref);

// CleanPath resolves "." and ".." and repeated slashes; keeps a trailing
// slash; "" -> "/".
std::string CleanPath(std::string_view p);

}  // namespace tessera::platform::http
