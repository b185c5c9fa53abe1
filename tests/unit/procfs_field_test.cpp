// The one reader of a "key value" line of the process table's listings (a process's "status",
// the machine's "stat"): the line it takes and the number it reads there.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/procfs.hpp"

namespace {

TEST(ProcfsField, TakesTheNumberOnTheLineThatBeginsWithTheKey) {
  // Every case but the first-line one has its key after the first line, where a search for
  // "\nKey" finds it too.
  const std::string status =
      "Name:\tkx\nUmask:\t0022\nState:\tS (sleeping)\nNoTgid:\t7\nTgid:\t4242\nVmData:\t    5120 kB\nVmStk:\t132 kB\n";
  const struct {
    const char* what;
    std::string content, key;
    int base;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"a number and its unit", status, "VmData:", 10, 5120},
      {"octal", status, "Umask:", 8, 022},
      {"not where the key ends another's name", status, "Tgid:", 10, 4242},
      {"the first line", "Umask:\t0077\nTgid:\t1\n", "Umask:", 8, 077},
      {"a space as separator", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n", "btime ", 10, 1700000000},
      {"the last line without its line feed", "a: 1\nb: 2", "b:", 10, 2},
      {"the key only inside a line", "x VmData: 5\n", "VmData:", 10, std::nullopt},
      {"no such key", status, "VmSwap:", 10, std::nullopt},
      {"no number after the key", "Name:\tkx\nTgid:\n", "Tgid:", 10, std::nullopt},
      {"a number run into other text", "Name:\tkx\nTgid:\t12ab\n", "Tgid:", 10, std::nullopt},
      {"a negative number", "Name:\tkx\nTgid:\t-1\n", "Tgid:", 10, std::nullopt},
      {"a digit outside the base", "Name:\tkx\nUmask:\t0028\n", "Umask:", 8, std::nullopt},
      {"too large to hold", "cpu  1\nbtime 99999999999999999999999\n", "btime ", 10, std::nullopt},
      {"empty", "", "btime ", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::procfs::field(c.content, c.key, c.base), c.value);
  }
}

}  // namespace
