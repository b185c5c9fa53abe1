#pragma once
// Numbers written as text.
//
// Decimal numbers: an optional sign, digits with an optional fraction (or a fraction alone) and
// an optional exponent, with blanks around. Read in the C locale whatever the process's is;
// words such as "nan" or "inf", hexadecimal forms and separators such as "1,5" or "1 0" are not
// numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

struct DecimalOptions {
  // The blanks allowed around the number: ASCII white space (" \t\n\r\f\v"), or everything
  // strip() removes (the Unicode space characters and control separators as well).
  enum class Blanks { ascii, unicode };
  // A value too large for a double: an infinity of its sign, or not a number at all. One too
  // small is a zero of its sign either way.
  enum class TooLarge { infinity, reject };
  Blanks blanks;
  TooLarge too_large;
};

std::optional<double> parse_decimal(std::string_view s, DecimalOptions options);

// Whole numbers: everything strip() removes around, a sign where `sign` allows one, and one or
// more ASCII digits. Answers the number in its one decimal form: no plus sign, no leading
// zeros, and no minus sign on zero (" -007 " is "-7", "-0" is "0"). Of any length: no range is
// imposed, so a caller that needs one converts the digits itself.
enum class WholeSign { allowed, refused };
std::optional<std::string> parse_whole(std::string_view s, WholeSign sign);

// True when `s` is one or more ASCII digits and nothing else: no sign, no blanks.
bool only_ascii_digits(std::string_view s);

// Such digits as a number no larger than `max`; absent for anything else. Leading zeros are
// fine ("0080" is 80), and digits of any length are read without overflow.
std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max);

}  // namespace text
