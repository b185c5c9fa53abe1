// The activation datagram check: exactly the tag's bytes and length, nothing near it.

#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "singleton.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  KX_FUZZ_CHECK(singleton::is_activation_datagram(payload) == (payload == singleton::ACTIVATE_MSG),
                kxfuzz::show(payload));
  return 0;
}
