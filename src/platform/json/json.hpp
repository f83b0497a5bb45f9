#pragma once

// Records describe their JSON form once, with a table of fields; the same
// table drives writing and reading:
//
//   static constexpr auto JsonFields() {
//     return Fields(Field("id", &User::ID, OmitEmpty), Field("login", &User::Login));
//   }
//
// A derived record lists its base first, so the base's members come first at
// the top level: return std::tuple_cat(Base::JsonFields(), Fields(...)).

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"

namespace tessera::platform::http {
class Body;
}

namespace tessera::platform::json {

// None and OmitEmpty are the options of a Field; OmitEmpty leaves the member
// out when it holds its empty value (0, false, "", [], no value).
enum : unsigned { None = 0, OmitEmpty = 1 };

// FieldDesc is one row of a record's field table: the JSON name, the member
// it maps to and its options.
template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned options;
};

// Field describes member under the JSON name name.
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned options = None) {
  return {name, member, options};
}

// Fields makes the field table a record returns from JsonFields.
template <class... F>
constexpr auto Fields(F... f) {
  return std::tuple<F...>(f...);
}

// Bytes is a byte string, written as standard base64 with padding.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Error is why a document could not be read, with the message shown for it.
struct Error {
  // Kind sorts errors: Eof for no value at all, Syntax for malformed JSON, Type
  // for a value that does not fit its member, Read for a failing body, and
  // Limit when the document is deeper or has more elements than allowed.
  enum class Kind { Eof, Syntax, Type, Read, Limit };
  Kind kind;
  std::string message;
};

// Limits are the bounds checked while parsing, before the tree grows: nesting
// depth, and the number of values (scalars, arrays and objects, at any depth).
struct Limits {
  std::size_t MaxDepth = 1000;
  std::size_t MaxElements = std::numeric_limits<std::size_t>::max();
};

// RequestLimits are the limits for documents a client sends: a request body
// holds one small record, so a body that expands into a large tree is refused
// while it is read.
inline constexpr Limits RequestLimits{.MaxDepth = 32, .MaxElements = 10000};

// Record is a type that describes its JSON form with a JsonFields table.
template <class T>
concept Record = requires {
  T::JsonFields();
};

namespace detail {

// Compact writer with the escaping rules of a JSON answer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void Base64(std::string_view data);
  void Raw(const boost::json::value& v);
  void Key(std::string_view name) {
    String(name);
    out_ += ':';
  }
  void Char(char c) { out_ += c; }

 private:
  std::string& out_;
};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
void write(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (isVector<T>::value) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;  // records are never left out
  }
}

template <class R>
void writeRecord(Writer& w, const R& v) {
  w.Char('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if ((f.options & OmitEmpty) && isEmpty(m)) return;
              if (!first) w.Char(',');
              first = false;
              w.Key(f.name);
              write(w, m);
            }(),
            ...);
      },
      R::JsonFields());
  w.Char('}');
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (isInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (isInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v.data);
  } else if constexpr (isVector<T>::value) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      write(w, e);
    }
    w.Char(']');
  } else if constexpr (isOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Raw(v);
  } else if constexpr (Record<T>) {
    writeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Reading state: the first type error and the path of the member being read.
class Reader {
 public:
  void Push(std::string_view name) {
    if (depth_ < path_.size()) path_[depth_] = name;
    ++depth_;
  }
  void Pop() { --depth_; }
  // Records a type error unless an earlier one is kept.
  void TypeError(const boost::json::value& got, std::string_view want);
  void Fail(std::string message);
  std::expected<void, Error> Result() {
    if (error_.empty()) return {};
    return std::unexpected(Error{Error::Kind::Type, std::move(error_)});
  }

 private:
  std::array<std::string_view, 16> path_{};
  std::size_t depth_ = 0;
  std::string error_;
  [[nodiscard]] std::string where() const;
};

// Copies s, replacing each invalid UTF-8 byte by U+FFFD.
void assignUtf8(std::string& out, std::string_view s);

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (isInteger<T>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]byte";
  } else if constexpr (isVector<T>::value) {
    return "array";
  } else if constexpr (isOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else {
    return "object";
  }
}

template <class T>
void read(const boost::json::value& jv, T& out, Reader& r);

template <class R>
void readRecord(const boost::json::object& o, R& out, Reader& r) {
  static constexpr auto fields = R::JsonFields();
  static constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.name...}; }, fields);
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    std::size_t idx = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (names[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (text::EqualFold(names[i], key)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) continue;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (I != idx) return;
            const auto& f = std::get<I>(fields);
            r.Push(f.name);
            read(kv.value(), out.*(f.member), r);
            r.Pop();
          }(),
          ...);
    }
    (std::make_index_sequence<n>{});
  }
}

