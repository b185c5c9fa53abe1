#include "common/text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "common/demangle.hpp"

namespace {

TEST(Text, Strip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"}, {"\t\n\r\v\f x \x1c\x1f", "x"}, {"\xc2\xa0" "x\xe3\x80\x80", "x"},
      {"", ""}, {"   ", ""}, {"\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::strip(in), want) << in;
}

TEST(Text, Utf8ValidationAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const std::string R = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xe2\x82\xac", true, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a" + R + "b"},
      {"\xc0\xaf", false, R + R},                  // overlong
      {"\xed\xa0\x80", false, R + R + R},          // surrogate
      {"\xe2\x82", false, R},                      // truncated at the end
      {"\xe2\x82" "x", false, R + "x"},
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(text::decode_utf8_replace(c.in), c.replaced) << c.in;
  }
}

TEST(Text, NewlinesAndPrefix) {
  EXPECT_EQ(text::normalize_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  EXPECT_EQ(text::prefix_code_points("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(text::prefix_code_points("ab", 5), "ab");
}

// Failure reports name the exception's type as written in source; a name that is not mangled
// comes back as it is.
TEST(Text, Demangle) {
  EXPECT_EQ(text::demangle(typeid(std::runtime_error).name()), "std::runtime_error");
  EXPECT_EQ(text::demangle("not a mangled name"), "not a mangled name");
}

}  // namespace
