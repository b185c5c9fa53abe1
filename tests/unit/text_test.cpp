#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <typeinfo>

#include "common/decimal.hpp"
#include "common/demangle.hpp"

namespace {

TEST(Text, Strip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \x1c\x1f", "x"},
      {"\xc2\xa0"
       "x\xe3\x80\x80",
       "x"},
      {"", ""},
      {"   ", ""},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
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
      {"a\xff"
       "b",
       false, "a" + R + "b"},
      {"\xc0\xaf", false, R + R},          // overlong
      {"\xed\xa0\x80", false, R + R + R},  // surrogate
      {"\xe2\x82", false, R},              // truncated at the end
      {"\xe2\x82"
       "x",
       false, R + "x"},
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

// The window's reports are their lines joined by single line feeds, none after the last; an
// empty line is kept.
TEST(Text, Join) {
  EXPECT_EQ(text::join({}, "\n"), "");
  EXPECT_EQ(text::join({"a"}, "\n"), "a");
  EXPECT_EQ(text::join({"a", "", "b", ""}, "\n"), "a\n\nb\n");
  EXPECT_EQ(text::join({"x", "y"}, "; "), "x; y");
}

// The ASCII letters alone change case: the bytes next to them in the code table, and every byte
// of a non-ASCII character (the Kelvin sign, a capital A with diaeresis), stay as they are.
TEST(Text, AsciiCase) {
  const std::string mixed = "@AZ[`az{ \xe2\x84\xaa\xc3\x84 Content-Length";
  std::string out = "old text";
  text::ascii_lower(mixed, out);
  EXPECT_EQ(out, "@az[`az{ \xe2\x84\xaa\xc3\x84 content-length");
  EXPECT_EQ(text::ascii_lower(mixed), out);
  text::ascii_upper(mixed, out);
  EXPECT_EQ(out, "@AZ[`AZ{ \xe2\x84\xaa\xc3\x84 CONTENT-LENGTH");

  // Byte by byte the same rule: a letter is a byte whose two cases differ, and the digits are
  // '0' to '9' alone.
  std::string letters, digits;
  for (const char c : std::string("/09:@AZ[`az{\xe2\x84\xaa\xc3\x84\xd9\xa3")) {
    const std::string one(1, c);
    std::string upper;
    text::ascii_upper(one, upper);
    EXPECT_EQ(std::string(1, text::ascii_lower_char(c)), text::ascii_lower(one));
    EXPECT_EQ(std::string(1, text::ascii_upper_char(c)), upper);
    EXPECT_EQ(text::is_ascii_letter(c), text::ascii_lower(one) != upper) << one;
    if (text::is_ascii_letter(c)) letters += c;
    if (text::is_ascii_digit(c)) digits += c;
  }
  EXPECT_EQ(letters, "AZaz");
  EXPECT_EQ(digits, "09");

  const std::vector<std::tuple<std::string, std::string, bool>> pairs = {
      {"Content-Length", "content-length", true},
      {"LOCATION", "location", true},
      {"", "", true},
      {"location", "locations", false},
      {"@", "`", false},             // one case bit apart, but not letters
      {"\xe2\x84\xaa", "k", false},  // the Kelvin sign is no ASCII letter
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& [a, b, equal] : pairs) {
    EXPECT_EQ(text::ascii_iequals(a, b), equal) << a << " / " << b;
    EXPECT_EQ(text::ascii_iequals(b, a), equal) << b << " / " << a;
  }
}

// Failure reports name the exception's type as written in source; a name that is not mangled
// comes back as it is.
TEST(Text, Demangle) {
  EXPECT_EQ(text::demangle(typeid(std::runtime_error).name()), "std::runtime_error");
  EXPECT_EQ(text::demangle("not a mangled name"), "not a mangled name");
}

// One grammar, two callers: settings take any blanks and read a value beyond a double's range
// as an infinity; chart samples take ASCII blanks only and no infinity.
TEST(Text, ParseDecimal) {
  using Blanks = text::DecimalOptions::Blanks;
  using TooLarge = text::DecimalOptions::TooLarge;
  const text::DecimalOptions setting{Blanks::unicode, TooLarge::infinity};
  const text::DecimalOptions sample{Blanks::ascii, TooLarge::reject};
  const double inf = HUGE_VAL;
  struct Case {
    std::string in;
    std::optional<double> as_setting, as_sample;
  };
  const std::vector<Case> cases = {
      {" 1.5e1 ", 15.0, 15.0},
      {"+2.", 2.0, 2.0},
      {".5", 0.5, 0.5},
      {"-1E+2", -100.0, -100.0},
      {"\t\v42\f\r\n", 42.0, 42.0},
      {"\xc2\xa0"
       "7\x1c",
       7.0, std::nullopt},  // a no-break space and a separator are blanks to strip() only
      {"1e400", inf, std::nullopt},
      {"-1" + std::string(400, '0'), -inf, std::nullopt},
      {"1" + std::string(400, '0') + "e-10", inf, std::nullopt},
      {"1e-400", 0.0, 0.0},
      {"0." + std::string(400, '0') + "1e+500", 1e99, 1e99},
      {"4e-324", 4.9406564584124654e-324, 4.9406564584124654e-324},
      {"nan", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
      {"1 0", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"1e+", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.in.size() > 30 ? c.in.substr(0, 10) + "…" + c.in.substr(c.in.size() - 10) : c.in;
    EXPECT_EQ(text::parse_decimal(c.in, setting), c.as_setting) << "setting '" << shown << "'";
    EXPECT_EQ(text::parse_decimal(c.in, sample), c.as_sample) << "sample '" << shown << "'";
  }
  EXPECT_TRUE(std::signbit(*text::parse_decimal("-1e-400", setting))) << "a zero keeps its sign";
}

// One rule for every whole number the manager reads (ports, counts, a PID column): its one
// decimal form, with a sign only where the caller takes one.
TEST(Text, ParseWhole) {
  using text::WholeSign;
  struct Case {
    std::string in;
    std::optional<std::string> with_sign, without_sign;
  };
  const std::string big(40, '9');
  const std::vector<Case> cases = {
      {"42", "42", "42"},
      {" 0042\t", "42", "42"},
      {"\xc2\xa0"
       "7\x1c",
       "7", "7"},  // blanks as strip() removes them
      {"000", "0", "0"},
      {"+9000", "9000", std::nullopt},
      {"-007", "-7", std::nullopt},
      {"-0", "0", std::nullopt},
      {" -000 ", "0", std::nullopt},
      {"-" + big, "-" + big, std::nullopt},  // of any length
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
      {"1 0", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // a digit, but not an ASCII one
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_whole(c.in, WholeSign::allowed), c.with_sign) << "'" << c.in << "'";
    EXPECT_EQ(text::parse_whole(c.in, WholeSign::refused), c.without_sign) << "'" << c.in << "' unsigned";
  }
}

// Digits alone, as the bare numbers of ports, PIDs, status codes and counts are written: no
// sign, no blanks, any number of leading zeros, and a bound instead of an overflow.
TEST(Text, ParseDigits) {
  constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string in;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    bool only_digits;
  };
  const std::vector<Case> cases = {
      {"80", 65535, 80, true},
      {"0", 0, 0, true},
      {"7", 0, std::nullopt, true},  // one digit already past the bound
      {"65535", 65535, 65535, true},
      {"65536", 65535, std::nullopt, true},
      {std::string(40, '0') + "42", 65535, 42, true},
      {"18446744073709551615", all, all, true},
      {"18446744073709551616", all, std::nullopt, true},
      {std::string(40, '9'), all, std::nullopt, true},
      {"", all, std::nullopt, false},
      {"+1", all, std::nullopt, false},
      {"-1", all, std::nullopt, false},
      {" 1", all, std::nullopt, false},
      {"1\n", all, std::nullopt, false},
      {"1x", all, std::nullopt, false},
      {"0x10", all, std::nullopt, false},
      {"\xd9\xa3", all, std::nullopt, false},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_digits(c.in, c.max), c.value) << "'" << c.in << "' up to " << c.max;
    EXPECT_EQ(text::only_ascii_digits(c.in), c.only_digits) << "'" << c.in << "'";
  }
}

}  // namespace
