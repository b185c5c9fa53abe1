/*
 * Checks the JSON reader and its helpers against fixed tables. parse turns text into a value whose
 * to_text display must match each expected string, and parse_bytes is held to strict UTF-8.
 * parse_keeping pulls a document through a callback in pieces and keeps only the members listed in
 * kWanted. Further tests cover member order under repeated keys, rejection of malformed input and
 * of deep nesting, the is_empty truthiness rule, and exact numeric equality in same_value. Each
 * test asserts ok before it looks at a value, so a parse failure stops the test with the parser's
 * error.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

struct TextCase {
  const char* json;
  const char* text;
};

// The display text of a parsed value, top level and nested.
const TextCase kTextCases[] = {
    {R"("plain text")", "plain text"},
    {"\"tab\\there\"", "tab\there"},  // a top-level text is shown as itself, unescaped
    {"42", "42"},
    {"-7", "-7"},
    {"-0", "0"},
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    {"-98765432109876543210", "-98765432109876543210"},
    {"100.0", "100.0"},
    {"1e2", "100.0"},
    {"2.50", "2.5"},
    {"12.5", "12.5"},
    {"0.1", "0.1"},
    {"0.0001", "0.0001"},
    {"0.00001", "1e-05"},
    {"1e-5", "1e-05"},
    {"-1.25e-7", "-1.25e-07"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "1e+16"},
    {"1.5e20", "1.5e+20"},
    {"1E100", "1e+100"},
    {"-0.0", "-0.0"},
    {"123456789.123456789", "123456789.12345679"},
    {"123456789012345678.0", "1.2345678901234568e+17"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"5e-324", "5e-324"},
    {"1e400", "inf"},
    {"NaN", "nan"},
    {"Infinity", "inf"},
    {"-Infinity", "-inf"},
    {"true", "True"},
    {"false", "False"},
    {"null", "None"},
    {"{}", "{}"},
    {"[]", "[]"},
    {R"({"a": 1, "b": [true, null, 2.5], "c": {}})", "{'a': 1, 'b': [True, None, 2.5], 'c': {}}"},
    {"[NaN, -Infinity, 1e16, -0, 10, 1.0]", "[nan, -inf, 1e+16, 0, 10, 1.0]"},
    {R"(["it's"])", R"(["it's"])"},
    {R"(["say \"hi\""])", R"(['say "hi"'])"},
    {R"(["both ' and \""])", R"(['both \' and "'])"},
    {R"(["back\\slash"])", R"(['back\\slash'])"},
    {R"(["\t\n\r"])", R"(['\t\n\r'])"},
    {R"(["\u0001\u007f\u00a0\u00ad"])", R"(['\x01\x7f\xa0\xad'])"},
    {R"(["\u200b\u2028\u3000\ufeff"])", R"(['\u200b\u2028\u3000\ufeff'])"},
    {R"(["\ue000"])", R"(['\ue000'])"},            // private use
    {R"(["\u0378"])", R"(['\u0378'])"},            // unassigned
    {R"(["\udb80\udc00"])", R"(['\U000f0000'])"},  // a pair: plane-15 private use
    {R"(["\ud83d\ude00 é 中"])", "['\xF0\x9F\x98\x80 \xC3\xA9 \xE4\xB8\xAD']"},
    {R"({"k'ey": "v", "q\"k": 1})", R"({"k'ey": 'v', 'q"k': 1})"},
};

// The ASSERT stops the whole loop at the first row that fails to parse and prints the source with
// the parser's error, rather than comparing the display of a failed value.
TEST(JsonText, ValuesShowAsTheTableSays) {
  for (const auto& c : kTextCases) {
    const json::ParseResult r = json::parse(c.json);
    ASSERT_TRUE(r.ok) << c.json << ": " << r.error;
    EXPECT_EQ(json::to_text(r.value), c.text) << "for " << c.json;
  }
}

// Four members carry three distinct names. The repeated "z" keeps index 0 but shows its later
// value 3, and "a" and "m" stay after it rather than moving.
TEST(JsonParse, KeepsMemberOrderAndTheLastOfRepeatedKeysAtTheFirstPlace) {
  const json::ParseResult r = json::parse(R"({"z": 1, "a": 2, "z": 3, "m": 4})");
  ASSERT_TRUE(r.ok);
  const auto& m = r.value.members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "z");
  EXPECT_EQ(json::to_text(m[0].second), "3");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "m");
}

TEST(JsonParse, RepeatedKeysInLargeObjects) {
  // Names repeated before and after the object has grown large, against the order rule: each
  // name keeps its first place and takes its last value.
  for (int n : {3, 8, 9, 50, 5000}) {
    std::string doc = "{";
    // Builds n members k0 to k(n-1) with values 0 to n-1, each followed by a comma, so the tail
    // appended below closes a valid object.
    for (int i = 0; i < n; ++i) doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    // Repeats the first and the last name and adds "new" twice. For n=3 the distinct names are k0,
    // k1, k2 and new, so members holds n+1 entries and "new" sits at index n with its second
    // value.
    doc += "\"k0\": \"first again\", \"new\": 1, \"k" + std::to_string(n - 1) + "\": \"last again\", \"new\": 2}";
    const json::ParseResult r = json::parse(doc);
    ASSERT_TRUE(r.ok) << n;
    const auto& m = r.value.members();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n + 1)) << n;
    EXPECT_EQ(m[0].first, "k0");
    EXPECT_EQ(m[0].second.text(), "first again") << n;
    EXPECT_EQ(m[n - 1].second.text(), "last again") << n;
    EXPECT_EQ(m[n].first, "new");
    // text() of the number 2 gives "2", which shows that the second "new" replaced the first.
    EXPECT_EQ(m[n].second.text(), "2") << n;
    // For n above 2, k1 is neither the first nor the last name, so it was never repeated and must
    // keep its own value 1.
    if (n > 2) {
      EXPECT_EQ(m[1].second.text(), "1");
    }
  }
}

// Each entry breaks one rule: blank input, a trailing comma, single quotes, a leading zero, a
// cut-off number or literal, a missing separator, an open string, a bad escape, trailing text, a
// bare Inf, a signed NaN, or a raw control byte inside a string. NaN and Infinity themselves are
// accepted elsewhere.
TEST(JsonParse, RejectsMalformedDocuments) {
  const char* bad[] = {
      "",      "   ",       "[1,]",     "{'a': 1}", "01",      "1.",        "1e",   "-",   "tru",  "nul",
      "[1 2]", "{\"a\" 1}", "{\"a\":}", "\"open",   "\"\\x\"", "\"\\u12\"", "[1]x", "Inf", "-NaN", "\"a\x01b\"",
  };
  for (const char* doc : bad) {
    EXPECT_FALSE(json::parse(doc).ok) << "accepted: " << doc;
  }
}

TEST(JsonParse, BytesMustBeStrictUtf8WithoutByteOrderMark) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\": \"\xC3\xA9\"}", true},
      {"\"\xFF\"", false},              // not UTF-8 at all
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xED\xA0\x80\"", false},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xE4\xB8\"", false},          // cut short
      {"\xEF\xBB\xBF{}", false},        // byte-order mark
      {std::string("\"a\0b\"", 5), false},
  };
  // The table entry built with an explicit length keeps its NUL byte inside the string; a plain
  // literal would end there.
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_bytes(c.bytes).ok, c.ok) << c.bytes;
  }
}

// What a selective read keeps here: "server" as an object of two of its members, "name" whole.
const std::vector<json::Wanted> kWanted = {{"server", {{"port"}, {"https_enabled"}}}, {"name"}};

// A selective read of `doc` handed over `piece` bytes at a time, then ended with `end` (0, or -1
// for a failed read).
json::ParseResult keeping(const std::string& doc, std::size_t piece, std::ptrdiff_t end = 0) {
  // Read position in doc, captured by reference so each call of the callback continues where the
  // last one stopped.
  std::size_t at = 0;
  return json::parse_keeping(
      [&](char* buf, std::size_t size) -> std::ptrdiff_t {
        // Once every byte has been handed over, this and any further call return end: 0 reports a
        // normal end and -1 a failed read.
        if (at == doc.size()) return end;
        // Copies no more than piece bytes and no more than the buffer the reader offers. With a
        // piece of 1, a multi-byte character or an escape arrives over several calls.
        const std::size_t n = doc.copy(buf, std::min(piece, size), at);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      kWanted);
}

// Pieces that end anywhere, inside names, numbers, escapes and characters, or a whole document.
constexpr std::size_t kPieces[] = {1, 2, 3, 7, std::size_t{1} << 20};

TEST(JsonKeeping, KeepsOnlyTheNamedMembersWithTheRulesOfAFullRead) {
  struct Case {
    const char* json;
    const char* kept;
  };
  // Kept members follow the document's order, not kWanted's order: in the second case
  // https_enabled comes before port, and name comes after server. A value under "name" is kept
  // whole, nested "port" and all, while other top-level names and unlisted members of "server" are
  // dropped.
  const Case cases[] = {
      {R"({"name": "a", "other": [1, {"x": 2}], "server": {"port": 1, "skip": {}, "https_enabled": true}})",
       "{'name': 'a', 'server': {'port': 1, 'https_enabled': True}}"},
      {R"({"server": {"https_enabled": 0, "port": 2}, "x": 1, "name": 1})",
       "{'server': {'https_enabled': 0, 'port': 2}, 'name': 1}"},
      {R"({"a": 1, "b": {"port": 1}})", "{}"},
      {R"({"name": {"deep": [1, {"port": NaN}], "n": -0.0}})", "{'name': {'deep': [1, {'port': nan}], 'n': -0.0}}"},
      {R"({"server": {"port": 123456789012345678901234567890, "https_enabled": 1e400}})",
       "{'server': {'port': 123456789012345678901234567890, 'https_enabled': inf}}"},
      // A name given again: its last value at its first place, for a selected object too.
      {R"({"name": 1, "server": {"port": 1}, "name": 2, "server": {"https_enabled": 1, "skip": 0, "port": 3}})",
       "{'name': 2, 'server': {'https_enabled': 1, 'port': 3}}"},
      {R"({"server": {"port": 1, "x": 0, "port": 2}, "server": [0]})", "{'server': None}"},
      // Names are compared as decoded.
      {R"({"\u0073erver": {"p\u006frt": "\u00e9"}, "nam\\e": 1})", "{'server': {'port': '\xC3\xA9'}}"},
      // Where members are named, any other value is null.
      {R"({"server": [1, {"port": 2}]})", "{'server': None}"},
      {R"({"server": "port"})", "{'server': None}"},
      {R"([{"server": {"port": 1}}])", "None"},
      {R"("server")", "None"},
      {"  {}  ", "{}"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : kPieces) {
      const json::ParseResult r = keeping(c.json, piece);
      ASSERT_TRUE(r.ok) << c.json << " in pieces of " << piece << ": " << r.error;
      EXPECT_EQ(json::to_text(r.value), c.kept) << c.json << " in pieces of " << piece;
    }
  }
}

// Each bad value sits in a member that the selective read drops: under an unwanted top-level name,
// under an unlisted member of "server", or inside an array after a kept member. The full parser is
// first shown to reject each document; the selective read must then fail too, with a non-empty
// error.
TEST(JsonKeeping, RejectsWhatAFullReadRejectsInTheMembersItDrops) {
  const std::string bad_values[] = {
      "",
      "[1,]",
      "{'a': 1}",
      "01",
      "1.",
      "-",
      "tru",
      "-NaN",
      "[1 2]",
      "[1]]",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a": 1,})",
      R"("open)",
      R"("\x")",
      R"("\u12")",
      "\"a\001b\"",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      std::string("\"a\0b\"", 5),
      std::string(200000, '['),
  };
  for (const auto& bad : bad_values) {
    for (const std::string& doc : {"{\"x\": " + bad + ", \"name\": 1}", "{\"server\": {\"skip\": " + bad + "}}",
                                   "{\"name\": 1, \"x\": [1, " + bad + "]}"}) {
      // parse_bytes is used for the fixture check, so invalid UTF-8 and NUL bytes count as
      // malformed as well.
      ASSERT_FALSE(json::parse_bytes(doc).ok) << "the fixture is well-formed: " << doc;
      // 21 bad values times 3 placements times 3 piece sizes gives 189 selective reads.
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        const json::ParseResult r = keeping(doc, piece);
        EXPECT_FALSE(r.ok) << "accepted in pieces of " << piece << ": " << doc;
        EXPECT_FALSE(r.error.empty()) << doc;
      }
    }
  }
  for (std::size_t piece : kPieces) {
    EXPECT_FALSE(keeping("\xEF\xBB\xBF{}", piece).ok) << "a byte-order mark is not skipped";
    EXPECT_FALSE(keeping(R"({"name": 1} x)", piece).ok);
    EXPECT_FALSE(keeping(R"({"name": 1)", piece).ok);
    // A read that fails, before the end or at it, fails the whole read.
    EXPECT_FALSE(keeping(R"({"name": 1)", piece, -1).ok);
    // Every byte of a complete object is delivered, yet the final -1 still fails the read, so a
    // good parse does not hide a failed read at the end.
    EXPECT_FALSE(keeping(R"({"name": 1})", piece, -1).ok);
    // 200 nested arrays inside a dropped member must pass, while the 200000-deep bad value above
    // must fail. So the nesting bound also covers values that are skipped.
    const std::string shallow = "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_TRUE(keeping(shallow, piece).ok);
  }
}

// Both deep inputs must come back as errors instead of crashing the process. 200 levels stay well
// inside the bound.
TEST(JsonParse, BoundsNestingInsteadOfExhaustingTheStack) {
  const std::string shallow = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(json::parse(shallow).ok);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const json::ParseResult r = json::parse(deep);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  // Builds {"a":{"a": ... 1 ... }} 100000 levels deep with matching braces, so depth is the only
  // fault.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  EXPECT_FALSE(json::parse(deep_objects).ok);
}

// Empty means null, false, any zero number (including -0.0 and 0e5), the empty string, and empty
// arrays and objects. NaN, the string "0" and containers that hold a falsy value are not empty.
TEST(JsonValue, EmptinessFollowsTruthiness) {
  struct Case {
    const char* json;
    bool empty;
  };
  const Case cases[] = {
      {"null", true}, {"false", true},  {"0", true},    {"0.0", true},
      {"-0.0", true}, {"0e5", true},    {"\"\"", true}, {"[]", true},
      {"{}", true},   {"true", false},  {"1", false},   {"-1e-3", false},
      {"NaN", false}, {"\"0\"", false}, {"[0]", false}, {"{\"a\": null}", false},
  };
  for (const auto& c : cases) {
    const json::ParseResult r = json::parse(c.json);
    ASSERT_TRUE(r.ok) << c.json;
    EXPECT_EQ(r.value.is_empty(), c.empty) << c.json;
  }
}

// Booleans compare as 1 and 0, and numbers compare by exact value rather than through a double.
// For example, 9007199254740993 and 9007199254740992 round to one double yet differ. Object
// members compare without regard to order but array items in order, NaN is unequal to itself, and
// a number is unequal to a string holding it.
TEST(JsonValue, SameValueComparesAsTheServerMeansIt) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1", "1.0", true},
      {"true", "1", true},
      {"false", "0e3", true},
      {"-0", "0", true},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
      {"123456789012345678901234567890", "123456789012345678901234567891", false},
      {"9007199254740993", "9007199254740992", false},  // apart as integers, one double apart
      // 64-bit integers against larger ones, and integers against reals, exactly.
      {"9223372036854775806", "9223372036854775808", false},
      {"9223372036854775807", "9223372036854775808", false},
      {"-9223372036854775808", "-9223372036854775809", false},
      {"9223372036854775807", "9223372036854775808.0", false},
      {"9223372036854775808", "9.223372036854775808e18", true},
      {"18446744073709551617", "1.8446744073709552e19", false},
      {"100000000000000000000000", "1e23", false},  // 1e23 is not exactly ten to the 23rd
      {"123456789012345678901234567890", "1e400", false},
      {"true", "1.0", true},
      {"0", "-0.0", true},
      {"2.5", "2.50", true},
      {"1e400", "Infinity", true},
      {"NaN", "NaN", false},
      {"1", "\"1\"", false},
      {"\"12:00\"", "\"12:00\"", true},
      {"null", "null", true},
      {"null", "false", false},
      {"[1, [2]]", "[1.0, [2]]", true},
      {"[1, 2]", "[2, 1]", false},
      {"{\"a\": 1, \"b\": [2]}", "{\"b\": [2], \"a\": 1}", true},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 1}", false},
  };
  // Each pair is checked in both orders, so the result must not depend on which value comes first.
  for (const auto& c : cases) {
    const json::ParseResult a = json::parse(c.a), b = json::parse(c.b);
    ASSERT_TRUE(a.ok && b.ok) << c.a << " / " << c.b;
    EXPECT_EQ(json::same_value(a.value, b.value), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(json::same_value(b.value, a.value), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
