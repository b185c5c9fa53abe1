#pragma once
// Decimal numbers written as text: an optional sign, digits with an optional fraction (or a
// fraction alone) and an optional exponent, with blanks around. Read in the C locale whatever
// the process's is; words such as "nan" or "inf", hexadecimal forms and separators such as
// "1,5" or "1 0" are not numbers.

#include <optional>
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

}  // namespace text
