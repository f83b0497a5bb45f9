// The server-name reader of the first TLS record, on any bytes and on well
// formed ClientHellos built from the input. It never reads outside the bytes
// it is given, and a well formed hello yields exactly the name it carries.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/http/server_internal.hpp"

namespace {

namespace detail = tessera::platform::http::detail;

void put16(std::vector<uint8_t>& b, std::size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A ClientHello record: session id, cipher suites and extensions from the
// input, with a server_name extension at a chosen place when name is set.
std::vector<uint8_t> hello(tessera::fuzz::Input& in, const std::optional<std::string>& name) {
  std::vector<uint8_t> body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(in.Byte());
  const std::size_t sid = in.Byte() % 33;
  body.push_back(static_cast<uint8_t>(sid));
  for (std::size_t i = 0; i < sid; ++i) body.push_back(in.Byte());
  const std::size_t suites = 2 * (1 + in.Byte() % 16);
  put16(body, suites);
  for (std::size_t i = 0; i < suites; ++i) body.push_back(in.Byte());
  body.push_back(1);
  body.push_back(0);

  std::vector<uint8_t> ext;
  const int before = in.Byte() % 4;
  auto other = [&] {
    const unsigned type = 1 + static_cast<unsigned>(in.Uint(2) % 0xfffe);
    const std::size_t len = in.Byte() % 32;
    put16(ext, type);
    put16(ext, len);
    for (std::size_t i = 0; i < len; ++i) ext.push_back(in.Byte());
  };
  for (int i = 0; i < before; ++i) other();
  if (name) {
    put16(ext, 0);
    put16(ext, name->size() + 5);
    put16(ext, name->size() + 3);
    ext.push_back(0);
    put16(ext, name->size());
    ext.insert(ext.end(), name->begin(), name->end());
  }
  for (int i = in.Byte() % 3; i > 0; --i) other();
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {22, 3, 1};
  put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Runs the reader on a copy of exactly n bytes, so that reading past them
// is an error AddressSanitizer reports.
std::optional<std::string> serverName(const uint8_t* p, std::size_t n, bool& malformed) {
  std::vector<uint8_t> copy(p, p + n);
  return detail::ServerNameOf(copy.data(), n, malformed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool malformed = false;
  const auto any = serverName(data, size, malformed);
  if (size < 5) FUZZ_CHECK(!any && !malformed, "fewer than five bytes were not reported incomplete");
  if (size >= 1 && data[0] != 22 && size >= 5) FUZZ_CHECK(malformed, "a record that is no handshake");
  if (any) FUZZ_CHECK(any->size() <= size, "a name longer than the record");

  if (size == 0) return 0;
  tessera::fuzz::Input in(data + 1, size - 1);
  std::optional<std::string> name;
  if (data[0] & 1) name = std::string(in.Part('\0').substr(0, 255));
  const auto rec = hello(in, name);
  const auto got = serverName(rec.data(), rec.size(), malformed);
  FUZZ_CHECK(!malformed, "a well formed hello was called malformed");
  FUZZ_CHECK(got.has_value(), "a complete hello was taken as incomplete");
  FUZZ_CHECK(*got == name.value_or(""), "a well formed hello gave another name");
  // Any shorter prefix is still incomplete.
  const std::size_t cut = in.Uint(2) % rec.size();
  FUZZ_CHECK(!serverName(rec.data(), cut, malformed).has_value(), "a cut hello was taken as complete");
  return 0;
}
