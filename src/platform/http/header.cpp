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

// The names set on every answer are few and come again and again: the last
// canonical form in each slot is kept per thread, and found again after a
// comparison byte for byte. Long names are not kept (nor bound the memory).
constexpr std::size_t kMemoSlots = 32;
constexpr std::size_t kMemoLongest = 40;
struct KeyMemo {
  std::string name;
  std::string key;
};
thread_local std::array<KeyMemo, kMemoSlots> keyMemo;

std::string canonical(std::string_view name) {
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

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  const std::size_t n = name.size();
  if (n == 0 || n > kMemoLongest) return canonical(name);
  const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
  KeyMemo& m = keyMemo[(n + 7 * at(0) + 3 * at(n - 1) + at(n / 2)) % kMemoSlots];
  if (m.name == name) return m.key;
  m.key = canonical(name);
  m.name.assign(name);
  return m.key;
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
