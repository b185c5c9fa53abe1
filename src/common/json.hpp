#pragma once
// A JSON value with member order kept, and the reader that makes it.
//
// Numbers keep the text they were written with, so an integer of any size is shown exactly and
// "written with a fraction or exponent" stays decidable. NaN, Infinity and -Infinity are
// accepted. For a member name given twice the last value wins at the first one's place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value boolean(bool b);
  static Value number(std::string literal);  // a JSON number literal, NaN, Infinity or -Infinity
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Type type() const { return _type; }
  bool is_null() const { return _type == Type::Null; }
  bool is_bool() const { return _type == Type::Bool; }
  bool is_number() const { return _type == Type::Number; }
  bool is_string() const { return _type == Type::String; }
  bool is_array() const { return _type == Type::Array; }
  bool is_object() const { return _type == Type::Object; }

  bool as_bool() const { return _bool; }
  // The text of a string, or the literal of a number.
  const std::string& text() const;
  // A number written without fraction or exponent (and not NaN or an infinity).
  bool is_integer_literal() const;
  // The number as a double (NaN and the infinities included).
  double as_double() const;
  // The integer, when the literal is an integer that fits.
  std::optional<std::int64_t> as_int64() const;

  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  // The value of a member, or nullptr.
  const Value* find(std::string_view key) const;

  // null, false, 0, 0.0, "", [] and {} are empty.
  bool is_empty() const;

 private:
  Type _type = Type::Null;
  bool _bool = false;
  // One payload at a time keeps a value small: large documents hold millions of them.
  std::variant<std::monostate, std::string, std::vector<Value>, std::vector<Member>> _data;
};

struct ParseResult {
  bool ok = false;
  Value value;
  std::string error;  // when not ok
};

// Parses one JSON value from well-formed UTF-8 text (surrounding white space allowed). The
// nesting depth is bounded; deeper documents are rejected rather than exhausting the stack.
ParseResult parse(std::string_view text);

// Decodes bytes strictly as UTF-8 (a byte-order mark is not skipped) and parses them.
ParseResult parse_bytes(std::string_view bytes);

// A member that a selective read keeps, by name: its whole value, or when `members` names some,
// an object of those members alone.
struct Wanted {
  std::string_view name;
  std::vector<Wanted> members;
};

// Where a selective read takes a document's bytes from, piece by piece: it fills up to `size`
// bytes at `buf` and returns how many it gave, 0 at the end, or -1 when it failed.
using Source = std::function<std::ptrdiff_t(char* buf, std::size_t size)>;

// parse_bytes for a caller that uses a few members of a document that may be large: it accepts
// and rejects exactly what parse_bytes does, and keeps of the top-level object only the members
// `wanted` names, in their order and with the same rule for a repeated name. Everything else is
// checked and dropped without being built, and only a window of the bytes is held at a time, so
// the read takes little memory whatever the document's size. A value that is not an object where
// members are named (the top level included) is kept as null.
ParseResult parse_keeping(const Source& source, const std::vector<Wanted>& wanted);

// The display text of a value: a string as itself, integers in decimal, reals in their shortest
// round-trip form ("100.0", "1e-05", "1.5e+20"), "nan", "inf", "-inf", "True", "False", "None",
// and objects and arrays as "{'k': v, ...}" and "[a, b]" with quoted, escaped strings inside.
std::string to_text(const Value& v);

// The shortest round-trip form of a double, as above.
std::string real_to_text(double d);

// Equality of values as a server means them: numbers (and true/false as 1/0) by value, integers
// of any size exactly (against each other and against reals), texts by content, lists item by
// item and objects member by member in any order. Not-a-number equals nothing.
bool same_value(const Value& a, const Value& b);

}  // namespace json
