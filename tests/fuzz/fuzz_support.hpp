#pragma once
// Plain references the fuzz targets compare the real code with, written straight from the rules
// and deliberately slow and simple, plus the check that stops a run on a broken property.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kxfuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

#define KX_FUZZ_CHECK(cond, detail)               \
  do {                                            \
    if (!(cond)) ::kxfuzz::fail(#cond, (detail)); \
  } while (0)

// Bytes shown as C escapes, for failure messages.
inline std::string show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Length of the well-formed UTF-8 sequence at s[i], or the length of its maximal ill-formed
// prefix (at least 1) negated. Ranges are those of the Unicode standard's table of well-formed
// byte sequences.
inline int utf8_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c == 0xe0) {
    need = 2, lo = 0xa0;
  } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
    need = 2;
  } else if (c == 0xed) {
    need = 2, hi = 0x9f;
  } else if (c == 0xf0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    need = 3;
  } else if (c == 0xf4) {
    need = 3, hi = 0x8f;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char t = b(i + k);
    if (t < lo || t > hi) return -k;
    lo = 0x80, hi = 0xbf;  // only the second byte has a narrower range
  }
  return need + 1;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_step(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
inline std::string decode_replace(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_step(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xef\xbf\xbd";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Length of the line boundary at s[i] of a well-formed text, or 0: LF, CR, CR LF, VT, FF, FS,
// GS, RS, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
inline std::size_t boundary_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c > 0x1e && c != 0xc2 && c != 0xe2) return 0;  // keeps the long fuzzed files quick
  const std::string_view rest = s.substr(i);
  if (rest.substr(0, 2) == "\r\n") return 2;
  if (std::string_view("\n\r\x0b\x0c\x1c\x1d\x1e").find(rest[0]) != std::string_view::npos) return 1;
  if (rest.substr(0, 2) == "\xc2\x85") return 2;
  if (rest.substr(0, 3) == "\xe2\x80\xa8" || rest.substr(0, 3) == "\xe2\x80\xa9") return 3;
  return 0;
}

// Lines of a well-formed text: (content, terminator). A final terminator makes no empty line.
struct RefLine {
  std::string content, terminator;
};
inline std::vector<RefLine> split_lines(std::string_view s) {
  std::vector<RefLine> lines;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = boundary_at(s, i)) {
      lines.push_back({cur, std::string(s.substr(i, n))});
      cur.clear();
      i += n;
    } else {
      const int step = utf8_step(s, i);
      const std::size_t len = step > 0 ? static_cast<std::size_t>(step) : 1;
      cur.append(s.substr(i, len));
      i += len;
    }
  }
  if (!cur.empty()) lines.push_back({cur, ""});
  return lines;
}

// A command line from fuzz input: arguments end at NUL bytes, and no input is no arguments.
inline std::vector<std::string> split_args(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  if (size == 0) args.clear();
  return args;
}

// The arguments shown one by one, for a failure's report.
inline std::string show_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += show(a) + " ";
  return out;
}

}  // namespace kxfuzz
