#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// "x-xsrf-token" -> "X-Xsrf-Token"; names holding characters outside the
// token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in insertion order; names are canonicalised on the way in and
// lookups ignore letter case. Set keeps a field's position when it replaces it,
// so middlewares control the order in which headers reach the wire.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // First value, or empty text when the field is absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] const std::string* Find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Find(name) != nullptr; }

  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tessera::platform::http
