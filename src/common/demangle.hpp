#pragma once
// Type names as the compiler writes them in source ("std::runtime_error"), for failure reports.

#include <string>

namespace text {

// The readable form of a mangled name (std::type_info::name()); the name itself when it does
// not demangle.
std::string demangle(const char* name);

}  // namespace text
