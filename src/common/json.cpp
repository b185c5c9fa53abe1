#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "common/text.hpp"

namespace json {

Value Value::boolean(bool b) {
  Value v;
  v._type = Type::Bool;
  v._bool = b;
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v._type = Type::Number;
  v._data = std::move(literal);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v._type = Type::String;
  v._data = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v._type = Type::Array;
  v._data = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v._type = Type::Object;
  v._data = std::move(members);
  return v;
}

const std::string& Value::text() const {
  static const std::string none;
  const auto* s = std::get_if<std::string>(&_data);
  return s ? *s : none;
}

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> none;
  const auto* items = std::get_if<std::vector<Value>>(&_data);
  return items ? *items : none;
}

const std::vector<Value::Member>& Value::members() const {
  static const std::vector<Member> none;
  const auto* members = std::get_if<std::vector<Member>>(&_data);
  return members ? *members : none;
}

bool Value::is_integer_literal() const {
  if (_type != Type::Number) return false;
  return text().find_first_of(".eEIN") == std::string::npos;
}

double Value::as_double() const {
  if (_type != Type::Number) return 0.0;
  const std::string& t = text();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::strtod(t.c_str(), nullptr);
}

std::optional<std::int64_t> Value::as_int64() const {
  if (!is_integer_literal()) return std::nullopt;
  std::int64_t out = 0;
  const std::string& t = text();
  const char* b = t.data();
  const char* e = b + t.size();
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool Value::is_empty() const {
  switch (_type) {
    case Type::Null: return true;
    case Type::Bool: return !_bool;
    case Type::Number:
      if (text() == "NaN") return false;
      return as_double() == 0.0;
    case Type::String: return text().empty();
    case Type::Array: return items().empty();
    case Type::Object: return members().empty();
  }
  return false;
}

namespace {

// Up to this many members, a repeated name is found by comparing it with each earlier one.
constexpr std::size_t kDirectCompareMembers = 8;

constexpr int kMaxDepth = 512;

// The places of an object's members by name, for an object that has grown past a few members.
// Open addressing over the members' own names, so no name is copied or allocated again.
class NameIndex {
 public:
  // The place of `name` among `members`; when it is not there, members.size(), which is then
  // recorded as its place (the caller appends it). False when the object has too many members
  // to be indexed.
  bool place_of(const std::vector<Value::Member>& members, std::string_view name, std::size_t& place) {
    if (members.size() >= kMaxPlaces) return false;
    if (_slots.empty()) {
      grow(members.size() + 1);
      for (std::size_t k = 0; k < members.size(); ++k) add(hash(members[k].first), k);
    }
    const std::uint32_t h = hash(name);
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot& s = _slots[at];
      if (s.place_plus_one == 0) break;
      if (s.hash == h && members[s.place_plus_one - 1].first == name) {
        place = s.place_plus_one - 1;
        return true;
      }
    }
    if (2 * (_count + 1) > _slots.size()) grow(_count + 1);
    add(h, members.size());
    place = members.size();
    return true;
  }

 private:
  static constexpr std::size_t kMaxPlaces = std::numeric_limits<std::uint32_t>::max();

  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t place_plus_one = 0;  // 0: free
  };

  static std::uint32_t hash(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
  }

  void add(std::uint32_t h, std::size_t place) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t at = h & mask;
    while (_slots[at].place_plus_one != 0) at = (at + 1) & mask;
    _slots[at] = Slot{h, static_cast<std::uint32_t>(place + 1)};
    ++_count;
  }

  // Room for `names` names at most half full; the recorded ones are placed again.
  void grow(std::size_t names) {
    std::size_t size = 16;
    while (size < 2 * names) size *= 2;
    if (size <= _slots.size()) return;
    const std::vector<Slot> previous = std::exchange(_slots, std::vector<Slot>(size));
    _count = 0;
    for (const Slot& s : previous) {
      if (s.place_plus_one != 0) add(s.hash, s.place_plus_one - 1);
    }
  }

  std::vector<Slot> _slots;
  std::size_t _count = 0;
};

// The place of `name` among `members` under the repeated-name rule, or members.size() for a new
// one; false when there are too many members to tell.
bool member_place(const std::vector<Value::Member>& members, NameIndex& index, std::string_view name,
                  std::size_t& place) {
  if (members.size() >= kDirectCompareMembers) return index.place_of(members, name, place);
  for (place = 0; place < members.size(); ++place) {
    if (members[place].first == name) break;
  }
  return true;
}

// A large list grows fourfold rather than twofold: its elements move a third as often, and the
// room it has not used yet is never touched, so it costs no memory.
template <typename T>
std::vector<T>& grown(std::vector<T>& v) {
  if (v.size() == v.capacity() && v.size() >= 1024) v.reserve(4 * v.size());
  return v;
}

