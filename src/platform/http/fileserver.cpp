#include "platform/http/fileserver.hpp"
#include "platform/http/fileserver_internal.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "platform/http/date.hpp"
#include "platform/http/mime.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http {

using fileserver::ByteRange;
using fileserver::RangeError;
using Clock = std::chrono::system_clock;

namespace {

enum class Cond { None, True, False };

constexpr std::size_t kSniffLen = 512;
// A large file is read in pieces this size: half the reads (and handler
// wake-ups) of the answer buffer's size, and one HTTP/2 write's worth.
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::size_t kSmallCopy = 4096;
// More ranges than this in one request are not worth the multipart overhead.
constexpr std::size_t kMaxRanges = 100;


bool isGetOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// File times of zero (the epoch) mean "unknown" and take no part in validation.
bool isZeroTime(Clock::time_point t) { return t.time_since_epoch().count() == 0; }

std::chrono::seconds unixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
}

// An entity-tag is an optional "W/" and a quoted run of etagc; returns the
// tag and what follows it, or an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = text::TrimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Strong comparison: both tags are strong and identical.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Weak comparison: the opaque tags are identical, "W/" ignored on either side.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Whether an ETag list ("*" or tags separated by commas) names current under
// the given comparison; a malformed tag ends the list.
bool etagListNames(std::string_view list, std::string_view current,
                   bool (*same)(std::string_view, std::string_view)) {
  std::string_view rest = list;
  for (;;) {
    rest = text::TrimOWS(rest);
    if (rest.empty()) return false;
    if (rest[0] == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest[0] == '*') return true;
    auto [tag, remain] = scanETag(rest);
    if (tag.empty()) return false;
    if (same(tag, current)) return true;
    rest = remain;
  }
}

// If-Match holds when it is "*" or lists the current ETag under strong comparison.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return etagListNames(im, w.Header().Get("Etag"), etagStrongMatch) ? Cond::True : Cond::False;
}

// If-Unmodified-Since holds when the file was not modified after that date;
// an unreadable date or an unknown file time leaves it out.
Cond checkIfUnmodifiedSince(const Request& r, Clock::time_point modTime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = ParseHttpDate(ius);
  if (!t) return Cond::None;
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

// If-None-Match fails when it is "*" or lists the current ETag under weak comparison.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  const std::string current = w.Header().Get("Etag");
  auto weak = [](std::string_view tag, std::string_view cur) {
    return !cur.empty() && etagWeakMatch(tag, cur);
  };
  return etagListNames(inm, current, weak) ? Cond::False : Cond::True;
}

// If-Modified-Since, for GET and HEAD only, fails when the file was not
// modified after that date.
Cond checkIfModifiedSince(const Request& r, Clock::time_point modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = ParseHttpDate(ims);
  if (!t) return Cond::None;
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

// If-Range keeps the Range only when its validator matches exactly: a strong
// ETag, or a date equal to the file's modification time.
Cond checkIfRange(ResponseWriter& w, const Request& r, Clock::time_point modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, remain] = scanETag(ir);
  if (!tag.empty()) return etagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
  if (isZeroTime(modTime)) return Cond::False;
  auto t = ParseHttpDate(ir);
  if (!t) return Cond::False;
  return unixSeconds(*t) == unixSeconds(modTime) ? Cond::True : Cond::False;
}

void setLastModified(ResponseWriter& w, Clock::time_point modTime) {
  if (isZeroTime(modTime)) return;
  w.Header().Set("Last-Modified", FormatHttpDate(modTime));
}

// A 304 carries no representation headers; Last-Modified goes when an ETag validates instead.
void writeNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(StatusNotModified);
}

// Evaluates the preconditions in the order RFC 9110 gives them; true when the
// answer (304 or 412) has been written. rangeHeader is cleared when If-Range fails.
bool checkPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modTime,
                        std::string& rangeHeader) {
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modTime);
  if (ch == Cond::False) {
    w.WriteHeader(StatusPreconditionFailed);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(StatusPreconditionFailed);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, modTime) == Cond::False) rangeHeader.clear();
  return false;
}

// A byte position is one or more decimal digits that fit the offset type.
std::optional<std::int64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return v;
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no randomness for a multipart boundary");
  std::string out;
  for (unsigned char c : raw) {
    out += text::LowerHex[c >> 4];
    out += text::LowerHex[c & 15];
  }
  return out;
}

