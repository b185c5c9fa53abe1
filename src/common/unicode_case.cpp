#include "common/unicode_case.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <bitset>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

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
  int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &status);
  }
  if (U_FAILURE(status) || n < 0) {
    out.assign(s);
    return;
  }
  out.resize(static_cast<std::size_t>(n));
}

// The non-ASCII characters whose full upper or lower mapping holds an ASCII character,
// derived from the Unicode tables once.
const std::bitset<0x110000>& maps_to_ascii() {
  static const auto* const set = [] {
    auto* bits = new std::bitset<0x110000>();
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
      if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEMAPPED)) continue;
      UChar src[2];
      int32_t len = 0;
      U16_APPEND_UNSAFE(src, len, c);
      for (auto fn : {&u_strToUpper, &u_strToLower}) {
        UChar dst[16];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = fn(dst, 16, src, len, "", &status);
        for (int32_t i = 0; U_SUCCESS(status) && i < n && i < 16; ++i) {
          if (dst[i] < 0x80) bits->set(static_cast<std::size_t>(c));
        }
      }
    }
    return bits;
  }();
  return *set;
}

}  // namespace

bool case_maps_keep_ascii_apart(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto& risky = maps_to_ascii();
  while (p < end) {
    // Runs of ASCII first, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::uint32_t c;
    int n;
    if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1Fu;
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0Fu;
      n = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07u;
      n = 3;
    } else return false;
    if (end - p <= n) return false;
    for (int k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[k] & 0x3Fu);
    }
    if (c > 0x10FFFF || risky.test(c)) return false;
    p += n + 1;
  }
  return true;
}

void to_upper(std::string_view s, std::string& out) {
  if (is_ascii(s)) return ascii_upper(s, out);
  icu_map(s, out, &ucasemap_utf8ToUpper);
}

void to_lower(std::string_view s, std::string& out) {
  if (is_ascii(s)) return ascii_lower(s, out);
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
