// The counter and the CTR loop shared by the accelerated AES files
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

// The CTR loop of an accelerated file, whose register type is V: N blocks at
// a time while that many are left (so N blocks are in flight through the
// rounds), then one by one. block(hi, lo) makes a counter block,
// encrypt(V (&)[K]) runs the rounds on K of them, xor_into(p, v) XORs one
// keystream block into 16 bytes at p. Leaves the next counter in ctr.
template <class V, int N, class Block, class Encrypt, class XorInto>
inline void tw_ctr_xor(uint8_t ctr[16], int wrap32, uint8_t *d, size_t nblocks, Block block,
                       Encrypt encrypt, XorInto xor_into) {
  tw_ctr_words c(ctr, wrap32);
  auto group = [&](auto n, uint8_t *p) {
    constexpr int K = decltype(n)::value;
    V b[K];
    for (int i = 0; i < K; i++) {
      b[i] = block(c.hi, c.lo);
      c.next();
    }
    encrypt(b);
    for (int i = 0; i < K; i++) xor_into(p + 16 * i, b[i]);
  };
  for (; nblocks >= N; nblocks -= N, d += 16 * N) group(std::integral_constant<int, N>{}, d);
  for (; nblocks > 0; nblocks--, d += 16) group(std::integral_constant<int, 1>{}, d);
  c.store(ctr);
}
