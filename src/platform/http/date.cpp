/*
 * Converts between clock times and HTTP date text. Both formatting functions go through
 * formatSeconds, which fills fixed offsets of a buffer its caller provides; CurrentHttpDate keeps
 * its buffer per thread and reuses it within a second. Parsing leaves the text to strptime, then
 * checks the fields and does the calendar arithmetic itself.
 */
#include "platform/http/date.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

namespace tessera::platform::http {

namespace {

// Indexed by weekday::c_encoding, where Sunday is 0, so the order matters.
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes exactly two digits and no terminator; higher digits are dropped.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// By calendar arithmetic rather than gmtime/strftime: no time zone lock and
// no locale, and every answer needs one.
void formatSeconds(std::int64_t secs, char* out) {
  using namespace std::chrono;
  const sys_seconds t{seconds(secs)};
  // Rounding down matters before 1970: -1 second must give 31 December 1969 with 23:59:59, not day
  // 0 with a negative time.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss hms{t - days};
  const unsigned wd = weekday(days).c_encoding();
  const int y = static_cast<int>(ymd.year());
  std::memcpy(out, kDays[wd], 3);
  std::memcpy(out + 3, ", ", 2);
  put2(out + 5, static_cast<unsigned>(ymd.day()));
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[static_cast<unsigned>(ymd.month()) - 1], 3);
  out[11] = ' ';
  // The field has four places: a negative year becomes 0000, and 12024 is written as 2024.
  const unsigned yy = static_cast<unsigned>(y < 0 ? 0 : y % 10000);
  put2(out + 12, yy / 100);
  put2(out + 14, yy % 100);
  out[16] = ' ';
  put2(out + 17, static_cast<unsigned>(hms.hours().count()));
  out[19] = ':';
  put2(out + 20, static_cast<unsigned>(hms.minutes().count()));
  out[22] = ':';
  put2(out + 23, static_cast<unsigned>(hms.seconds().count()));
  std::memcpy(out + 25, " GMT", 4);
}

// 25 bytes up to the seconds plus 4 for " GMT"; must match the offsets in formatSeconds.
constexpr std::size_t kDateLen = 29;

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::string out(kDateLen, ' ');
  formatSeconds(secs, out.data());
  return out;
}

std::string_view CurrentHttpDate() {
  // Formatted once a second per thread: no lock, and never older than the
  // second it is read in.
  thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
  thread_local char text[kDateLen];
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Tests for a different second, not a later one, so a clock set back also refreshes the text.
  if (now.count() != second) {
    formatSeconds(now.count(), text);
    second = now.count();
  }
  return {text, kDateLen};
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  // IMF-fixdate first, then the obsolete RFC 850 and asctime forms.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  // strptime stops at a zero byte, so anything behind one would go unnoticed.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  for (const char* f : kFormats) {
    // Fresh for each format, as a failed attempt may leave some fields filled.
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end == nullptr || *end != '\0') continue;
    // No rolling over: "30 Feb" or "24:00:00" is no date.
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0. The weekday is parsed but not compared with the
    // date.
    const year_month_day ymd{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                             day(static_cast<unsigned>(tm.tm_mday))};
    if (!ymd.ok() || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261.
    if (ymd.year() < year(1678) || ymd.year() > year(2261)) return std::nullopt;
    // sys_days is UTC, so the local time zone plays no part; an asctime date, which names no zone,
    // is read as GMT too.
    return system_clock::time_point(sys_days(ymd)) + hours(tm.tm_hour) + minutes(tm.tm_min) +
           seconds(tm.tm_sec);
  }
  return std::nullopt;
}

}  // namespace tessera::platform::http
