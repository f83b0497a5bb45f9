/*
 * Turns JSON text into Boost.JSON trees under limits, writes JSON text, and words the errors met
 * on the way. Input from memory or from a body stream runs through one bounded parser, whose
 * handler charges values against a budget while it builds the tree. When the syntax is broken, the
 * text seen so far is scanned a second time to describe the failure in context. Output goes the
 * other way: the writer appends to a string, escaping or replacing bytes that should not appear
 * raw, and writes a tree by recursion. The reader's error messages reuse that writer to show
 * numbers and quote field paths.
 */
#include "platform/json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/http/body.hpp"

namespace tessera::platform::json {
namespace detail {
namespace {


// Length of the well-formed UTF-8 sequence at p (overlong forms, surrogates
// and code points above U+10FFFF are not well formed), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  // Reads p[0] unconditionally, so n must be at least 1; the callers loop while i < n.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Tests one following byte, including that it lies within n, so a sequence cut off at the end
  // counts as ill-formed. The narrowed ranges on the second byte do the exclusions: E0 needs A0 or
  // more and F0 needs 90 or more against overlong forms, ED stops at 9F before the surrogates, and
  // F4 stops at 8F, the end of U+10FFFF.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

// How a byte is shown in a syntax message: 'x', '\'', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + text::LowerHex[c >> 4] + text::LowerHex[c & 15] + "'";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A syntax message naming the offending byte and what the reader was looking
// for there. seen holds the text up to and including the error position.
Error syntaxError(std::string_view seen, std::size_t pos, boost::system::error_code ec) {
  using boost::json::error;
  if (ec == error::too_deep) return {Error::Kind::Limit, "exceeded max depth"};
  if (ec == error::incomplete || pos >= seen.size()) return {Error::Kind::Syntax, "unexpected EOF"};
  // A broken literal is reported where it starts; name the byte that differs.
  std::size_t start = pos;
  while (start > 0 && seen[start - 1] >= 'a' && seen[start - 1] <= 'z') --start;
  if (const char head = seen[start]; head == 't' || head == 'f' || head == 'n') {
    pos = start;
    const std::string_view lit = head == 't' ? "true" : head == 'f' ? "false" : "null";
    // k starts at 1 because head has already matched. In "[trux]" the literal starts at 1 and k
    // stops at 3, so the message names 'x' where 'e' was expected.
    std::size_t k = 1;
    while (k < lit.size() && pos + k < seen.size() && seen[pos + k] == lit[k]) ++k;
    if (k < lit.size()) {
      if (pos + k >= seen.size()) return {Error::Kind::Syntax, "unexpected EOF"};
      return {Error::Kind::Syntax,
              "invalid character " + quoteChar(static_cast<unsigned char>(seen[pos + k])) + " in literal " +
                  std::string(lit) + " (expecting " + quoteChar(static_cast<unsigned char>(lit[k])) + ")"};
    }
  }

  // Re-scan up to the error to know the context.
  std::vector<char> stack;
  // inString and escape track quoting, so brackets and commas inside strings do not count.
  // afterKey separates a key from a string value, which look alike once closed.
  bool inString = false, escape = false, afterKey = false;
  char last = 0;       // last significant byte outside strings
  char tokenHead = 0;  // first byte of the scalar being read, if adjacent
  std::size_t lastPos = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    const char c = seen[i];
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') {
      inString = true;
      // A string right after "{" or "," inside an object is a key.
      afterKey = !stack.empty() && stack.back() == '{' && (last == '{' || last == ',');
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ':' || c == ',') {
      afterKey = false;
    } else if (last != c || lastPos + 1 != i) {
      // A byte joined to a letter, digit, '.', '-' or '+' continues the same scalar. In "[-12x"
      // the head stays '-' through "12", which later selects "in numeric literal".
      if (!(lastPos + 1 == i &&
            (std::isalnum(static_cast<unsigned char>(last)) || last == '.' || last == '-' || last == '+'))) {
        tokenHead = c;
      }
    }
    last = c;
    lastPos = i;
  }

