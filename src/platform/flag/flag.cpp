/*
 * Turns command-line words into typed flag values and builds the help text. String, Int and Bool
 * register a Flag through add and hand out a pointer into it; Parse later finds the flag by name
 * and changes that same value, so flags have to be defined before Parse runs. Numbers are read in
 * two stages, the magnitude first, then sign and width. ParseOrExit wraps Parse for a main program
 * and ends the process when it fails.
 */
#include "platform/flag/flag.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/text/quote.hpp"

namespace tessera::platform::flag {

using text::Quote;

namespace {

constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

// Setting bit 0x20 maps A-Z to a-z but may change other characters too, so the result is only good
// for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  // saw is the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for the rest. "0x_1f" and "1_000" pass; "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude with base detection; range errors beat later syntax errors.
std::expected<std::uint64_t, std::string> parseUnsigned(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::unexpected(std::string(kErrParse));
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size check wants something after the prefix, so a bare "0x" is taken as octal and fails
    // on the x. A lone "0" leaves nothing to loop over and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(std::string(kErrParse));
    }
    if (d >= base) return std::unexpected(std::string(kErrParse));
    // Tests n * base + d against max without computing it, since it could wrap. With max 255, base
    // 10 and n = 25, d = 5 gives (255 - 5) / 10 = 25 and passes; d = 6 gives 24 and is refused.
    if (n > (max - d) / base) return std::unexpected(std::string(kErrRange));
    n = n * base + d;
  }
  // whole still has the prefix that s has lost; underscoreOK needs it to accept "0x_1".
  if (underscores && !underscoreOK(whole)) return std::unexpected(std::string(kErrParse));
  return n;
}

}  // namespace

std::expected<bool, std::string> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(std::string(kErrParse));
}

std::expected<std::int64_t, std::string> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(std::string(kErrParse));
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude may reach 2^(bits-1) for a negative number.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (digits.empty()) return std::unexpected(std::string(kErrParse));
  // Read at full 64-bit range; the width is applied below. With 8 bits the limit is 128, so "-128"
  // and "127" pass while "128" is out of range.
  auto mag = parseUnsigned(digits, std::numeric_limits<std::uint64_t>::max());
  if (!mag) return std::unexpected(mag.error());
  if (negative) {
    if (*mag > limit) return std::unexpected(std::string(kErrRange));
    // Negated as unsigned because a magnitude of 2^63 has no positive int64_t to negate.
    return static_cast<std::int64_t>(0 - *mag);
  }
  if (*mag >= limit) return std::unexpected(std::string(kErrRange));
  return static_cast<std::int64_t>(*mag);
}

std::pair<std::string, std::string> UnquoteUsage(std::string_view usage) {
  auto i = usage.find('`');
  if (i != std::string_view::npos) {
    // "write to `dir`" gives "dir" and "write to dir"; a back-quote without a partner leaves the
    // text whole and the name empty.
    auto j = usage.find('`', i + 1);
    if (j != std::string_view::npos) {
      std::string name(usage.substr(i + 1, j - i - 1));
      std::string text(usage.substr(0, i));
      text += name;
      text += usage.substr(j + 1);
      return {name, text};
    }
  }
  return {std::string(), std::string(usage)};
}

std::expected<void, std::string> Flag::Set(std::string_view text) {
  switch (Type) {
    case Kind::String:
      StringValue = std::string(text);
      return {};
    case Kind::Int: {
      // Parsing at the width of int means the cast below loses nothing. On an error the old value
      // stays.
      auto v = ParseInt(text, sizeof(int) * 8);
      if (!v) return std::unexpected(v.error());
      IntValue = static_cast<int>(*v);
      return {};
    }
    case Kind::Bool: {
      auto v = ParseBool(text);
      if (!v) return std::unexpected(v.error());
      BoolValue = *v;
      return {};
    }
  }
  return {};
}

bool Flag::IsZeroDefault() const {
  switch (Type) {
    case Kind::String:
      return DefValue.empty();
    case Kind::Int:
      return DefValue == "0";
    case Kind::Bool:
      return DefValue == "false";
  }
  return false;
}

