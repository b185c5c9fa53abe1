#include "alloc_fault/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// Allocations of at least this many bytes fail on this thread; 0: none fail.
thread_local std::size_t t_fail_from = 0;

void* allocate(std::size_t n) {
  if (t_fail_from != 0 && n >= t_fail_from) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so the compiler does not pair the inlined new and free as a mismatch.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kxtest {

LargeAllocationsFail::LargeAllocationsFail(std::size_t from) { t_fail_from = from; }
LargeAllocationsFail::~LargeAllocationsFail() { t_fail_from = 0; }

}  // namespace kxtest
