#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::platform::http {

// CanonicalHeaderKey returns the canonical form of a field name:
// "x-xsrf-token" -> "X-Xsrf-Token"; names holding characters outside the token
// set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header holds header fields in insertion order; names are canonicalised on
// the way in and lookups ignore letter case. Set keeps a field's position when
// it replaces it, so middlewares control the order in which headers reach the
// wire.
class Header {
 public:
  // Field is one header field: its canonical name and its value.
  using Field = std::pair<std::string, std::string>;

  // Set replaces every value of name with value, in the place of the first.
  void Set(std::string_view name, std::string value);
  // Add appends a field, keeping those of the same name.
  void Add(std::string_view name, std::string value);
  // Del removes every field of that name.
  void Del(std::string_view name);
  // Get returns the first value, or empty text when the field is absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  // Find returns the first value, or nullptr when the field is absent.
  [[nodiscard]] const std::string* Find(std::string_view name) const;
  // Values returns every value of that name, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  // Has is true when a field of that name is present.
  [[nodiscard]] bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Fields returns every field in order.
  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  // Empty is true when there is no field.
  [[nodiscard]] bool Empty() const { return fields_.empty(); }
  // Clear removes every field.
  void Clear() { fields_.clear(); }
  // Reserve makes room for n fields.
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tessera::platform::http
