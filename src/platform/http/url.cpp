#include "platform/http/url.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}


void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += text::UpperHex[c >> 4];
  out += text::UpperHex[c & 15];
}

// Lexical cleaning of a slash-separated path, as for file names.
std::string cleanLexical(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." removes the segment before it, but an earlier kept ".." cannot be cancelled:
      // "a/../../b" becomes "../b". In a rooted path there is nothing above the root, so "/../a"
      // becomes "/a".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

void Values::Set(std::string key, std::string value) {
  // The new pair goes to the end, so a replaced key loses its old place. The erase must come
  // first, as it compares against key, which is moved from below.
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
  pairs_.emplace_back(std::move(key), std::move(value));
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Values::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values out;
  std::size_t i = 0;
  while (i <= query.size() && !query.empty()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    // An empty piece, as in "a=1&&b=2", adds nothing, and a ';' drops the whole piece:
    // "a=1;b=2&c=3" yields c=3 alone.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      if (j >= query.size()) break;
      continue;
    }
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (k && v) out.Add(std::move(*k), std::move(*v));
    if (j >= query.size()) break;
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: for "%4" i + 2 equals the size of 2 and the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::HexValue(s[i + 1]);
      int lo = text::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, 'A'. Decoded bytes are not scanned again, so "%2541" becomes
      // "%41".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendEscaped(out, c);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      // These bytes stay as they are in a path, while '?', '#' and '%' are escaped because they
      // would be read back as a delimiter or an escape.
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (isUnreserved(c)) out += static_cast<char>(c);
    else appendEscaped(out, c);
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    // Path may have been changed since parsing, so RawPath counts just while it still decodes to
    // Path. It preserves what Path cannot show: "/a%2Fb" and "/a/b" both decode to "/a/b".
    auto decoded = Unescape(RawPath, false);
    if (decoded && *decoded == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return PathEscape(Path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

namespace {

std::optional<URL> parse(std::string_view ref, bool requestURI) {
  URL u;
  if (!requestURI) {
    if (auto hash = ref.find('#'); hash != std::string_view::npos) {
      u.Fragment = std::string(ref.substr(hash + 1));
      ref = ref.substr(0, hash);
    }
  }
  // A scheme is letters followed by letters, digits, "+", "-", "." and a colon.
  std::size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = std::isalpha(static_cast<unsigned char>(ref[0])) != 0;
    for (std::size_t i = 1; ok && i < colon; ++i) {
      unsigned char c = ref[i];
      ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (ok) {
      u.Scheme = std::string(ref.substr(0, colon));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), ::tolower);
      ref = ref.substr(colon + 1);
    }
  }
  if (requestURI && u.Scheme.empty() && (ref.empty() || ref[0] != '/') && ref != "*") return std::nullopt;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(ref.substr(q + 1));
    ref = ref.substr(0, q);
  }
  // A request target without a scheme keeps its leading slashes as path: "//a/b" is a path there,
  // but as a reference it is host "a" with path "/b".
  if ((!u.Scheme.empty() || !requestURI) && ref.starts_with("//")) {
    ref = ref.substr(2);
    std::size_t slash = ref.find('/');
    u.Host = std::string(ref.substr(0, slash));
    ref = slash == std::string_view::npos ? std::string_view() : ref.substr(slash);
  }
  auto path = Unescape(ref, false);
  if (!path) return std::nullopt;
  u.Path = std::move(*path);
  if (PathEscape(u.Path) != ref) u.RawPath = std::string(ref);
  return u;
}

}  // namespace

std::optional<URL> ParseRequestURI(std::string_view target) { return parse(target, true); }
std::optional<URL> ParseURL(std::string_view ref) { return parse(ref, false); }

namespace {

// Rooted, with no empty, "." or ".." element (but for a final slash): what
// CleanPath would give back unchanged, as most request paths are.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string withRoot;
  withRoot.reserve(p.size() + 1);
  if (p[0] != '/') withRoot.push_back('/');
  withRoot.append(p);
  std::string np = cleanLexical(withRoot);
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace tessera::platform::http
