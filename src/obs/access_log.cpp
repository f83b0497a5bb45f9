#include "obs/access_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/http/url.hpp"
#include "platform/metrics/metrics.hpp"

namespace tessera::obs {

namespace {

platform::metrics::Counter& droppedLines() {
  static auto& c = platform::metrics::Default()
                       .Counter("tessera_access_log_dropped_total",
                                "Access log lines dropped because the log's buffer was full.")
                       .With({});
  return c;
}
// Registered at start-up so that the family shows before the first drop.
[[maybe_unused]] const auto& registered = droppedLines();

bool isTokenKey(std::string_view key) {
  std::optional<std::string> decoded;
  // Only an escaped key needs decoding, and most keys are not.
  if (key.find_first_of("%+") != std::string_view::npos) decoded = platform::http::Unescape(key, true);
  std::string_view k = decoded ? std::string_view(*decoded) : key;
  if (k.size() != 5) return false;
  for (std::size_t i = 0; i < 5; i++) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "token"[i]) return false;
  }
  return true;
}

// Copies text cut at any of separators, with the value of every member named
// "token" written as "***"; the piece before the first cut is a member only
// when firstIsMember.
void appendMasked(std::string& out, std::string_view text, std::string_view separators, bool firstIsMember) {
  bool member = firstIsMember;
  while (true) {
    const auto cut = text.find_first_of(separators);
    const std::string_view piece = text.substr(0, cut);
    const auto eq = piece.find('=');
    if (member && isTokenKey(piece.substr(0, eq))) {
      out += piece.substr(0, eq);
      out += "=***";
    } else {
      out += piece;
    }
    if (cut == std::string_view::npos) break;
    out += text[cut];
    text.remove_prefix(cut + 1);
    member = true;
  }
}

// The client's address without its port or the brackets of IPv6.
std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

// Bytes that go into a quoted field as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[c] = c != '"' && c != '\\';
  return t;
}();

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Writers into room already made (at most four bytes per byte of text, see
// escapedBound): a line is sized once and then written without checks.
constexpr std::size_t escapedBound(std::string_view s) { return 4 * s.size(); }

// Quoted fields of the combined format: quotes, backslashes and bytes that
// could forge a line or a terminal sequence are written as escapes.
char* putEscaped(char* w, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kPlainByte[c]) {
      *w++ = ch;
    } else if (c == '"' || c == '\\') {
      *w++ = '\\';
      *w++ = ch;
    } else {
      *w++ = '\\';
      *w++ = 'x';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0xf];
    }
  }
  return w;
}

char* putOrDash(char* w, std::string_view s) {
  if (s.empty()) {
    *w++ = '-';
    return w;
  }
  return putEscaped(w, s);
}

char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

constexpr std::size_t kNumberRoom = 24;
constexpr std::size_t kMillisRoom = 400;  // the longest fixed form of a double

char* putInt(char* w, std::int64_t v) { return std::to_chars(w, w + kNumberRoom, v).ptr; }

// Milliseconds with three decimals, to the nearest microsecond.
char* putMillis(char* w, double ms) {
  if (ms >= 0 && ms < 1e12) {
    const auto us = static_cast<std::int64_t>(ms * 1000 + 0.5);
    w = putInt(w, us / 1000);
    const auto frac = static_cast<int>(us % 1000);
    *w++ = '.';
    *w++ = static_cast<char>('0' + frac / 100);
    *w++ = static_cast<char>('0' + frac / 10 % 10);
    *w++ = static_cast<char>('0' + frac % 10);
    return w;
  }
  const auto [end, ec] = std::to_chars(w, w + kMillisRoom, ms, std::chars_format::fixed, 3);
  return ec == std::errc() ? end : put(w, "0.000");
}

// Text made on the way to a line (a masked query or referer); one per
// thread, so that its memory is kept from line to line.
std::string& scratch() {
  thread_local std::string s;
  s.clear();
  return s;
}

// Text that a JSON reader takes: invalid UTF-8 becomes U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  // Printable ASCII without quotes or backslashes is its own JSON text.
  bool plain = true;
  for (const char ch : s) {
    if (!kPlainByte[static_cast<unsigned char>(ch)]) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += boost::json::serialize(boost::json::string_view(validUtf8(s)));
}

// The date as the combined format shows it, [10/Oct/2000:13:55:36 -0700],
// in local time; formatted once per second.
const std::string& clfTime(std::chrono::system_clock::time_point t) {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cachedAt) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
    cached = buf;
    cachedAt = secs;
  }
  return cached;
}

// 2023-11-14T22:13:20.042Z; the part up to the seconds is formatted once per second.
void appendIsoTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local std::int64_t cachedAt = std::numeric_limits<std::int64_t>::min();
  thread_local char cached[32];
  thread_local std::size_t cachedLen = 0;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (secs != cachedAt) {
    const auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    cachedLen = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cachedAt = secs;
  }
  out.append(cached, cachedLen);
  const int milli = static_cast<int>(ms - secs * 1000);
  const char frac[6] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                        static_cast<char>('0' + milli % 10), 'Z'};
  out.append(frac, 5);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a closed pipe: the lines are lost, serving goes on
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int openFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) error = fmt::format("open {}: {}", path, std::strerror(errno));
  return fd;
}

