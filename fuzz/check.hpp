#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A broken invariant is a finding like a crash: say which, and abort so the
// driver (or libFuzzer) keeps the input.
#define FUZZ_CHECK(cond, what)                                                           \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tessera::fuzz {

// Consumes the input from the front, so one input can drive several values.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : s_(reinterpret_cast<const char*>(data), size) {}

  [[nodiscard]] bool Empty() const { return s_.empty(); }
  [[nodiscard]] std::string_view Rest() const { return s_; }

  uint8_t Byte() {
    if (s_.empty()) return 0;
    const auto c = static_cast<uint8_t>(s_.front());
    s_.remove_prefix(1);
    return c;
  }
  uint64_t Uint(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  bool Bool() { return (Byte() & 1) != 0; }
  // Text up to the next separator byte (or the end); the separator is dropped.
  std::string_view Part(char sep = '\n') {
    const auto at = s_.find(sep);
    const std::string_view p = s_.substr(0, at);
    s_.remove_prefix(at == std::string_view::npos ? s_.size() : at + 1);
    return p;
  }
  std::vector<std::string_view> Parts(char sep = '\n') {
    std::vector<std::string_view> out;
    while (!s_.empty()) out.push_back(Part(sep));
    return out;
  }

 private:
  std::string_view s_;
};

}  // namespace tessera::fuzz
