// The request log's password masking. In a body of JSON values, the text of
// every member named "password" (in any letter case) is gone from the masked
// copy; bodies without such a member come through unchanged; masking twice
// is masking once.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "log/middleware.hpp"
#include "platform/json/json.hpp"

namespace {

namespace json = tessera::platform::json;

bool containsFolded(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();

  if (mode % 2 == 0) {  // any body
    const std::string_view body = in.Rest();
    const std::string masked = tessera::log::MaskPasswords(body);
    if (!containsFolded(body, "password") && body.find('\\') == std::string_view::npos) {
      FUZZ_CHECK(masked == body, "a body without a password member changed");
    }
    FUZZ_CHECK(tessera::log::MaskPasswords(masked) == masked, "masking twice differs from masking once");
    return 0;
  }

  // A body that carries a known secret as the value of a password member,
  // nested in the input's own JSON.
  static constexpr const char* names[] = {"password", "Password", "PASSWORD", "pAsSwOrD"};
  const std::string secret = "S3cr3t-" + std::string(in.Part('\0'));
  const std::string name = names[(mode >> 1) % 4];
  const std::string before(in.Part('\0'));
  const std::string after(in.Part('\0'));
  const std::string trailer(in.Rest());
  std::string member = json::Quote(name) + ":" + json::Quote(secret);
  std::string value;
  switch ((mode >> 3) % 4) {
    case 0:
      value = "{" + member + "}";
      break;
    case 1:
      value = "{\"user\":{" + member + "},\"list\":[1,2]}";
      break;
    case 2:
      value = "[{\"a\":null},{" + member + ",\"login\":\"x\"}]";
      break;
    default:
      value = "{\"deep\":[[[{" + member + "}]]]}";
      break;
  }
  const std::string body = before + value + after + trailer;
  // Only a first value the server's reader would take, holding the secret,
  // and no other copy of it in the text around.
  boost::json::value probe;
  if (!json::Unmarshal(body, probe)) return 0;
  if (boost::json::serialize(probe).find(json::Quote(secret)) == std::string::npos) return 0;
  for (const std::string* s : {&before, &after, &trailer}) {
    if (s->find("S3cr3t") != std::string::npos) return 0;
  }

  const std::string masked = tessera::log::MaskPasswords(body);
  FUZZ_CHECK(masked.find("S3cr3t") == std::string::npos, "a password reached the log");
  FUZZ_CHECK(masked.find("***") != std::string::npos, "a masked password left no mark");
  return 0;
}