// Per serving thread: about a thousand lines, far more than a few
// milliseconds of traffic at full speed.
constexpr std::size_t kBufferCap = 192 * 1024;

// One serving thread's lines. The thread appends to lines; the writer swaps
// them with spare, which only it touches, so the two strings' memory goes back
// and forth and is never freed per request.
struct LineBuffer {
  LineBuffer() {
    // Room for the cap and one long line past it, so that appending never
    // reallocates.
    lines.reserve(kBufferCap + 16 * 1024);
    spare.reserve(kBufferCap + 16 * 1024);
  }
  std::mutex mu;
  std::string lines;
  std::string spare;
};

std::atomic<std::uint64_t> nextLogId{1};

}  // namespace

namespace {

void appendMaskedURL(std::string& out, std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const auto authority = url.substr(authorityStart, authorityEnd - authorityStart);
    out += url.substr(0, authorityStart);
    const auto at = authority.rfind('@');
    out += at == std::string_view::npos ? authority : authority.substr(at + 1);
    url.remove_prefix(authorityEnd == std::string_view::npos ? url.size() : authorityEnd);
  }
  // Applications route in the fragment too ("/#/share?token=..."), so every
  // piece after a "?", "&", "#" or ";" counts as a member.
  appendMasked(out, url, "?&#;", false);
}

}  // namespace

std::string MaskQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  appendMasked(out, rawQuery, "&", true);
  return out;
}

std::string MaskURL(std::string_view url) {
  std::string out;
  appendMaskedURL(out, url);
  return out;
}

std::string FormatCombined(const AccessRecord& r) {
  std::string out;
  out.reserve(256);
  AppendCombined(out, r);
  return out;
}

std::string FormatJson(const AccessRecord& r) {
  std::string out;
  out.reserve(320);
  AppendJson(out, r);
  return out;
}

void AppendCombined(std::string& out, const AccessRecord& r) {
  const auto q = r.target.find('?');
  const std::string_view path = r.target.substr(0, q);
  thread_local std::string maskedQuery;
  thread_local std::string maskedReferer;
  std::string_view query;
  std::string_view referer;
  if (q != std::string_view::npos) {
    maskedQuery.clear();
    appendMasked(maskedQuery, r.target.substr(q + 1), "&", true);
    query = maskedQuery;
  }
  if (!r.referer.empty()) {
    maskedReferer.clear();
    appendMaskedURL(maskedReferer, r.referer);
    referer = maskedReferer;
  }
  const std::string_view host = hostOf(r.remoteAddr);
  const std::string& time = clfTime(r.time);
  const std::size_t room = escapedBound(host) + escapedBound(r.user) + escapedBound(r.method) +
                           escapedBound(path) + escapedBound(query) + 2 * escapedBound(r.proto) +
                           escapedBound(referer) + escapedBound(r.userAgent) + time.size() + 2 * kNumberRoom +
                           kMillisRoom + 64;
  const std::size_t before = out.size();
  out.resize_and_overwrite(before + room, [&](char* p, std::size_t) {
    char* w = p + before;
    w = putOrDash(w, host);
    w = put(w, " - ");
    w = putOrDash(w, r.user);
    *w++ = ' ';
    w = put(w, time);
    w = put(w, " \"");
    w = putEscaped(w, r.method);
    *w++ = ' ';
    w = putEscaped(w, path);
    if (q != std::string_view::npos) {
      *w++ = '?';
      w = putEscaped(w, query);
    }
    *w++ = ' ';
    w = putEscaped(w, r.proto);
    w = put(w, "\" ");
    w = putInt(w, r.status);
    *w++ = ' ';
    if (r.bytes > 0)
      w = putInt(w, r.bytes);
    else
      *w++ = '-';
    w = put(w, " \"");
    w = putOrDash(w, referer);
    w = put(w, "\" \"");
    w = putOrDash(w, r.userAgent);
    w = put(w, "\" ");
    w = putEscaped(w, r.proto);
    *w++ = ' ';
    w = putMillis(w, r.durationMs);
    *w++ = '\n';
    return static_cast<std::size_t>(w - p);
  });
}

void AppendJson(std::string& out, const AccessRecord& r) {
  out += "{\"time\":\"";
  appendIsoTime(out, r.time);
  out += "\",\"client\":";
  appendJsonString(out, hostOf(r.remoteAddr));
  out += ",\"method\":";
  appendJsonString(out, r.method);
  out += ",\"path\":";
  appendJsonString(out, r.path);
  out += ",\"query\":";
  const auto q = r.target.find('?');
  {
    std::string& masked = scratch();
    if (q != std::string_view::npos) appendMasked(masked, r.target.substr(q + 1), "&", true);
    appendJsonString(out, masked);
  }
  out += ",\"protocol\":";
  appendJsonString(out, r.proto);
  out += ",\"status\":";
  appendInt(out, r.status);
  out += ",\"bytes\":";
  appendInt(out, r.bytes);
  out += ",\"duration_ms\":";
  char millis[kMillisRoom];
  out.append(millis, putMillis(millis, r.durationMs));
  out += ",\"user\":";
  appendJsonString(out, r.user);
  out += ",\"user_agent\":";
  appendJsonString(out, r.userAgent);
  out += ",\"referer\":";
  {
    std::string& masked = scratch();
    appendMaskedURL(masked, r.referer);
    appendJsonString(out, masked);
  }
  out += "}\n";
}

