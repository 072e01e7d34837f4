// The stack of every thread that runs guest code: translated guest calls nest
// as host calls, and run_game keeps the machine in its own frame.
#pragma once

#include <cstddef>

namespace ostrel {

// Their stack: 16 MiB, more under the sanitizers, whose frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kGuestThreadStack = size_t{64} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kGuestThreadStack = size_t{64} << 20;
#else
inline constexpr size_t kGuestThreadStack = size_t{16} << 20;
#endif
#else
inline constexpr size_t kGuestThreadStack = size_t{16} << 20;
#endif

}  // namespace ostrel
