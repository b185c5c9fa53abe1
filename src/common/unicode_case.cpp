#include "common/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

// Root locale: the mappings must not change with the user's language (a Turkish locale would
// upper-case "i" to a dotted capital).
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

// Flips the case bit of the letters from..from+25; branch-free so it compiles to a tight loop.
void ascii_map(std::string_view s, std::string& out, unsigned char from) {
  out.resize(s.size());
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = in[i];
    o[i] = static_cast<unsigned char>(c ^ ((static_cast<unsigned char>(c - from) < 26u) << 5));
  }
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

void icu_map(std::string_view s, std::string& out, Mapper fn) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    out.assign(s);  // no case data: leave the text as it is rather than lose it
    return;
  }
  // Enough for nearly any text; otherwise ICU tells the size it needs and we map again.
  out.resize(s.size() * 3 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                 static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
           static_cast<int32_t>(s.size()), &status);
  }
  if (U_FAILURE(status) || n < 0) {
    out.assign(s);
    return;
  }
  out.resize(static_cast<std::size_t>(n));
}

}  // namespace

void to_upper(std::string_view s, std::string& out) {
  if (is_ascii(s)) return ascii_map(s, out, 'a');
  icu_map(s, out, &ucasemap_utf8ToUpper);
}

void to_lower(std::string_view s, std::string& out) {
  if (is_ascii(s)) return ascii_map(s, out, 'A');
  icu_map(s, out, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view s) {
  std::string out;
  to_upper(s, out);
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower(s, out);
  return out;
}

}  // namespace text
