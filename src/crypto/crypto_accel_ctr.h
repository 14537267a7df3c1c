// The counter and the block grouping shared by the accelerated CTR loops
// (aes_ni.cpp, aes_armv8.cpp): plain C++, so it builds with any file's flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The 16-byte counter block as two big-endian words. wrap32 nonzero: only
// the last 32 bits count (GCM); zero: one 128-bit counter (SSH CTR). The
// counter is public, so its carries may branch.
struct tw_ctr_words {
  uint64_t hi, lo;
  int wrap32;
  tw_ctr_words(const uint8_t ctr[16], int w) : hi(load(ctr)), lo(load(ctr + 8)), wrap32(w) {}
  void next() {
    if (wrap32) {
      lo = (lo & 0xFFFFFFFF00000000ull) | (uint32_t)(lo + 1);
    } else if (++lo == 0) {
      hi++;
    }
  }
  void store(uint8_t ctr[16]) const {
    put(ctr, hi);
    put(ctr + 8, lo);
  }

 private:
  static uint64_t load(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  static void put(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
  }
};

// Calls group(std::integral_constant<int, K>, d) for K = N blocks at a time
// while that many are left, then for K = 1: the caller keeps N blocks in
// flight through the rounds, and the tail goes one by one.
template <int N, class F>
inline void tw_ctr_groups(uint8_t *d, size_t nblocks, F &&group) {
  for (; nblocks >= N; nblocks -= N, d += 16 * N) group(std::integral_constant<int, N>{}, d);
  for (; nblocks > 0; nblocks--, d += 16) group(std::integral_constant<int, 1>{}, d);
}