std::string partHeader(bool first, const std::string& boundary, const ByteRange& r, std::int64_t size,
                       const std::string& ctype) {
  std::string h = first ? "" : "\r\n";
  h += "--" + boundary + "\r\n";
  h += "Content-Range: " + contentRange(r, size) + "\r\n";
  if (!ctype.empty()) h += "Content-Type: " + ctype + "\r\n";
  h += "\r\n";
  return h;
}

// Streams length bytes from offset; false when the client went away. A read
// failure after the status line was sent can only abandon the answer.
bool copyRange(ResponseWriter& w, File& f, std::int64_t offset, std::int64_t length) {
  // A small file (the usual page) is read on the stack.
  char small[kSmallCopy];
  std::string big;
  char* buf = small;
  if (length > static_cast<std::int64_t>(kSmallCopy)) {
    big.resize(static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyChunk)));
    buf = big.data();
  }
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyChunk));
    auto got = f.ReadAt(buf, want, offset);
    if (!got) throw std::runtime_error(got.error().message);
    if (*got == 0) throw std::runtime_error("file shrank while being served");
    if (!w.Write(std::string_view(buf, *got))) return false;
    offset += static_cast<std::int64_t>(*got);
    length -= static_cast<std::int64_t>(*got);
  }
  return true;
}

// Paths in redirects and listings are escaped, and "./" keeps a first
// element holding ":" from being read as a scheme.
std::string relativeRef(std::string_view name) {
  std::string esc = PathEscape(name);
  auto colon = esc.find(':');
  if (colon != std::string::npos && esc.find('/') > colon) esc.insert(0, "./");
  return esc;
}

// Redirects to a path relative to the request, keeping its query.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.Url.RawQuery.empty()) target += "?" + r.Url.RawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(StatusMovedPermanently);
}

void serveError(ResponseWriter& w, const FsError& e) {
  if (e.IsNotExist()) return Error(w, "404 page not found", StatusNotFound);
  if (e.IsPermission()) return Error(w, "403 Forbidden", StatusForbidden);
  Error(w, "500 Internal Server Error", StatusInternalServerError);
}

