#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

using platform::LocalTime;

// TZ for one test. The C library is told to read it again on the way in and out: localtime_r
// need not look at it after the first time.
class InZone {
 public:
  explicit InZone(const char* tz) {
    _env.emplace().set("TZ", tz);
    ::tzset();
  }
  ~InZone() {
    _env.reset();
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  std::optional<kxtest::ScopedEnv> _env;
};

// The forms the watchdog log, the debug archive's name and the window rely on: a year of four
// digits at least, every other field of two.
TEST(LocalTime, Format) {
  struct Case {
    LocalTime t;
    const char* pattern;
    std::string out;
  };
  const LocalTime may{2024, 5, 6, 9, 5, 3};
  const std::vector<Case> cases = {
      {may, "%Y-%m-%dT%H:%M:%S", "2024-05-06T09:05:03"},
      {may, "kestrix-debug-%Y%m%d-%H%M%S.zip", "kestrix-debug-20240506-090503.zip"},
      {{999, 12, 31, 23, 59, 60}, "%Y-%m-%d %H:%M:%S", "0999-12-31 23:59:60"},
      {{12345, 1, 1, 0, 0, 0}, "%Y", "12345"},
      {may, "100%% at %H", "100% at 09"},
      {may, "%y %q %", "%y %q %"},  // not ours: kept as written
      {may, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.format(c.pattern), c.out) << c.pattern;
  EXPECT_EQ(may.hms(), "09:05:03");
}

// A moment is read in the zone TZ names, with the month and the day counted from one.
TEST(LocalTime, AtReadsTheLocalZone) {
  struct Case {
    const char* tz;
    std::time_t t;
    LocalTime want;
  };
  const std::vector<Case> cases = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
      {"UTC0", 951'782'400 + 86'399, {2000, 2, 29, 23, 59, 59}},
      {"<+0530>-5:30", 0, {1970, 1, 1, 5, 30, 0}},
      {"<-01>1", 0, {1969, 12, 31, 23, 0, 0}},
  };
  for (const auto& c : cases) {
    const InZone zone(c.tz);
    const LocalTime got = LocalTime::at(c.t);
    EXPECT_EQ(got, c.want) << c.tz << " " << c.t << ": " << got.format("%Y-%m-%d %H:%M:%S");
  }
}

}  // namespace
