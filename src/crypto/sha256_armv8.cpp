// SHA-256 compression with the ARMv8 SHA2 instructions: built with
// -march=armv8-a+crypto for this file only and entered only when the kernel
// reports HWCAP_SHA2.
//
// The state is kept as abcd and efgh (lane 0 = a, e); sha256h and sha256h2
// together do four rounds, and sha256su0/su1 extend the schedule four words at
// a time: W[t..t+3] = su1(su0(W[t-16..], W[t-12..]), W[t-8..], W[t-4..]).
#include "crypto/crypto_accel.h"

#if defined(TW_ACCEL_ARMV8)
#include <arm_neon.h>

void tw_sha256_hw_blocks(uint32_t h[8], const uint8_t *p, size_t nblocks) {
  uint32x4_t abcd = vld1q_u32(h), efgh = vld1q_u32(h + 4);
  while (nblocks--) {
    const uint32x4_t abcd0 = abcd, efgh0 = efgh;
    uint32x4_t m[4];
    for (int i = 0; i < 4; i++) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
      const uint32x4_t wk = vaddq_u32(m[i & 3], vld1q_u32(tw_sha256_k + 4 * i));
      if (i < 12) {
        // Group i + 4 of the schedule replaces group i.
        m[i & 3] = vsha256su1q_u32(vsha256su0q_u32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3],
                                   m[(i + 3) & 3]);
      }
      const uint32x4_t a = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, a, wk);
    }
    abcd = vaddq_u32(abcd, abcd0);
    efgh = vaddq_u32(efgh, efgh0);
    p += 64;
  }
  vst1q_u32(h, abcd);
  vst1q_u32(h + 4, efgh);
}

#endif  // defined(TW_ACCEL_ARMV8)
