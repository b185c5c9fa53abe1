/*
 * Reads the wall clock, or a given moment, into a LocalTime through localtime_r, and renders a
 * LocalTime through a small %-pattern formatter that appends each field zero-padded.
 */
#include "platform/local_time.hpp"

#include <cstdio>

namespace platform {

LocalTime LocalTime::now() { return at(std::time(nullptr)); }

LocalTime LocalTime::at(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // struct tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string LocalTime::format(std::string_view pattern) const {
  std::string out;
  auto put = [&out](int value, int digits) {
    char buf[16];
    // "%0*d" pads to at least `digits` but never truncates, so year 12345 keeps all five digits.
    const int n = std::snprintf(buf, sizeof buf, "%0*d", digits, value);
    out.append(buf, static_cast<std::size_t>(n));
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A lone '%' at the pattern's end is copied as is.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': put(year, 4); break;
      case 'm': put(month, 2); break;
      case 'd': put(day, 2); break;
      case 'H': put(hour, 2); break;
      case 'M': put(minute, 2); break;
      case 'S': put(second, 2); break;
      case '%': out += '%'; break;
      // An unknown conversion keeps both characters, so "%x" stays "%x".
      default: out.append(pattern.substr(i - 1, 2));
    }
  }
  return out;
}

}  // namespace platform
