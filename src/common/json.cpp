#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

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
  v._text = std::move(literal);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v._type = Type::String;
  v._text = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v._type = Type::Array;
  v._items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v._type = Type::Object;
  v._members = std::move(members);
  return v;
}

bool Value::is_integer_literal() const {
  if (_type != Type::Number) return false;
  return _text.find_first_of(".eEIN") == std::string::npos;
}

double Value::as_double() const {
  if (_type != Type::Number) return 0.0;
  if (_text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (_text == "Infinity") return std::numeric_limits<double>::infinity();
  if (_text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::strtod(_text.c_str(), nullptr);
}

std::optional<std::int64_t> Value::as_int64() const {
  if (!is_integer_literal()) return std::nullopt;
  std::int64_t out = 0;
  const char* b = _text.data();
  const char* e = b + _text.size();
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& m : _members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool Value::is_empty() const {
  switch (_type) {
    case Type::Null: return true;
    case Type::Bool: return !_bool;
    case Type::Number:
      if (_text == "NaN") return false;
      return as_double() == 0.0;
    case Type::String: return _text.empty();
    case Type::Array: return _items.empty();
    case Type::Object: return _members.empty();
  }
  return false;
}

namespace {

// Up to this many members, a repeated name is found by comparing it with each earlier one.
constexpr std::size_t kDirectCompareMembers = 8;

constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view s) : _s(s) {}

  ParseResult run() {
    ParseResult r;
    skip_ws();
    if (!value(r.value, 0)) {
      r.error = _error;
      return r;
    }
    skip_ws();
    if (_i != _s.size()) {
      r.error = "extra data at offset " + std::to_string(_i);
      return r;
    }
    r.ok = true;
    return r;
  }

 private:
  bool fail(const std::string& what) {
    if (_error.empty()) _error = what + " at offset " + std::to_string(_i);
    return false;
  }

  void skip_ws() {
    while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r')) ++_i;
  }

  bool literal(std::string_view word) {
    if (_s.substr(_i, word.size()) != word) return false;
    _i += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (_i >= _s.size()) return fail("expecting value");
    const char c = _s[_i];
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value::string(std::move(s));
        return true;
      }
      case 't':
        if (literal("true")) { out = Value::boolean(true); return true; }
        return fail("expecting value");
      case 'f':
        if (literal("false")) { out = Value::boolean(false); return true; }
        return fail("expecting value");
      case 'n':
        if (literal("null")) { out = Value(); return true; }
        return fail("expecting value");
      case 'N':
        if (literal("NaN")) { out = Value::number("NaN"); return true; }
        return fail("expecting value");
      case 'I':
        if (literal("Infinity")) { out = Value::number("Infinity"); return true; }
        return fail("expecting value");
      default:
        if (c == '-' && _s.substr(_i, 9) == "-Infinity") {
          _i += 9;
          out = Value::number("-Infinity");
          return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expecting value");
    }
  }

  bool digits() {
    const std::size_t start = _i;
    while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9') ++_i;
    return _i > start;
  }

  bool number(Value& out) {
    const std::size_t start = _i;
    if (_s[_i] == '-') ++_i;
    if (_i < _s.size() && _s[_i] == '0') {
      ++_i;
    } else if (!digits()) {
      return fail("expecting value");
    }
    if (_i < _s.size() && _s[_i] == '.') {
      const std::size_t dot = _i++;
      if (!digits()) { _i = dot; }  // "1." ends the number at "1"; the dot is then extra data
    }
    if (_i < _s.size() && (_s[_i] == 'e' || _s[_i] == 'E')) {
      const std::size_t mark = _i++;
      if (_i < _s.size() && (_s[_i] == '+' || _s[_i] == '-')) ++_i;
      if (!digits()) _i = mark;
    }
    out = Value::number(std::string(_s.substr(start, _i - start)));
    return true;
  }

  bool hex4(unsigned& out) {
    if (_i + 4 > _s.size()) return fail("invalid \\u escape");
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

  bool string(std::string& out) {
    ++_i;  // opening quote
    while (true) {
      if (_i >= _s.size()) return fail("unterminated string");
      const char c = _s[_i];
      if (c == '"') {
        ++_i;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("invalid control character");
      if (c != '\\') {
        out += c;
        ++_i;
        continue;
      }
      ++_i;
      if (_i >= _s.size()) return fail("unterminated string");
      const char e = _s[_i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff && _s.substr(_i, 2) == "\\u") {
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
          text::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool array(Value& out, int depth) {
    ++_i;
    std::vector<Value> items;
    skip_ws();
    if (_i < _s.size() && _s[_i] == ']') {
      ++_i;
      out = Value::array();
      return true;
    }
    while (true) {
      skip_ws();
      Value item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (_i >= _s.size()) return fail("unterminated array");
      if (_s[_i] == ',') { ++_i; continue; }
      if (_s[_i] == ']') { ++_i; break; }
      return fail("expecting ',' delimiter");
    }
    out = Value::array(std::move(items));
    return true;
  }

  bool object(Value& out, int depth) {
    ++_i;
    std::vector<Value::Member> members;
    std::unordered_map<std::string, std::size_t> index;  // name -> place, once the object grows
    skip_ws();
    if (_i < _s.size() && _s[_i] == '}') {
      ++_i;
      out = Value::object();
      return true;
    }
    while (true) {
      skip_ws();
      if (_i >= _s.size() || _s[_i] != '"') return fail("expecting property name");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (_i >= _s.size() || _s[_i] != ':') return fail("expecting ':' delimiter");
      ++_i;
      skip_ws();
      Value v;
      if (!value(v, depth + 1)) return false;
      // A name given again replaces the earlier value in place. Small objects compare names
      // directly; larger ones keep an index of the names, so the read stays linear.
      std::size_t at = members.size();
      if (members.size() < kDirectCompareMembers) {
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (members[k].first == key) {
            at = k;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
        }
        const auto [it, fresh] = index.emplace(key, members.size());
        if (!fresh) at = it->second;
      }
      if (at < members.size()) members[at].second = std::move(v);
      else members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (_i >= _s.size()) return fail("unterminated object");
      if (_s[_i] == ',') { ++_i; continue; }
      if (_s[_i] == '}') { ++_i; break; }
      return fail("expecting ',' delimiter");
    }
    out = Value::object(std::move(members));
    return true;
  }

  std::string_view _s;
  std::size_t _i = 0;
  std::string _error;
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
    case Value::Type::String:
      out += nested ? quoted(v.text()) : v.text();
      return;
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

ParseResult parse(std::string_view text) { return Parser(text).run(); }

ParseResult parse_bytes(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    ParseResult r;
    r.error = "invalid UTF-8";
    return r;
  }
  return parse(bytes);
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

bool same_value(const json::Value& a, const json::Value& b) {
  using T = Value::Type;
  const bool a_num = a.type() == T::Number || a.type() == T::Bool;
  const bool b_num = b.type() == T::Number || b.type() == T::Bool;
  if (a_num && b_num) {
    if (a.type() == T::Number && b.type() == T::Number && a.is_integer_literal() && b.is_integer_literal()) {
      const auto ia = a.as_int64();
      const auto ib = b.as_int64();
      if (ia && ib) return *ia == *ib;
      // Integers too large for 64 bits: equal when written alike (JSON has no leading zeros).
      auto norm = [](const std::string& t) { return t == "-0" ? std::string("0") : t; };
      if (!ia && !ib) return norm(a.text()) == norm(b.text());
    }
    const double da = a.type() == T::Bool ? (a.as_bool() ? 1.0 : 0.0) : a.as_double();
    const double db = b.type() == T::Bool ? (b.as_bool() ? 1.0 : 0.0) : b.as_double();
    return da == db;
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
