/*
 * UTF-8 helpers built on one strict decoder, decode_one, which rejects overlongs, surrogates and
 * values above U+10FFFF. Validation, replacement decoding, code-point splitting, stripping and
 * prefixing all call it. Where a sequence is bad, malformed_length decides how many bytes one
 * U+FFFD replaces. The line, join and ASCII-case helpers work on bytes alone.
 */
#include "common/text.hpp"

namespace text {
namespace {

bool is_space_cp(char32_t c) {
  // ASCII blanks: tab through carriage return, and the four separators 0x1c to 0x1f.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes one code point at s[i]; returns its length, or 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xc0 and 0xc1 are no lead bytes: they could only start overlong two-byte forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Catches what the lead byte cannot: E0 80 80 gives 0, below min 0x800; F4 90 80 80 exceeds
  // U+10FFFF; ED A0 80 is a surrogate.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  out = cp;
  return len;
}

// Length of the longest prefix of a malformed sequence at s[i] that a decoder skips as one
// replacement: the lead byte plus any continuation bytes that could still have belonged to it.
std::size_t malformed_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t want = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) want = 1;
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    want = 2;
    // The narrowed ranges mirror decode_one's checks. For E0 80, 0x80 is below 0xa0, so n stays 1
    // and one U+FFFD replaces E0 alone.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    want = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < want && i + n < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) break;
    // Only the byte right after the lead has a narrowed range.
    lo = 0x80;
    hi = 0xbf;
    ++n;
  }
  // Always at least 1, so callers advance; for F0 9F 41 it is 2, and 41 is read next.
  return n;
}

}  // namespace

// Example: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_one(bytes, i, cp);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_utf8(out, 0xfffd);
      i += malformed_length(bytes, i);
    }
  }
  return out;
}

std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) {
      cp = 0xfffd;
      n = malformed_length(s, i);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string strip(std::string_view s) {
  // Only the ends are looked at; the bytes in between are kept as they are, valid or not.
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    const std::size_t n = decode_one(s, b, cp);
    if (n == 0 || !is_space_cp(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back over one code point: its lead byte is the last byte that is no continuation byte.
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t cp;
    const std::size_t n = decode_one(s, start, cp);
    // A malformed or misaligned code point ends the trim. For "a" followed by a lone 0xa0, the
    // walk reaches 'a', decodes 1 byte, not 2, and keeps both, while C2 A0 is removed.
    if (n != e - start || !is_space_cp(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // CR LF is one line end, so its LF is skipped.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string prefix_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    std::size_t len = decode_one(s, i, cp);
    // A malformed byte counts as one code point, so the loop always advances; n of 0 gives "".
    i += len ? len : 1;
  }
  return std::string(s.substr(0, i));
}

std::size_t line_boundary_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\n':
    case 0x0b:
    case 0x0c:
    case 0x1c:
    case 0x1d:
    case 0x1e: return 1;
    case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case 0xc2: return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xe2:
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xa8 || c2 == 0xa9) return 3;
      }
      return 0;
    default: return 0;
  }
}

std::string first_line(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The boundary itself is left out of the result.
    if (line_boundary_at(s, i)) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// Flips the case bit of the letters from..from+25; branch-free so it compiles to a tight loop
// (the log filters map every line).
void ascii_map(std::string_view s, std::string& out, unsigned char from) {
  // Resized rather than appended to, so out's old content is replaced.
  out.resize(s.size());
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = in[i];
    // c - from wraps below zero, so one unsigned compare tests from <= c < from + 26, and the bit
    // shifted by 5 is 0x20. Example: 'G' (0x47) gives 6 < 26, so 0x47 ^ 0x20 = 0x67, 'g'.
    o[i] = static_cast<unsigned char>(c ^ ((static_cast<unsigned char>(c - from) < 26u) << 5));
  }
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out;
  ascii_map(s, out, 'A');
  return out;
}

void ascii_lower(std::string_view s, std::string& out) { ascii_map(s, out, 'A'); }
void ascii_upper(std::string_view s, std::string& out) { ascii_map(s, out, 'a'); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Mapping here keeps every byte in place, so texts of different lengths never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace text
