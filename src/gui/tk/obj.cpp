// Tcl values made from and read back into C++ values.

#include <tcl.h>

#include <cstring>

#include "gui/tk/detail.hpp"
#include "gui/tk/tk.hpp"

namespace gui::tk {

namespace {

// Tcl keeps texts in its own form of UTF-8 (NUL as C0 80, characters beyond the BMP as
// surrogate pairs), so anything but plain ASCII goes through the "utf-8" encoding both ways.
bool plain_ascii(const char* p, std::size_t n) {
  // Any NUL or byte at 0x80 or above sends a text through the encoding. For example, "abc" is used
  // as it is, while "é" (two bytes above 0x7F) or "a\0b" is converted.
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// The object returned has no reference taken yet. The Obj constructors adopt it, and the list
// constructor hands it to Tcl_ListObjAppendElement, which takes the list's own reference.
Tcl_Obj* new_text(std::string_view s) {
  detail::tcl_thread_only("gui::tk::Obj::Obj");
  if (plain_ascii(s.data(), s.size())) {
    return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
  }
  Tcl_DString ds;
  // Converting from external UTF-8 turns an embedded NUL into C0 80. The length passed on is then
  // the converted length from the DString, not s.size().
  Tcl_ExternalToUtfDString(detail::utf8_encoding(), s.data(), static_cast<int>(s.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

}  // namespace

// The bool only picks this overload. The single increment here is the reference the destructor
// gives back.
Obj::Obj(Tcl_Obj* obj, bool) : _obj(obj) { Tcl_IncrRefCount(_obj); }

Obj::Obj() : Obj(new_text({}), true) {}
// A null pointer becomes the empty text instead of being read.
Obj::Obj(const char* s) : Obj(new_text(s ? std::string_view(s) : std::string_view()), true) {}
Obj::Obj(std::string_view s) : Obj(new_text(s), true) {}

Obj Obj::from_wide(long long v) {
  detail::tcl_thread_only("gui::tk::Obj::Obj");
  return Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)), true);
}

Obj::Obj(double v) {
  detail::tcl_thread_only("gui::tk::Obj::Obj");
  _obj = Tcl_NewDoubleObj(v);
  Tcl_IncrRefCount(_obj);
}

Obj::Obj(const std::vector<std::string>& items) {
  detail::tcl_thread_only("gui::tk::Obj::Obj");
  _obj = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(_obj);
  for (const auto& item : items) {
    // The appended element's only reference is the list's, so it lives exactly as long as the list
    // holds it.
    Tcl_ListObjAppendElement(nullptr, _obj, new_text(item));
  }
}

Obj::Obj(const std::vector<Obj>& items) {
  detail::tcl_thread_only("gui::tk::Obj::Obj");
  _obj = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(_obj);
  for (const auto& item : items) {
    // Each element ends up referenced by both its Obj and the list, so either may go first.
    Tcl_ListObjAppendElement(nullptr, _obj, item.get());
  }
}

Obj Obj::wrap(Tcl_Obj* obj) {
  detail::tcl_thread_only("gui::tk::Obj::wrap");
  // A null pointer yields the empty text, so wrap never returns a handle holding null.
  if (obj == nullptr) return Obj();
  return Obj(obj, true);
}

Obj Obj::list(std::initializer_list<Obj> items) { return Obj(std::vector<Obj>(items)); }

Obj::Obj(const Obj& other) : _obj(other._obj) {
  if (_obj) Tcl_IncrRefCount(_obj);
}

// The moved-from handle holds null. The destructor, str() and the to_* conversions all check for
// that.
Obj::Obj(Obj&& other) noexcept : _obj(other._obj) { other._obj = nullptr; }

// Taking the argument by value serves both copy and move assignment. The old value is released
// when `other` is destroyed.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(_obj, other._obj);
  return *this;
}

Obj::~Obj() {
  if (_obj) Tcl_DecrRefCount(_obj);
}

std::string Obj::str() const {
  if (_obj == nullptr) return {};
  int n = 0;
  const char* p = Tcl_GetStringFromObj(_obj, &n);
  // Tcl's form holds no raw NUL (it is stored as C0 80), so a text with one fails the ASCII test.
  // Converting back to UTF-8 restores the NUL byte.
  if (plain_ascii(p, static_cast<std::size_t>(n))) return std::string(p, static_cast<std::size_t>(n));
  Tcl_DString ds;
  Tcl_UtfToExternalDString(detail::utf8_encoding(), p, n, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

namespace {

// The Tcl calls below pass no interpreter, so Tcl leaves no message, and this one is built from
// the value's own text.
[[noreturn]] void conversion_failed(const Obj& obj, const char* expected) {
  throw TclError(std::string("expected ") + expected + " but got \"" + obj.str() + "\"");
}

}  // namespace

int Obj::to_int() const {
  int v = 0;
  // A moved-from handle counts as a failure and is reported with the empty text, "".
  if (_obj == nullptr || Tcl_GetIntFromObj(nullptr, _obj, &v) != TCL_OK) conversion_failed(*this, "integer");
  return v;
}

long long Obj::to_wide() const {
  Tcl_WideInt v = 0;
  if (_obj == nullptr || Tcl_GetWideIntFromObj(nullptr, _obj, &v) != TCL_OK) {
    conversion_failed(*this, "integer");
  }
  return static_cast<long long>(v);
}

double Obj::to_double() const {
  double v = 0;
  if (_obj == nullptr || Tcl_GetDoubleFromObj(nullptr, _obj, &v) != TCL_OK) conversion_failed(*this, "number");
  return v;
}

bool Obj::to_bool() const {
  int v = 0;
  if (_obj == nullptr || Tcl_GetBooleanFromObj(nullptr, _obj, &v) != TCL_OK) conversion_failed(*this, "boolean");
  return v != 0;
}

std::vector<Obj> Obj::to_list() const {
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (_obj == nullptr || Tcl_ListObjGetElements(nullptr, _obj, &n, &items) != TCL_OK) {
    conversion_failed(*this, "list");
  }
  std::vector<Obj> out;
  out.reserve(static_cast<std::size_t>(n));
  // Each element gets its own reference, so the returned values stay valid even if this list is
  // later changed or released.
  for (int i = 0; i < n; ++i) out.push_back(Obj::wrap(items[i]));
  return out;
}

std::vector<std::string> Obj::to_strings() const {
  std::vector<std::string> out;
  // This throws, as to_list does, when the value is not a list.
  for (const auto& item : to_list()) out.push_back(item.str());
  return out;
}

}  // namespace gui::tk
