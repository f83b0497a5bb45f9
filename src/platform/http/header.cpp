/*
 * Keeps header fields as an ordered list of name and value pairs in which a name may repeat. Names
 * are put in canonical form when stored, yet lookups still ignore case.
 */
#include "platform/http/header.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Gives back the original name, not out, whose earlier letters may already have changed case.
    if (!text::IsTokenChar(c)) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after a hyphen is raised, the others lowered: "content-TYPE" becomes
    // "Content-Type".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return text::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  // The first match keeps its place in the order.
  it->second = std::move(value);
  // Later duplicates go: Set replaces every earlier value.
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return text::EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

// An absent field and one with an empty value look the same here; Find tells them apart.
std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// Returns the first match as a pointer into the list, so don't hold it across a Set, Add or Del.
const std::string* Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace tessera::platform::http
