// The JSON reader on outside text: records of every member kind, arrays and
// plain strings. What reads without error must write and read back to the
// same value, and reading a body must agree with reading the same text.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/user.hpp"
#include "check.hpp"
#include "platform/http/body.hpp"
#include "platform/json/json.hpp"

namespace {

namespace json = tessera::platform::json;

struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  std::vector<std::string> Tags;

  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("name", &Inner::Name), Field("count", &Inner::Count, OmitEmpty),
                  Field("tags", &Inner::Tags, OmitEmpty));
  }
  bool operator==(const Inner&) const = default;
};

struct Base {
  std::int64_t ID = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("id", &Base::ID)); }
  bool operator==(const Base&) const = default;
};

struct Everything : Base {
  std::int32_t Small = 0;
  std::uint64_t Big = 0;
  std::uint8_t Tiny = 0;
  double Real = 0;
  float Single = 0;
  bool Flag = false;
  std::string Text;
  json::Bytes Blob;
  std::vector<std::int64_t> Numbers;
  std::vector<std::string> Words;
  std::optional<std::int64_t> Maybe;
  std::optional<std::string> MaybeText;
  Inner Nested;
  std::vector<Inner> Items;
  std::vector<std::vector<double>> Grid;
  boost::json::value Any;

  static constexpr auto JsonFields() {
    using namespace json;
    return std::tuple_cat(
        Base::JsonFields(),
        Fields(Field("small", &Everything::Small), Field("big", &Everything::Big, OmitEmpty),
               Field("tiny", &Everything::Tiny), Field("real", &Everything::Real),
               Field("single", &Everything::Single, OmitEmpty), Field("flag", &Everything::Flag),
               Field("text", &Everything::Text, OmitEmpty), Field("blob", &Everything::Blob),
               Field("numbers", &Everything::Numbers), Field("words", &Everything::Words, OmitEmpty),
               Field("maybe", &Everything::Maybe), Field("maybeText", &Everything::MaybeText, OmitEmpty),
               Field("nested", &Everything::Nested), Field("items", &Everything::Items),
               Field("grid", &Everything::Grid, OmitEmpty), Field("any", &Everything::Any, OmitEmpty)));
  }
};

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = p[i];
    std::size_t len = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    unsigned cp = c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Non-finite numbers have no JSON form (they are written as null), so a
// value holding one cannot come back unchanged.
bool finite(const Everything& e) {
  if (!std::isfinite(e.Real) || !std::isfinite(e.Single)) return false;
  for (const auto& row : e.Grid) {
    for (double d : row) {
      if (!std::isfinite(d)) return false;
    }
  }
  return true;
}

// The writer may spell one string two ways (a raw value escapes U+FFFD, a
// string member writes it as is), so outputs are compared as JSON values.
bool sameJson(std::string_view a, std::string_view b) {
  if (a == b) return true;
  boost::system::error_code ea, eb;
  const auto va = boost::json::parse(a, ea);
  const auto vb = boost::json::parse(b, eb);
  return !ea && !eb && va == vb;
}

// Reads text into a fresh T; on success writes it, reads that back and
// checks the second writing is the first.
template <class T>
void roundTrip(std::string_view text, bool (*usable)(const T&)) {
  T first{};
  const auto got = json::Unmarshal(text, first);

  tessera::platform::http::StringBody body{std::string(text)};
  T viaBody{};
  const auto gotBody = json::Decode(body, viaBody);
  FUZZ_CHECK(got.has_value() == gotBody.has_value(), "reading a body and reading its text disagree");
  if (!got) {
    FUZZ_CHECK(!got.error().message.empty(), "an error without a message");
    return;
  }
  const std::string once = json::Marshal(first);
  FUZZ_CHECK(sameJson(json::Marshal(viaBody), once),
             "reading a body gave another value than reading its text");
  if (usable != nullptr && !usable(first)) return;

  T second{};
  FUZZ_CHECK(json::Unmarshal(once, second).has_value(), "what the writer wrote does not read back");
  FUZZ_CHECK(sameJson(json::Marshal(second), once), "write, read, write is not stable");

  T third{};
  FUZZ_CHECK(json::Unmarshal(json::MarshalIndent(first), third).has_value(),
             "indented form does not read back");
  FUZZ_CHECK(sameJson(json::Marshal(third), once), "indented form reads back to another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  roundTrip<Everything>(text, finite);
  roundTrip<tessera::auth::User>(text, nullptr);
  roundTrip<std::vector<tessera::auth::User>>(text, nullptr);
  roundTrip<std::vector<std::int64_t>>(text, nullptr);
  roundTrip<std::vector<std::string>>(text, nullptr);

  std::string s;
  if (json::Unmarshal(text, s)) {
    FUZZ_CHECK(validUtf8(s), "a string read is not valid UTF-8");
    std::string back;
    FUZZ_CHECK(json::Unmarshal(json::Quote(s), back).has_value() && back == s,
               "quoted string reads back changed");
  }

  // Users come back member for member, not only as the same text.
  tessera::auth::User u;
  if (json::Unmarshal(text, u)) {
    tessera::auth::User again;
    json::Unmarshal(json::Marshal(u), again);
    u.PasswordHash.clear();  // never written
    FUZZ_CHECK(again == u, "a user does not read back equal");
    FUZZ_CHECK(validUtf8(u.Login) && validUtf8(u.Password), "user text is not valid UTF-8");
  }
  return 0;
}