template <class T>
void readInteger(const boost::json::value& jv, T& out, Reader& r) {
  if (jv.is_int64()) {
    const std::int64_t v = jv.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return;
      }
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return;
      }
    }
  } else if (jv.is_uint64()) {
    const std::uint64_t v = jv.get_uint64();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return;
    }
  }
  r.TypeError(jv, typeName<T>());
}

template <class T>
void read(const boost::json::value& jv, T& out, Reader& r) {
  if (jv.is_null()) return;  // null leaves the member as it was
  if constexpr (std::is_same_v<T, bool>) {
    if (jv.is_bool()) {
      out = jv.get_bool();
    } else {
      r.TypeError(jv, "bool");
    }
  } else if constexpr (isInteger<T>) {
    readInteger(jv, out, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (jv.is_number()) {
      out = static_cast<T>(jv.to_number<double>());
    } else {
      r.TypeError(jv, typeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (jv.is_string()) {
      const auto& s = jv.get_string();
      assignUtf8(out, std::string_view(s.data(), s.size()));
    } else {
      r.TypeError(jv, "string");
    }
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!jv.is_string()) {
      r.TypeError(jv, "[]byte");
    } else if (const auto& s = jv.get_string();
               !text::Base64DecodeTo(std::string_view(s.data(), s.size()), out.data)) {
      out.data.clear();
      r.Fail("illegal base64 data");
    }
  } else if constexpr (isVector<T>::value) {
    if (jv.is_array()) {
      const auto& a = jv.get_array();
      out.clear();
      out.reserve(a.size());
      for (const auto& e : a) {
        out.emplace_back();
        read(e, out.back(), r);
      }
    } else {
      r.TypeError(jv, "array");
    }
  } else if constexpr (isOptional<T>::value) {
    if (!out) out.emplace();
    read(jv, *out, r);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = boost::json::value(jv, boost::json::storage_ptr());
  } else if constexpr (Record<T>) {
    if (jv.is_object()) {
      readRecord(jv.get_object(), out, r);
    } else {
      r.TypeError(jv, "object");
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Parses the first JSON value of data; what follows it is ignored.
std::expected<boost::json::value, Error> parseFirst(std::string_view data, boost::json::storage_ptr sp,
                                                    const Limits& limits);
// Reads one JSON value from a body, no further than its end.
std::expected<boost::json::value, Error> parseBody(http::Body& body, boost::json::storage_ptr sp,
                                                   const Limits& limits);

// Parsing works in a small arena on the stack, so opening a short document
// does not touch the heap for the tree.
struct Arena {
  unsigned char buffer[4096];
  boost::json::monotonic_resource resource{buffer, sizeof buffer};
};

}  // namespace detail

// Marshal returns the compact JSON form of v.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::Writer w(out);
  detail::write(w, v);
  return out;
}

// Indent re-indents compact JSON: one tab per level, each member and element
// on its own line, a blank after each colon, {} and [] for empty containers.
std::string Indent(std::string_view compact, std::string_view indent = "\t");

// MarshalIndent returns the JSON form of v, indented as Indent does.
template <class T>
std::string MarshalIndent(const T& v) {
  return Indent(Marshal(v));
}

// Quote returns s as a JSON string literal.
std::string Quote(std::string_view s);

// FromValue fills v from an already parsed value, with the reading rules above.
template <class T>
std::expected<void, Error> FromValue(const boost::json::value& jv, T& v) {
  detail::Reader r;
  detail::read(jv, v, r);
  return r.Result();
}

// Unmarshal reads the first JSON value of data into v; what follows is ignored.
template <class T>
std::expected<void, Error> Unmarshal(std::string_view data, T& v, const Limits& limits = {}) {
  detail::Arena arena;
  auto jv = detail::parseFirst(data, boost::json::storage_ptr(&arena.resource), limits);
  if (!jv) return std::unexpected(std::move(jv.error()));
  return FromValue(*jv, v);
}

// Decode reads one JSON value from a body into v and stops after it.
template <class T>
std::expected<void, Error> Decode(http::Body& body, T& v, const Limits& limits = RequestLimits) {
  detail::Arena arena;
  auto jv = detail::parseBody(body, boost::json::storage_ptr(&arena.resource), limits);
  if (!jv) return std::unexpected(std::move(jv.error()));
  return FromValue(*jv, v);
}

}  // namespace tessera::platform::json