struct AccessLog::Buffers {
  std::mutex mu;  // guards the list
  std::vector<std::shared_ptr<LineBuffer>> list;
};

AccessLog::AccessLog(std::string path, int fd, AccessFormat format)
    : buffers_(std::make_unique<Buffers>()),
      id_(nextLogId++),
      path_(std::move(path)),
      fd_(fd),
      format_(format) {
  writer_ = std::thread([this] { run(); });
}

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::Open(const std::string& destination,
                                                                       AccessFormat format) {
  if (destination == "stdout") return std::unique_ptr<AccessLog>(new AccessLog("", STDOUT_FILENO, format));
  std::string error;
  const int fd = openFile(destination, error);
  if (fd < 0) return std::unexpected(error);
  return std::unique_ptr<AccessLog>(new AccessLog(destination, fd, format));
}

AccessLog::~AccessLog() {
  Close();
  // Lines pushed while the writer was finishing.
  drain();
  if (!path_.empty() && fd_ >= 0) ::close(fd_);
}

void AccessLog::Push(const AccessRecord& record) {
  if (closed_.load(std::memory_order_relaxed)) {
    droppedLines().Inc();
    return;
  }
  thread_local std::uint64_t ownerId = 0;
  thread_local std::shared_ptr<LineBuffer> mine;
  if (ownerId != id_) {
    mine = std::make_shared<LineBuffer>();
    ownerId = id_;
    std::lock_guard lock(buffers_->mu);
    buffers_->list.push_back(mine);
  }
  // Formatted in place: the writer waits for one line at most.
  std::lock_guard lock(mine->mu);
  std::string& lines = mine->lines;
  const std::size_t before = lines.size();
  if (format_ == AccessFormat::Json)
    AppendJson(lines, record);
  else
    AppendCombined(lines, record);
  if (lines.size() > kBufferCap) {
    lines.resize(before);
    droppedLines().Inc();
  }
}

void AccessLog::Reopen() {
  {
    std::lock_guard lock(wakeMu_);
    reopen_.store(true);
  }
  wake_.notify_one();
}

void AccessLog::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(wakeMu_);
    stop_.store(true);
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

std::int64_t AccessLog::Dropped() const { return droppedLines().Value(); }

bool AccessLog::drain() {
  std::vector<std::shared_ptr<LineBuffer>> list;
  {
    std::lock_guard lock(buffers_->mu);
    list = buffers_->list;
  }
  bool wrote = false;
  for (auto& b : list) {
    {
      std::lock_guard lock(b->mu);
      if (b->lines.empty()) continue;
      b->lines.swap(b->spare);
    }
    writeAll(fd_, b->spare);
    b->spare.clear();
    wrote = true;
  }
  return wrote;
}

void AccessLog::reopenNow() {
  if (path_.empty()) return;
  std::string error;
  const int fd = openFile(path_, error);
  if (fd < 0) {
    // The old file stays in use; the next SIGHUP tries again.
    std::fprintf(stderr, "access log: %s\n", error.c_str());
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

void AccessLog::run() {
  // The writer takes what serving leaves of the cores: under saturation the
  // buffers fill and lines are dropped (and counted) rather than requests slowed.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  // Every 5 ms while lines come, which the buffers hold even at full speed;
  // an idle log is looked at less often, up to every 20 ms.
  constexpr auto kBusy = std::chrono::milliseconds(5);
  constexpr auto kIdle = std::chrono::milliseconds(20);
  auto pause = kBusy;
  while (true) {
    if (reopen_.exchange(false)) reopenNow();
    const bool stopping = stop_.load();
    const bool wrote = drain();
    if (stopping) {
      // Lines pushed while Close() was starting.
      drain();
      return;
    }
    pause = wrote ? kBusy : std::min(pause * 2, std::chrono::milliseconds(kIdle));
    // Serving threads never wake the writer: a push stays one uncontended lock.
    std::unique_lock lock(wakeMu_);
    wake_.wait_for(lock, pause, [this] { return stop_.load() || reopen_.load(); });
  }
}

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLogFromEnv() {
  const std::string dest = platform::env::Get("ACCESS_LOG");
  if (dest.empty()) return std::unique_ptr<AccessLog>();
  const std::string f = platform::env::Get("ACCESS_LOG_FORMAT");
  AccessFormat format;
  if (f.empty() || f == "combined") {
    format = AccessFormat::Combined;
  } else if (f == "json") {
    format = AccessFormat::Json;
  } else {
    return std::unexpected(fmt::format("ACCESS_LOG_FORMAT must be combined or json, not \"{}\"", f));
  }
  return AccessLog::Open(dest, format);
}

}  // namespace tessera::obs
