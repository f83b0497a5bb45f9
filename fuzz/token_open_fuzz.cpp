// Opening sealed tokens. Outside text must never open without the key; what
// the server sealed must open to the same value, and stop opening once it is
// changed in any place or has expired. Inner layers (inflating, the envelope)
// are reached by encrypting fuzz bytes under the key.

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/text/base64.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace {

namespace json = tessera::platform::json;
namespace text = tessera::platform::text;
namespace tokens = tessera::tokens;

struct Payload {
  std::string Login;
  std::int64_t Number = 0;
  bool Admin = false;
  std::vector<std::string> Roles;
  json::Bytes Raw;

  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("login", &Payload::Login), Field("number", &Payload::Number, OmitEmpty),
                  Field("admin", &Payload::Admin), Field("roles", &Payload::Roles, OmitEmpty),
                  Field("raw", &Payload::Raw, OmitEmpty));
  }
  bool operator==(const Payload&) const = default;
};

const tokens::manager& manager() {
  static const tokens::manager m{std::string("0123456789abcdef0123456789ABCDEF"), false};
  return m;
}

std::string rawDeflate(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

std::string sealRaw(std::string_view inner) {
  auto enc = tokens::Encrypt(inner, manager().key);
  FUZZ_CHECK(enc.has_value(), "encrypting with a 32-byte key failed");
  return text::Base64Encode(*enc);
}

// Fills a payload from the input, so that strings with any bytes are sealed.
Payload payloadOf(tessera::fuzz::Input& in) {
  Payload p;
  p.Admin = in.Bool();
  p.Number = static_cast<std::int64_t>(in.Uint(8));
  p.Login = std::string(in.Part('\0'));
  p.Raw.data = std::string(in.Part('\0'));
  for (auto part : in.Parts('\0')) p.Roles.emplace_back(part);
  return p;
}

// What the reader makes of a payload's text (invalid UTF-8 becomes U+FFFD).
Payload normalised(const Payload& p) {
  Payload n;
  json::Unmarshal(json::Marshal(p), n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const auto now = std::chrono::system_clock::now();
  tokens::now = [now] { return now; };
  const auto& m = manager();
  Payload out;

  switch (in.Byte() % 4) {
    case 0: {  // outside text as a token
      const auto opened = m.unstoreData(in.Rest(), out);
      FUZZ_CHECK(!opened, "text not sealed under the key opened");
      break;
    }
    case 1: {  // encrypted bytes that need not be DEFLATE
      const auto opened = m.unstoreData(sealRaw(in.Rest()), out);
      (void)opened;
      break;
    }
    case 2: {  // a compressed envelope of any text
      const std::string_view envelope = in.Rest();
      const auto opened = m.unstoreData(sealRaw(rawDeflate(envelope)), out);
      if (opened) {
        tokens::Token t;
        FUZZ_CHECK(json::Unmarshal(envelope, t).has_value(), "an unreadable envelope opened");
        FUZZ_CHECK(t.ExpiresAt >= std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(),
                   "an expired envelope opened");
      }
      break;
    }
    default: {  // what the server seals comes back, and only unchanged
      const std::size_t where = in.Uint(2);
      const uint8_t change = in.Byte();
      const Payload p = payloadOf(in);
      const auto token = m.CreateToken(p, now + std::chrono::hours(1));
      FUZZ_CHECK(token.has_value(), "sealing failed");
      FUZZ_CHECK(m.unstoreData(*token, out).has_value(), "a fresh token does not open");
      FUZZ_CHECK(out == normalised(p), "a token opened to another value");
      FUZZ_CHECK(text::Base64Decode(*token).has_value(), "a token is not standard base64");

      std::string changed = *token;
      const std::size_t i = where % changed.size();
      static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
      char c = alphabet[change % (sizeof alphabet - 1)];
      if (c == changed[i]) c = c == 'A' ? 'B' : 'A';
      changed[i] = c;
      Payload other;
      FUZZ_CHECK(!m.unstoreData(changed, other), "a changed token opened");

      const auto old = m.CreateToken(p, now - std::chrono::seconds(1));
      FUZZ_CHECK(old.has_value() && !m.unstoreData(*old, other), "an expired token opened");
      break;
    }
  }
  return 0;
}
