/*
 * Checks a decimal's shape by hand and leaves the conversion to std::from_chars. The hand pass
 * also records the power of ten of the first significant digit and the exponent, so that an
 * out-of-range result can be told huge or tiny. The whole-number helpers work on digit strings:
 * one returns a canonical decimal form, the other a value with an exact bound check.
 */
#include "common/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "common/text.hpp"

namespace text {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string without_blanks(std::string_view s, DecimalOptions::Blanks blanks) {
  if (blanks == DecimalOptions::Blanks::unicode) return strip(s);
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<double> parse_decimal(std::string_view raw, DecimalOptions options) {
  std::string s = without_blanks(raw, options.blanks);
  auto digits = [&s](std::size_t& i) {
    const std::size_t from = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    return i - from;
  };
  // The power of ten of the first significant digit, leaving out the exponent: it tells a value
  // too large for a double from one too small ("0.000…01" is tiny without an exponent,
  // "1000…0e-10" huge with a negative one).
  std::optional<long long> lead;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole_at = i;
  const std::size_t whole = digits(i);
  for (std::size_t k = whole_at; k < i && !lead; ++k) {
    // For "123.4" the digits end at 3 and the first nonzero is at 0, so lead is 3 - 0 - 1 = 2, as
    // in 1.234e2.
    if (s[k] != '0') lead = static_cast<long long>(i - k) - 1;
  }
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction_at = ++i;
    fraction = digits(i);
    for (std::size_t k = fraction_at; k < i && !lead; ++k) {
      // For "0.005" the fraction starts at 2 and its first nonzero is at 4, so lead is -(4 - 2) -
      // 1 = -3, as in 5e-3.
      if (s[k] != '0') lead = -static_cast<long long>(k - fraction_at) - 1;
    }
  }
  // A sign alone, a lone ".", or text such as "e5" has no digits and is refused here.
  if (whole + fraction == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t from = i;
    if (digits(i) == 0) return std::nullopt;
    // Held far beyond any double's range, so that no exponent wraps around.
    for (std::size_t k = from; k < i; ++k) exponent = std::min(exponent * 10 + (s[k] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // Anything after the number, such as "1.5x" or "1,5", is refused.
  if (i != s.size()) return std::nullopt;
  // At least one digit exists by now, so s[0] is in range.
  const bool neg = s[0] == '-';
  if (s[0] == '+') s.erase(0, 1);  // from_chars takes no plus sign
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A zero mantissa is never out of range, so `lead` is known here.
    const bool huge = lead && *lead + exponent > 0;
    if (!huge) return neg ? -0.0 : 0.0;
    if (options.too_large == DecimalOptions::TooLarge::reject) return std::nullopt;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  return v;
}

std::optional<std::string> parse_whole(std::string_view raw, WholeSign sign) {
  const std::string s = strip(raw);
  std::string_view digits = s;
  bool negative = false;
  if (sign == WholeSign::allowed && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!only_ascii_digits(digits)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // "-0" and "-000" reduce to "0" here, so no minus sign is left on zero.
  if (digits == "0") negative = false;
  return (negative ? "-" : "") + std::string(digits);
}

bool only_ascii_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is exact without computing value * 10 + digit: with max 255, "255" passes at 25 <=
    // (255 - 5) / 10 = 25, but "256" fails at 25 > 24. The digit > max guard keeps max - digit
    // from wrapping when max is below 9.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace text
