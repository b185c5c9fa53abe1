#pragma once
// The wall clock read in the local time zone, to the second: the times people read, such as the
// watchdog log's stamps, the debug archive's name and the window's "Updated" time.

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;  // month and day from 1

  // Now, or the moment `t`, in the zone that TZ or else the system's setting names.
  static LocalTime now();
  static LocalTime at(std::time_t t);

  // `pattern` with its conversions put in: %Y the year in at least four digits; %m, %d, %H (on
  // the 24-hour clock), %M and %S in two; %% a percent sign. Any other text is kept as written.
  std::string format(std::string_view pattern) const;
  std::string hms() const { return format("%H:%M:%S"); }

  bool operator==(const LocalTime&) const = default;
};

}  // namespace platform