const Wanted* wanted_named(const std::vector<Wanted>& wanted, std::string_view name) {
  for (const Wanted& w : wanted) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// The length of the longest prefix of `s` that does not end inside a multi-byte UTF-8 sequence
// (the rest may be completed by the next piece).
std::size_t complete_prefix(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) return s.size();
    if (b >= 0xc0) {
      const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
      return length > back ? s.size() - back : s.size();
    }
  }
  return s.size();
}

// Reads one document, from a text in memory or from a source in pieces. Where a value is not
// wanted, the reader is given no place for it and only checks it; where `wanted` names members,
// only those are built.
class Parser {
 public:
  explicit Parser(std::string_view s) : _s(s) {}
  // Only a window of the source's bytes is held, with every byte checked as UTF-8 as it comes.
  explicit Parser(const Source& source) : _source(&source) {}

  ParseResult run(const std::vector<Wanted>* wanted) {
    ParseResult r;
    skip_ws();
    if (!value(&r.value, 0, wanted)) {
      r.error = _error;
      r.value = Value();
      return r;
    }
    skip_ws();
    if (more()) fail_plain("extra data at offset " + std::to_string(offset()));
    if (!_error.empty()) {
      r.error = _error;
      r.value = Value();
      return r;
    }
    r.ok = true;
    return r;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  static constexpr std::size_t kNoMark = std::numeric_limits<std::size_t>::max();

  std::size_t offset() const { return _base + _i; }

  bool fail(const std::string& what) { return fail_plain(what + " at offset " + std::to_string(offset())); }

  bool fail_plain(const std::string& error) {
    if (_error.empty()) _error = error;
    return false;
  }

  // At least `need` bytes from the reading place, as far as the text has them. A source's
  // window then drops what has been read (all before the mark, when one is set) and takes more.
  bool have(std::size_t need) {
    if (_s.size() - _i >= need) return true;
    if (!_source || _ended || !_error.empty()) return false;
    const std::size_t keep_from = std::min({_i, _mark, _checked});
    _window.erase(0, keep_from);
    _base += keep_from;
    _i -= keep_from;
    _checked -= keep_from;
    if (_mark != kNoMark) _mark -= keep_from;
    bool read_ok = true;
    while (read_ok && _window.size() - _i < need && !_ended) {
      const std::size_t old = _window.size();
      _window.resize(old + kPiece);
      const std::ptrdiff_t n = (*_source)(_window.data() + old, kPiece);
      _window.resize(old + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
      read_ok = n >= 0;
      _ended = n == 0;
    }
    _s = _window;
    if (!read_ok) return fail_plain("read failed at offset " + std::to_string(_base + _s.size()));
    const std::string_view fresh = _s.substr(_checked);
    const std::size_t upto = _ended ? fresh.size() : complete_prefix(fresh);
    if (!text::is_valid_utf8(fresh.substr(0, upto))) {
      return fail_plain("invalid UTF-8 after offset " + std::to_string(_base + _checked));
    }
    _checked += upto;
    return _s.size() - _i >= need;
  }

  // A byte at the reading place.
  bool more() { return _i < _s.size() || have(1); }

  void skip_ws() {
    while (more() && (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r')) ++_i;
  }

  bool literal(std::string_view word) {
    have(word.size());
    if (_s.substr(_i, word.size()) != word) return false;
    _i += word.size();
    return true;
  }

  // `out` is null for a value that is only checked; `wanted`, when given, names the members of
  // an object to keep, and any other kind of value is kept as null.
  bool value(Value* out, int depth, const std::vector<Wanted>* wanted = nullptr) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (!more()) return fail("expecting value");
    const char c = _s[_i];
    if (c == '{') return object(out, depth, wanted);
    if (wanted && out) {
      *out = Value();
      return value(nullptr, depth);
    }
    switch (c) {
      case '[': return array(out, depth);
      case '"': {
        if (!out) return string(nullptr);
        std::string s;
        if (!string(&s)) return false;
        *out = Value::string(std::move(s));
        return true;
      }
      case 't': return word("true", out, Value::boolean(true));
      case 'f': return word("false", out, Value::boolean(false));
      case 'n': return word("null", out, Value());
      case 'N': return word("NaN", out, Value::number("NaN"));
      case 'I': return word("Infinity", out, Value::number("Infinity"));
      default:
        if (c == '-' && literal("-Infinity")) {
          if (out) *out = Value::number("-Infinity");
          return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expecting value");
    }
  }

  bool word(std::string_view w, Value* out, Value v) {
    if (!literal(w)) return fail("expecting value");
    if (out) *out = std::move(v);
    return true;
  }

  // Places in the window move when it takes more, so what is counted is digits, not places.
  bool digits() {
    bool any = false;
    for (; more() && _s[_i] >= '0' && _s[_i] <= '9'; ++_i) any = true;
    return any;
  }

  bool number(Value* out) {
    _mark = _i;  // the literal stays in the window until it is taken
    if (_s[_i] == '-') ++_i;
    if (more() && _s[_i] == '0') {
      ++_i;
    } else if (!digits()) {
      _mark = kNoMark;
      return fail("expecting value");
    }
    // A part that turns out incomplete is given back; the window keeps it, as it keeps the mark.
    if (more() && _s[_i] == '.') {
      const std::size_t dot = offset();
      ++_i;
      if (!digits()) _i = dot - _base;  // "1." ends the number at "1"; the dot is then extra data
    }
    if (more() && (_s[_i] == 'e' || _s[_i] == 'E')) {
      const std::size_t e = offset();
      ++_i;
      if (more() && (_s[_i] == '+' || _s[_i] == '-')) ++_i;
      if (!digits()) _i = e - _base;
    }
    if (out) *out = Value::number(std::string(_s.substr(_mark, _i - _mark)));
    _mark = kNoMark;
    return true;
  }

  bool hex4(unsigned& out) {
    if (!have(4)) return fail("invalid \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = _s[_i++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<unsigned>(h - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }

  // A string's text appended to `out`, or only checked when `out` is null.
  bool string(std::string* out) {
    ++_i;  // opening quote
    while (true) {
      // Runs of plain characters are taken whole.
      const std::size_t run = _i;
      while (_i < _s.size()) {
        const auto b = static_cast<unsigned char>(_s[_i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++_i;
      }
      if (out) out->append(_s.data() + run, _i - run);
      if (!more()) return fail("unterminated string");
      const char c = _s[_i];
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;  // the window moved on
      if (c == '"') {
        ++_i;
        return true;
      }
      if (c != '\\') return fail("invalid control character");
      ++_i;
      if (!more()) return fail("unterminated string");
      const char e = _s[_i++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate's escape may follow; all six of its bytes are in the window before
          // it is looked at, so that the reading place can go back.
          if (cp >= 0xd800 && cp <= 0xdbff && have(6) && _s.substr(_i, 2) == "\\u") {
            const std::size_t save = _i;
            _i += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xdc00 && lo <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              _i = save;
            }
          }
          // A lone surrogate cannot be held in UTF-8 text.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          if (out) text::append_utf8(*out, cp);
          continue;
        }
        default: return fail("invalid escape");
      }
      if (out) *out += plain;
    }
  }

  // What follows an item of an array or object: a comma and another item, or the `close` that
  // ends it (either is taken), or a failure.
  enum class After { another, closed, failed };
  After after_item(char close, const char* unterminated) {
    skip_ws();
    if (!more()) {
      fail(unterminated);
      return After::failed;
    }
    if (_s[_i] == ',' || _s[_i] == close) return _s[_i++] == ',' ? After::another : After::closed;
    fail("expecting ',' delimiter");
    return After::failed;
  }

  bool array(Value* out, int depth) {
    ++_i;
    std::vector<Value> items;
    skip_ws();
    if (more() && _s[_i] == ']') {
      ++_i;
      if (out) *out = Value::array();
      return true;
    }
    while (true) {
      skip_ws();
      if (out) grown(items).emplace_back();
      if (!value(out ? &items.back() : nullptr, depth + 1)) return false;
      const After after = after_item(']', "unterminated array");
      if (after == After::failed) return false;
      if (after == After::closed) break;
    }
    if (out) *out = Value::array(std::move(items));
    return true;
  }

  bool object(Value* out, int depth, const std::vector<Wanted>* wanted) {
    ++_i;
    std::vector<Value::Member> members;
    NameIndex index;
    skip_ws();
    if (more() && _s[_i] == '}') {
      ++_i;
      if (out) *out = Value::object();
      return true;
    }
    while (true) {
      skip_ws();
      if (!more() || _s[_i] != '"') return fail("expecting property name");
      // A selective read decodes names into one reused buffer and builds only the wanted.
      std::string key;
      std::string& name = wanted ? _name : key;
      name.clear();
      if (!string(out ? &name : nullptr)) return false;
      skip_ws();
      if (!more() || _s[_i] != ':') return fail("expecting ':' delimiter");
      ++_i;
      skip_ws();
      const Wanted* w = out && wanted ? wanted_named(*wanted, name) : nullptr;
      if (!out || (wanted && !w)) {
        if (!value(nullptr, depth + 1)) return false;
      } else {
        if (w) key = w->name;
        // A name given again takes the new value at its first place.
        std::size_t at = 0;
        if (!member_place(members, index, key, at)) return fail("too many members");
        if (at == members.size()) grown(members).emplace_back(std::move(key), Value());
        if (!value(&members[at].second, depth + 1, w && !w->members.empty() ? &w->members : nullptr)) return false;
      }
      const After after = after_item('}', "unterminated object");
      if (after == After::failed) return false;
      if (after == After::closed) break;
    }
    if (out) *out = Value::object(std::move(members));
    return true;
  }

  const Source* _source = nullptr;
  std::string _window;  // a source's bytes from offset _base on
  std::size_t _base = 0;
  std::size_t _checked = 0;  // the window's bytes checked as UTF-8
  std::size_t _mark = kNoMark;
  bool _ended = false;
  std::string_view _s;  // the text, or the source's window
  std::size_t _i = 0;
  std::string _error;
  std::string _name;  // the member name being read by a selective read
};

struct CodeRange {
  char32_t first, last;
};

constexpr CodeRange kNonPrintable[] = {
#include "common/unicode_nonprintable.inc"
};

// Characters shown as escapes inside quoted texts: controls, format characters, surrogates,
// private-use and unassigned code points, and every separator but the ASCII space.
bool is_printable(char32_t c) {
  const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  return c > std::prev(it)->last;
}

void append_hex(std::string& out, char prefix, unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*lx", prefix, width, v);
  out += buf;
}

std::string quoted(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (char32_t c : text::to_code_points(s)) {
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!is_printable(c)) {
      if (c < 0x100) append_hex(out, 'x', c, 2);
      else if (c < 0x10000) append_hex(out, 'u', c, 4);
      else append_hex(out, 'U', c, 8);
    } else {
      text::append_utf8(out, c);
    }
  }
  out += q;
  return out;
}

std::string integer_text(const std::string& literal) {
  // "-0" is zero; every other integer literal already is its decimal form.
  if (literal == "-0") return "0";
  return literal;
}

void append_text(std::string& out, const Value& v, bool nested) {
  switch (v.type()) {
    case Value::Type::Null: out += "None"; return;
    case Value::Type::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Type::Number:
      out += v.is_integer_literal() ? integer_text(v.text()) : real_to_text(v.as_double());
      return;
    case Value::Type::String: out += nested ? quoted(v.text()) : v.text(); return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, item, true);
      }
      out += ']';
      return;
    }
    case Value::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.members()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key);
        out += ": ";
        append_text(out, item, true);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

ParseResult parse(std::string_view text) { return Parser(text).run(nullptr); }

ParseResult parse_bytes(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    ParseResult r;
    r.error = "invalid UTF-8";
    return r;
  }
  return parse(bytes);
}

ParseResult parse_keeping(const Source& source, const std::vector<Wanted>& wanted) {
  return Parser(source).run(&wanted);
}

std::string real_to_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]D[.DDD]e[+-]XX": split into sign, digits and the exponent of the first digit.
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp >= -4 && exp <= 15) {
    std::string out = sign;
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  std::string out = sign;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
  return out;
}

