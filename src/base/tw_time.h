// Wall-clock seconds that stay right past January 2038 whatever the width of
// the C library's time_t.
#pragma once

#include <cstdint>
#include <ctime>
#include <type_traits>

// Seconds since the Unix epoch of a time_t-like count `t`. A 32-bit count
// (a 32-bit C library without a 64-bit time_t, such as Android's) wraps to
// negative values in January 2038; it is read as unsigned 32 bits, which is
// right until 2106. Wider counts are taken as they are.
template <class T>
constexpr uint64_t tw_epoch_seconds(T t) {
  static_assert(std::is_integral_v<T>, "a whole count of seconds");
  if constexpr (sizeof(T) <= 4)
    return static_cast<uint32_t>(t);
  else
    return static_cast<uint64_t>(t);
}

// The current wall-clock time in seconds since the Unix epoch.
inline uint64_t tw_wall_seconds() { return tw_epoch_seconds(std::time(nullptr)); }
