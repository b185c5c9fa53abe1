// The JSON reader and the display text of what it reads: only well-formed UTF-8 is accepted,
// every display text is well-formed UTF-8, reals come back exactly from their text in the
// fewest digits, integers show as they were written, and a selective read in pieces keeps
// exactly the chosen part of what the full read gives.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"

namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The significant digits of a real's text: sign, point, exponent and zeros at both ends dropped.
std::string significant_digits(const std::string& t) {
  std::string digits;
  for (char c : t.substr(0, t.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

void check_real_text(double d) {
  const std::string t = json::real_to_text(d);
  if (std::isnan(d)) {
    KX_FUZZ_CHECK(t == "nan", t);
    return;
  }
  if (std::isinf(d)) {
    KX_FUZZ_CHECK(t == (d > 0 ? "inf" : "-inf"), t);
    return;
  }
  // Reads as a real, never as an integer: "100.0", not "100".
  KX_FUZZ_CHECK(t.find_first_of(".e") != std::string::npos, t);
  char* end = nullptr;
  const double back = std::strtod(t.c_str(), &end);
  KX_FUZZ_CHECK(end == t.c_str() + t.size() && same_double(back, d), t);
  // Exponent form exactly outside the plain range of 1e-4 <= |d| < 1e16.
  const double a = std::fabs(d);
  if (a != 0) KX_FUZZ_CHECK((t.find('e') != std::string::npos) == (a < 1e-4 || a >= 1e16), t);
  // Shortest: one significant digit fewer no longer gives back the same double.
  const std::size_t n = significant_digits(t).size();
  if (n >= 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(n) - 2, d);
    KX_FUZZ_CHECK(std::strtod(buf, nullptr) != d, t + " vs " + buf);
  }
}

void check_value(const json::Value& v) {
  const std::string t = json::to_text(v);
  KX_FUZZ_CHECK(kxfuzz::valid_utf8(t), kxfuzz::show(t));
  switch (v.type()) {
    case json::Value::Type::Null: KX_FUZZ_CHECK(t == "None", t); break;
    case json::Value::Type::Bool: KX_FUZZ_CHECK(t == (v.as_bool() ? "True" : "False"), t); break;
    case json::Value::Type::String: KX_FUZZ_CHECK(t == v.text(), t); break;
    case json::Value::Type::Number:
      if (v.is_integer_literal()) {
        KX_FUZZ_CHECK(t == (v.text() == "-0" ? "0" : v.text()), t + " from " + v.text());
        if (auto i = v.as_int64()) KX_FUZZ_CHECK(std::to_string(*i) == t, t);
      } else {
        KX_FUZZ_CHECK(!v.as_int64(), v.text());
        KX_FUZZ_CHECK(t == json::real_to_text(v.as_double()), t);
        check_real_text(v.as_double());
      }
      break;
    case json::Value::Type::Array:
      KX_FUZZ_CHECK(t.front() == '[' && t.back() == ']', t);
      for (const auto& item : v.items()) check_value(item);
      break;
    case json::Value::Type::Object:
      KX_FUZZ_CHECK(t.front() == '{' && t.back() == '}', t);
      for (const auto& [key, item] : v.members()) {
        KX_FUZZ_CHECK(kxfuzz::valid_utf8(key), kxfuzz::show(key));
        KX_FUZZ_CHECK(v.find(key) != nullptr, key);
        check_value(item);
      }
      break;
  }
}

// What a selective read must keep of a full read's value.
json::Value projected(const json::Value& v, const std::vector<json::Wanted>& wanted) {
  if (!v.is_object()) return json::Value();
  std::vector<json::Value::Member> kept;
  for (const auto& [key, item] : v.members()) {
    for (const auto& w : wanted) {
      if (w.name == key) kept.emplace_back(key, w.members.empty() ? item : projected(item, w.members));
    }
  }
  return json::Value::object(std::move(kept));
}

// The selective read of `bytes` in pieces of `piece` bytes agrees with the full read `full`.
void check_keeping(const std::string& bytes, std::size_t piece, const json::ParseResult& full) {
  static const std::vector<json::Wanted> wanted = {{"a", {{"b", {}}, {"c", {}}}}, {"d", {}}};
  std::size_t at = 0;
  const json::ParseResult r = json::parse_keeping(
      [&](char* buf, std::size_t size) -> std::ptrdiff_t {
        const std::size_t n = bytes.copy(buf, std::min(piece, size), at);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      wanted);
  KX_FUZZ_CHECK(r.ok == full.ok, "pieces of " + std::to_string(piece) + ": " + kxfuzz::show(bytes));
  if (!r.ok) KX_FUZZ_CHECK(!r.error.empty(), kxfuzz::show(bytes));
  if (r.ok && full.ok) {
    KX_FUZZ_CHECK(json::to_text(r.value) == json::to_text(projected(full.value, wanted)),
                  json::to_text(r.value) + " from " + kxfuzz::show(bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Any eight bytes are a double for the real-number rule.
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    check_real_text(d);
  }

  const json::ParseResult r = json::parse_bytes(bytes);
  const bool utf8 = kxfuzz::valid_utf8(bytes);
  if (r.ok) KX_FUZZ_CHECK(utf8, "accepted ill-formed UTF-8 " + kxfuzz::show(bytes));
  if (!r.ok) KX_FUZZ_CHECK(!r.error.empty(), kxfuzz::show(bytes));
  if (utf8) {
    const json::ParseResult text = json::parse(bytes);
    KX_FUZZ_CHECK(text.ok == r.ok, kxfuzz::show(bytes));
    if (text.ok) KX_FUZZ_CHECK(json::to_text(text.value) == json::to_text(r.value), kxfuzz::show(bytes));
  }
  if (r.ok) check_value(r.value);
  check_keeping(bytes, 1 + size % 7, r);
  check_keeping(bytes, 1 << 16, r);
  return 0;
}
