#include "platform/http/header.hpp"

#include <algorithm>
#include <array>

#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

namespace {

// Each byte of a token as it stands after a '-' (or first), at 256 + c, and
// elsewhere, at c; 0 for a byte outside the token set. Every field set on
// every answer passes here, so one lookup a byte does both the check and the
// case.
constexpr std::array<char, 512> kCase = [] {
  std::array<char, 512> t{};
  for (int c = 0; c < 256; ++c) {
    if (!text::detail::kTokenChars[static_cast<std::size_t>(c)]) continue;
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    t[256 + static_cast<std::size_t>(c)] = static_cast<char>(lower ? c - 'a' + 'A' : c);
    t[static_cast<std::size_t>(c)] = static_cast<char>(upper ? c - 'A' + 'a' : c);
  }
  return t;
}();

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Through a plain pointer: the loop keeps to registers.
  char* p = out.data();
  std::size_t after = 256;  // the row of the byte after a '-'
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char mapped = kCase[after + static_cast<unsigned char>(name[i])];
    if (mapped == 0) {
      out.assign(name);  // not a token: left as it came
      return out;
    }
    p[i] = mapped;
    after = mapped == '-' ? 256 : 0;
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return text::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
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

std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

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
