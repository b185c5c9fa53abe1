// filter_log_lines on fuzzed text, level and search, against a plain reference of the rules
// that cases lines through ICU's UTF-16 full case mappings (root locale). Inputs are made
// well-formed first, as the text comes from tail_file and the words from the window's fields.

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "server_backend/logs.hpp"

namespace {

// Sizes the result with a first call that has no buffer and zero capacity, which leaves the needed
// length in n and an overflow status in st; st is reset so the second call's status reflects only
// the real conversion.
std::u16string to_utf16(const std::string& s) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, s.data(), static_cast<int32_t>(s.size()), &st);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  st = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), n, nullptr, s.data(), static_cast<int32_t>(s.size()), &st);
  KX_FUZZ_CHECK(U_SUCCESS(st), kxfuzz::show(s));
  return out;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::u16string map_case(const std::u16string& s, CaseFn fn) {
  // Leaves room for full case mappings that lengthen the text, such as "ß" uppercasing to "SS"; if
  // the room fell short, st would not be a success and the check below would stop the run.
  std::u16string out(s.size() * 3 + 4, u'\0');
  UErrorCode st = U_ZERO_ERROR;
  const int32_t n = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                       reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), "", &st);
  KX_FUZZ_CHECK(U_SUCCESS(st), "case mapping failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Keeps a line when its uppercased form contains the uppercased level and its lowercased form
// contains the lowercased search, and ends each kept line with "\n". The "ALL" test is
// case-sensitive: "all" is not skipped but uppercased, so it keeps only lines containing "ALL" in
// any case.
std::string reference_filter(const std::string& text, const std::string& level, const std::string& search) {
  // Empty text gives empty output without consulting split_lines.
  if (text.empty()) return "";
  const bool by_level = !level.empty() && level != "ALL";
  const std::u16string lv = map_case(to_utf16(level), &u_strToUpper);
  const std::u16string se = map_case(to_utf16(search), &u_strToLower);
  std::string out;
  for (const auto& line : kxfuzz::split_lines(text)) {
    const std::u16string l = to_utf16(line.content);
    // Both the line and the word go through the same mapping, so "Warn" as level finds "[warn]"
    // because both become "WARN".
    if (by_level && map_case(l, &u_strToUpper).find(lv) == std::u16string::npos) continue;
    if (!search.empty() && map_case(l, &u_strToLower).find(se) == std::u16string::npos) continue;
    out += line.content + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const LEVELS[] = {"", "ALL", "ERROR", "WARN", "INFO", "DEBUG", "all", "warn"};
  std::string level;
  // Values 0 to 7 pick a fixed level and 8 takes up to 12 fuzzed bytes instead, so both the known
  // levels and arbitrary ones are reached.
  const int pick = in.ConsumeIntegralInRange(0, 8);
  level = pick < 8 ? LEVELS[pick] : in.ConsumeRandomLengthString(12);
  const std::string search = kxfuzz::decode_replace(in.ConsumeRandomLengthString(12));
  level = kxfuzz::decode_replace(level);
  const std::string text = kxfuzz::decode_replace(in.ConsumeRemainingBytesAsString());

  const std::string got = server_backend::filter_log_lines(text, level, search);
  const std::string want = reference_filter(text, level, search);
  KX_FUZZ_CHECK(got == want, "text " + kxfuzz::show(text) + " level " + kxfuzz::show(level) + " search " +
                                 kxfuzz::show(search) + "\ngot  " + kxfuzz::show(got) + "\nwant " + kxfuzz::show(want));
  // Output is empty or ends in a line feed, even when the text's last line had none.
  KX_FUZZ_CHECK(got.empty() || got.back() == '\n', kxfuzz::show(got));
  return 0;
}