void dirList(ResponseWriter& w, const Request& r, File& dir) {
  auto entries = dir.ReadDir();
  if (!entries) return Error(w, "500 Internal Server Error", StatusInternalServerError);
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : *entries) {
    std::string name = e.IsDir ? e.Name + "/" : e.Name;
    body += "<a href=\"" + HtmlEscape(relativeRef(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(StatusOK);
  if (r.Method != "HEAD") w.Write(body);
}

// "/" + cleaned path without a trailing slash: the name handed to the file system.
std::string openName(std::string_view upath) {
  std::string name = CleanPath(upath);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

void serveFile(ResponseWriter& w, const Request& r, FileSystem& fs, const std::string& name,
               const std::string& upath) {
  if (upath.ends_with("/index.html")) return localRedirect(w, r, "./");

  const std::string index = (name == "/" ? "" : name) + "/index.html";
  if (upath.ends_with('/')) {
    // A directory's index is the common case: a file below name proves name
    // a directory, so that open alone decides it.
    if (auto ff = fs.Open(index)) {
      if (auto dd = (*ff)->Stat(); dd && !dd->IsDir) return ServeContent(w, r, dd->Name, dd->ModTime, dd->Size, **ff);
    }
  }

  auto f = fs.Open(name);
  if (!f) return serveError(w, f.error());
  auto d = (*f)->Stat();
  if (!d) return serveError(w, d.error());

  if (d->IsDir) {
    if (!upath.ends_with('/')) return localRedirect(w, r, relativeRef(PathBase(upath) + "/"));
  } else if (upath.ends_with('/')) {
    return localRedirect(w, r, "../" + PathEscape(PathBase(upath)));
  }

  std::unique_ptr<File> file = std::move(*f);
  FileInfo info = std::move(*d);
  if (info.IsDir) {
    if (auto ff = fs.Open(index)) {
      if (auto dd = (*ff)->Stat(); dd && !dd->IsDir) {
        file = std::move(*ff);
        info = std::move(*dd);
      }
    }
  }

  if (info.IsDir) {
    if (checkIfModifiedSince(r, info.ModTime) == Cond::False) return writeNotModified(w);
    setLastModified(w, info.ModTime);
    return dirList(w, r, *file);
  }
  ServeContent(w, r, info.Name, info.ModTime, info.Size, *file);
}

}  // namespace

namespace fileserver {

// A Range value is "bytes=" and a comma list of first-last, first- or -suffix;
// positions past the end are unsatisfiable and a suffix of zero bytes is too.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  auto invalid = [] { return std::unexpected(RangeError{RangeError::Kind::Invalid, "invalid range"}); };
  if (!s.starts_with(kPrefix)) return invalid();
  bool noOverlap = false;
  std::string_view list = s.substr(kPrefix.size());
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view ra = text::TrimOWS(list.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = text::TrimOWS(ra.substr(0, dash));
      std::string_view last = text::TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        auto n = parsePosition(last);
        if (!n) return invalid();
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          std::int64_t suffix = std::min(*n, size);
          ranges.push_back({size - suffix, suffix});
        }
      } else {
        auto start = parsePosition(first);
        if (!start) return invalid();
        std::optional<std::int64_t> end;
        if (!last.empty()) {
          end = parsePosition(last);
          if (!end || *end < *start) return invalid();
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          std::int64_t e = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, e - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (ranges.empty()) {
    if (noOverlap)
      return std::unexpected(RangeError{RangeError::Kind::NoOverlap, "invalid range: failed to overlap"});
    return invalid();  // "bytes=" with no range at all
  }
  return ranges;
}

std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges) {
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& m = merged.back();
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() == ranges.size()) return ranges;
  return merged;
}

}  // namespace fileserver

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modTime,
                  std::int64_t size, File& content) {
  setLastModified(w, modTime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, modTime, rangeHeader)) return;

  if (!w.Header().Has("Content-Type")) {
    std::string ctype = TypeByExtension(PathExt(name));
    if (ctype.empty()) {
      char buf[kSniffLen];
      auto n = content.ReadAt(buf, sizeof buf, 0);
      if (!n) return Error(w, "500 Internal Server Error", StatusInternalServerError);
      ctype = DetectContentType(std::string_view(buf, *n));
    }
    w.Header().Set("Content-Type", std::move(ctype));
  }

  std::vector<ByteRange> ranges;
  if (auto parsed = fileserver::parseRange(rangeHeader, size)) {
    ranges = std::move(*parsed);
  } else if (parsed.error().kind == RangeError::Kind::NoOverlap) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    return Error(w, parsed.error().message, StatusRequestedRangeNotSatisfiable);
  }
  // An unreadable Range is ignored, as is a flood of ranges.
  if (ranges.size() > kMaxRanges) ranges.clear();
  ranges = fileserver::coalesceRanges(std::move(ranges));

  int code = StatusOK;
  std::int64_t sendSize = size;
  std::string boundary;
  std::string ctype;  // the parts' own type, when there are parts
  if (ranges.size() == 1) {
    code = StatusPartialContent;
    sendSize = ranges[0].length;
    w.Header().Set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    code = StatusPartialContent;
    ctype = w.Header().Get("Content-Type");
    boundary = randomBoundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      sendSize += static_cast<std::int64_t>(partHeader(i == 0, boundary, ranges[i], size, ctype).size());
      sendSize += ranges[i].length;
    }
    sendSize += static_cast<std::int64_t>(("\r\n--" + boundary + "--\r\n").size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.Header().Set("Accept-Ranges", "bytes");
  if (const std::string* ce = w.Header().Find("Content-Encoding"); !ce || ce->empty())
    w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  if (ranges.size() <= 1) {
    std::int64_t start = ranges.empty() ? 0 : ranges[0].start;
    copyRange(w, content, start, sendSize);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(partHeader(i == 0, boundary, ranges[i], size, ctype))) return;
    if (!copyRange(w, content, ranges[i].start, ranges[i].length)) return;
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

Handler FileServer(std::shared_ptr<FileSystem> fs) {
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
    std::string upath = r.Url.Path;
    if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
    serveFile(w, r, *fs, openName(upath), upath);
  };
}

}  // namespace tessera::platform::http