Flag& FlagSet::add(std::string name, std::string usage, std::string def, Flag::Kind kind) {
  if (byName_.contains(name)) throw std::logic_error("flag redefined: " + name);
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->DefValue = std::move(def);
  f->Type = kind;
  Flag& ref = *f;
  // The Flag sits on the heap, so this pointer and those held by callers survive the growth of
  // flags_.
  byName_.emplace(ref.Name, &ref);
  flags_.push_back(std::move(f));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), def, Flag::Kind::String);
  f.StringValue = std::move(def);
  return &f.StringValue;
}

int* FlagSet::Int(std::string name, int def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), std::to_string(def), Flag::Kind::Int);
  f.IntValue = def;
  return &f.IntValue;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), def ? "true" : "false", Flag::Kind::Bool);
  f.BoolValue = def;
  return &f.BoolValue;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

std::expected<void, std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  std::size_t i = 0;
  // i is captured by reference, so args_ receives whatever is unconsumed at the time of the call:
  // a malformed word is still in it, the word of an undefined flag is not.
  auto rest = [&] { args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with "-" ends the flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // "--" itself is consumed, while a lone "-" stays as the first entry of args_.
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest();
      return std::unexpected("bad flag syntax: " + s);
    }
    i++;
    bool hasValue = false;
    std::string value;
    // An "=" cannot be the first character of the name.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      // The value must be copied out before resize cuts it off. "-port=443" gives "port" and
      // "443"; "-dir=" gives an empty value that still counts as given.
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = byName_.find(name);
    if (it == byName_.end()) {
      rest();
      if (name == "help" || name == "h") return std::unexpected(std::string(kErrHelp));
      return std::unexpected("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.Type == Flag::Kind::Bool) {
      // A boolean never takes the next word: "-debug false" leaves "false" positional.
      if (hasValue) {
        if (auto r = f.Set(value); !r) {
          rest();
          return std::unexpected("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                                 r.error());
        }
      } else {
        f.BoolValue = true;
      }
    } else {
      if (!hasValue && i < args.size()) {
        // The next word is taken whatever it looks like, so "-n -5" passes "-5" as the value.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) {
        rest();
        return std::unexpected("flag needs an argument: -" + name);
      }
      if (auto r = f.Set(value); !r) {
        rest();
        return std::unexpected("invalid value " + Quote(value) + " for flag -" + name + ": " + r.error());
      }
    }
    // Reached only after the value was set; a flag given twice is listed twice and its last value
    // stands.
    actual_.push_back(name);
  }
  rest();
  return {};
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::string out;
  for (const Flag* f : sorted) {
    auto [word, text] = UnquoteUsage(f->Usage);
    out += "  -" + f->Name;
    if (f->Type != Flag::Kind::Bool) {
      // Without a back-quoted word the type stands in, as in "-port int". A Bool shows no word
      // because it never takes the next one.
      if (word.empty()) word = f->Type == Flag::Kind::Int ? "int" : "string";
      out += " " + word;
    }
    out += "\n    \t";
    // Continuation lines of a multi-line help text keep the indentation.
    for (char c : text) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->IsZeroDefault()) {
      out += " (default ";
      out += f->Type == Flag::Kind::String ? Quote(f->DefValue) : f->DefValue;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  if (name_.empty()) return "Usage:\n" + Defaults();
  return "Usage of " + name_ + ":\n" + Defaults();
}

namespace {
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may accept only part of the data, so the loop drops what went out and tries the rest;
    // an error ends it with the remainder unsent.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void FlagSet::ParseOrExit(const std::vector<std::string>& argv) {
  if (name_.empty() && !argv.empty()) name_ = argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  auto r = Parse(args);
  if (r) return;
  std::string out;
  if (r.error() != kErrHelp) out = r.error() + "\n";
  out += Usage();
  writeAll(STDERR_FILENO, out);
  std::fflush(nullptr);
  std::exit(2);
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> v;
  for (int i = 0; i < argc; i++) v.emplace_back(argv[i]);
  ParseOrExit(v);
}

FlagSet& CommandLine() {
  // Built on the first call, so globals in other source files can define flags while they are
  // initialised, in whatever order that happens.
  static FlagSet set;
  return set;
}

}  // namespace tessera::platform::flag