  const std::string ch = quoteChar(static_cast<unsigned char>(seen[pos]));
  std::string where;
  // The string case comes first because last and stack describe what is outside strings. The other
  // tests go from the last significant byte to the enclosing container: in "[1 2" last is '1' but
  // not adjacent to '2', so the result is "after array element".
  if (inString) {
    where = escape || ec == error::expected_hex_digit || ec == error::illegal_leading_surrogate ||
                    ec == error::illegal_trailing_surrogate
                ? "in string escape code"
                : "in string literal";
  } else if (last == 0 || last == '[' || last == ':') {
    where = "looking for beginning of value";
  } else if (last == '{' || (last == ',' && !stack.empty() && stack.back() == '{')) {
    where = "looking for beginning of object key string";
  } else if (last == ',') {
    where = "looking for beginning of value";
  } else if (lastPos + 1 == pos && last != '"' && last != '}' && last != ']') {
    where =
        (tokenHead == '-' || (tokenHead >= '0' && tokenHead <= '9')) ? "in numeric literal" : "in literal";
  } else if (!stack.empty() && stack.back() == '{') {
    where = last == '"' && afterKey ? "after object key" : "after object key:value pair";
  } else if (!stack.empty()) {
    where = "after array element";
  } else {
    where = "after top-level value";
  }
  return {Error::Kind::Syntax, "invalid character " + ch + " " + where};
}

boost::json::parse_options parseOptions(const Limits& limits) {
  boost::json::parse_options o;
  o.max_depth = limits.MaxDepth;
  o.allow_invalid_utf8 = true;  // replaced by U+FFFD when read into a string
  return o;
}

// The tree builder of boost::json's own parser, counting the values it is
// given so that a document of many small values stops before it is built.
struct countingHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::size_t left;
  bool overLimit = false;

  countingHandler(std::size_t maxElements, unsigned char* temp, std::size_t size)
      : st(boost::json::storage_ptr(), temp, size), left(maxElements) {}

  // Charges one value to the budget. Containers are charged when they open and scalars when
  // complete, while keys are free: {"a":[1,2]} costs 4. The parser requires ec to be set when a
  // callback returns false, and overLimit lets the caller tell this stop from a syntax error.
  bool count(boost::system::error_code& ec) {
    if (left == 0) {
      overLimit = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::value_too_large);
      return false;
    }
    --left;
    return true;
  }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return count(ec); }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) { return count(ec); }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  // Long or split text arrives in parts. push_chars gathers them and push_key joins them with the
  // final part, so the parts must not be dropped.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    // Counting comes before the push, so a refused value is not built. The same order holds for
    // the scalars below.
    if (!count(ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    if (!count(ec)) return false;
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    if (!count(ec)) return false;
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
    if (!count(ec)) return false;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    if (!count(ec)) return false;
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code& ec) {
    if (!count(ec)) return false;
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// A stream parser bounded by Limits; the tree goes to the given storage.
class limitedParser {
 public:
  limitedParser(const Limits& limits, boost::json::storage_ptr sp)
      : p_(parseOptions(limits), limits.MaxElements, temp_, sizeof temp_) {
    p_.handler().st.reset(std::move(sp));
  }
  std::size_t writeSome(const char* data, std::size_t n, boost::system::error_code& ec) {
    // true announces that more input may follow, so an unfinished value is not an error yet. The
    // result is the number of bytes consumed, which on failure is the error's offset in data;
    // parsing stops after one complete value.
    return p_.write_some(true, data, n, ec);
  }
  // Declares the end of input. A top-level number such as 12 is complete only now, because another
  // digit could have followed.
  void finish(boost::system::error_code& ec) { p_.write_some(false, nullptr, 0, ec); }
  [[nodiscard]] bool done() const { return p_.done(); }
  boost::json::value release() { return p_.handler().st.release(); }
  [[nodiscard]] bool overLimit() const { return p_.handler().overLimit; }

 private:
  // Scratch space that the value stack works in. It is declared before p_ so that it outlives it
  // on destruction.
  unsigned char temp_[512];
  boost::json::basic_parser<countingHandler> p_;
};

Error limitError() { return {Error::Kind::Limit, "too many elements"}; }

bool allSpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

void Writer::Int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Shortest text that reads back as the same double; plain notation between
// 1e-6 and 1e21, exponent notation outside.
void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    out_ += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is below 1e-6 but must stay plain. The bounds also keep fixed notation short enough for
  // buf; 1e300 would need 301 digits.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits. "1e-07" has n = 5, the '7' moves over the '0'
  // and n drops to 4; "1e-10" is left alone. Positive exponents start at 21 and need no trimming.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out_.append(buf, n);
}

void Writer::String(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out_ += '"';
  std::size_t start = 0, i = 0;
  // Bytes that need no change are copied in runs: start marks the beginning of the pending run and
  // flush appends it. After an escape, start must move past the replaced bytes, or they would
  // appear again in raw form.
  auto flush = [&] { out_.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += text::LowerHex[c >> 4];
          out_ += text::LowerHex[c & 15];
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      flush();
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out_ += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out_ += '"';
}

void Writer::Base64(std::string_view data) {
  out_ += '"';
  text::Base64EncodeTo(data, out_);
  out_ += '"';
}

void Writer::Raw(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string:
      String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      Char('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) Char(',');
        first = false;
        Raw(e);
      }
      Char(']');
      break;
    }
    case boost::json::kind::object: {
      Char('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) Char(',');
        first = false;
        Key(std::string_view(kv.key().data(), kv.key().size()));
        Raw(kv.value());
      }
      Char('}');
      break;
    }
  }
}

