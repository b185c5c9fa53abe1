/*
 * Demangles through the C++ ABI, frees the buffer it returns, and gives back the input on failure.
 */
#include "common/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace text {

std::string demangle(const char* name) {
  int rc = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &rc), &std::free);
  return rc == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace text
