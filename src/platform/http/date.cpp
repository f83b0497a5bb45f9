#include "platform/http/date.hpp"

#include <ctime>

namespace tessera::platform::http {

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  // IMF-fixdate first, then the obsolete RFC 850 and asctime forms.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end == nullptr || *end != '\0') continue;
    // No rolling over: "30 Feb" or "24:00:00" is no date.
    using namespace std::chrono;
    const year_month_day ymd{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                             day(static_cast<unsigned>(tm.tm_mday))};
    if (!ymd.ok() || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261.
    if (ymd.year() < year(1678) || ymd.year() > year(2261)) return std::nullopt;
    return system_clock::time_point(sys_days(ymd)) + hours(tm.tm_hour) + minutes(tm.tm_min) +
           seconds(tm.tm_sec);
  }
  return std::nullopt;
}

}  // namespace tessera::platform::http