std::string Reader::where() const {
  if (depth_ == 0) return "value";
  std::string path;
  // Both bounds apply, so levels beyond the stored path are left out. With "user" and "age" stored
  // and a depth of 2 the result is field "user.age".
  for (std::size_t i = 0; i < depth_ && i < path_.size(); ++i) {
    if (i > 0) path += '.';
    path += path_[i];
  }
  return "field " + Quote(path);
}

void Reader::TypeError(const boost::json::value& got, std::string_view want) {
  // The first error wins, so later failures do not hide the cause.
  if (!error_.empty()) return;
  std::string what(kindName(got));
  if (got.is_number()) {
    std::string text;
    Writer w(text);
    w.Raw(got);
    what += " " + text;
  }
  error_ = "json: cannot unmarshal " + what + " into " + where() + " of type " + std::string(want);
}

void Reader::Fail(std::string message) {
  if (!error_.empty()) return;
  error_ = "json: " + message + " in " + where();
}

void assignUtf8(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  // Well-formed text takes a single copy. Otherwise the good prefix is assigned and the rest
  // repaired, which reads s after out has changed, so s must not view out's own buffer.
  if (i == n) {
    out.assign(s);
    return;
  }
  out.assign(s.substr(0, i));
  while (i < n) {
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
}

std::expected<boost::json::value, Error> parseFirst(std::string_view data, boost::json::storage_ptr sp,
                                                    const Limits& limits) {
  // Blank input is reported as Eof and not as a syntax error, so a caller can tell an absent value
  // from a broken one. Text after the first value is ignored: "{} x" gives the empty object.
  if (allSpace(data)) return std::unexpected(Error{Error::Kind::Eof, "EOF"});
  limitedParser p(limits, std::move(sp));
  boost::system::error_code ec;
  const std::size_t n = p.writeSome(data.data(), data.size(), ec);
  // Must precede the ec test, since hitting the budget sets ec too and would be worded as a syntax
  // error.
  if (p.overLimit()) return std::unexpected(limitError());
  if (ec) return std::unexpected(syntaxError(data, n, ec));
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::unexpected(syntaxError(data, data.size(), ec));
  }
  return p.release();
}

std::expected<boost::json::value, Error> parseBody(http::Body& body, boost::json::storage_ptr sp,
                                                   const Limits& limits) {
  limitedParser p(limits, std::move(sp));
  boost::system::error_code ec;
  std::string seen;  // kept for the context of a syntax message
  bool started = false;
  char buf[4096];
  for (;;) {
    auto got = body.Read(buf, sizeof buf);
    if (!got) return std::unexpected(Error{Error::Kind::Read, std::move(got.error())});
    if (*got == 0) break;
    const std::string_view chunk(buf, *got);
    // Offset of this chunk in the whole text. The parser counts from the chunk's start, so at + n
    // is the position in seen: offset 10 in a second chunk after a full 4096-byte one is 4106.
    const std::size_t at = seen.size();
    seen.append(chunk);
    // Blank chunks before the value are held back from the parser but still added to seen, which
    // keeps offsets right. started stays false for a wholly blank body and leads to Eof.
    if (!started && allSpace(chunk)) continue;
    started = true;
    const std::size_t n = p.writeSome(chunk.data(), chunk.size(), ec);
    if (p.overLimit()) return std::unexpected(limitError());
    if (ec) return std::unexpected(syntaxError(seen, at + n, ec));
    // Returns once the value is complete, without reading the body further; bytes after the value
    // in this chunk are dropped.
    if (p.done()) return p.release();
  }
  if (!started) return std::unexpected(Error{Error::Kind::Eof, "EOF"});
  p.finish(ec);
  if (ec) return std::unexpected(syntaxError(seen, seen.size(), ec));
  return p.release();
}

}  // namespace detail

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  detail::Writer w(out);
  w.String(s);
  return out;
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false, escape = false, opened = false;
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  for (const char c : compact) {
    if (inString) {
      // Strings are copied as they are. escape keeps \" from ending one and lasts for one byte, so
      // a quote after an escaped backslash does end it.
      out += c;
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (detail::isSpace(c)) continue;
    // The first member of a container goes on a new line; an empty one stays {}.
    if (opened && c != '}' && c != ']') newline(depth);
    // opened is cleared for this byte, yet a closing bracket must still know whether the container
    // was empty, so the old value is saved.
    const bool wasOpened = opened;
    opened = false;
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        ++depth;
        opened = true;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Depth drops before the newline, so the bracket lines up with the line that opened it.
        // {"a":[]} becomes three lines, the middle one holding "a": [].
        --depth;
        if (!wasOpened) newline(depth);
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessera::platform::json