std::string to_text(const Value& v) {
  std::string out;
  append_text(out, v, false);
  return out;
}

namespace {

// The decimal digits of the whole number a number or a flag stands for, when it stands for one:
// true and false as 1 and 0, an integer as written (JSON has no leading zeros), a real with no
// fraction as its exact value.
std::optional<std::string> whole_number_text(const Value& v) {
  if (v.is_bool()) return std::string(v.as_bool() ? "1" : "0");
  if (v.is_integer_literal()) return v.text() == "-0" ? std::string("0") : v.text();
  const double d = v.as_double();
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  char buf[400];  // the largest double has 309 digits
  std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);
  return std::string(buf);
}

}  // namespace

bool same_value(const json::Value& a, const json::Value& b) {
  using T = Value::Type;
  const bool a_num = a.type() == T::Number || a.type() == T::Bool;
  const bool b_num = b.type() == T::Number || b.type() == T::Bool;
  if (a_num && b_num) {
    // A whole number equals only the same whole number, digit for digit, at any size; what is
    // left are reals with a fraction, the infinities and NaN, compared as doubles.
    const auto wa = whole_number_text(a);
    const auto wb = whole_number_text(b);
    if (wa || wb) return wa && wb && *wa == *wb;
    return a.as_double() == b.as_double();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::Null: return true;
    case T::String: return a.text() == b.text();
    case T::Array: {
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i) {
        if (!same_value(a.items()[i], b.items()[i])) return false;
      }
      return true;
    }
    case T::Object: {
      if (a.members().size() != b.members().size()) return false;
      for (const auto& [k, v] : a.members()) {
        const json::Value* other = b.find(k);
        if (!other || !same_value(v, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace json
