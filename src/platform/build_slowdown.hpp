#pragma once
// How many times slower than a plain build this build runs: a sanitizer instruments every load,
// store and allocation. A bound of time that the product sets on its own work, to stop work that
// runs away (not a time-out the user is promised), is stretched by it, so that a sanitizer build
// meets it as a plain one does. A plain build's bounds stay as written.

// The compilers say which sanitizer instruments the build: GCC by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_BUILD_UNDER_TSAN 1
#elif __has_feature(address_sanitizer)
#define KX_BUILD_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KX_BUILD_UNDER_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define KX_BUILD_UNDER_ASAN 1
#endif

namespace platform {

#if defined(KX_BUILD_UNDER_TSAN)
inline constexpr int BUILD_SLOWDOWN = 6;
#elif defined(KX_BUILD_UNDER_ASAN)
inline constexpr int BUILD_SLOWDOWN = 3;
#else
inline constexpr int BUILD_SLOWDOWN = 1;
#endif

}  // namespace platform
