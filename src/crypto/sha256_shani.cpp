// SHA-256 compression with the x86-64 SHA extensions: built with -msha
// -msse4.1 for this file only and entered only when the CPU reports them.
//
// The instructions keep the eight working variables as ABEF and CDGH; each
// sha256rnds2 does two rounds, and sha256msg1/msg2 extend the schedule four
// words at a time: W[t..t+3] = msg2(msg1(W[t-16..], W[t-12]) + W[t-7..t-4],
// W[t-4..t-1]).
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/crypto_accel.h"

void tw_sha256_hw_blocks(uint32_t h[8], const uint8_t *p, size_t nblocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i *k = reinterpret_cast<const __m128i *>(tw_sha256_k);

  while (nblocks--) {
    const __m128i abef0 = abef, cdgh0 = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; i++)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), bswap);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
      __m128i t = _mm_add_epi32(m[i & 3], _mm_loadu_si128(k + i));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, t);
      t = _mm_shuffle_epi32(t, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, t);
      if (i < 12) {
        // Group i + 4 of the schedule replaces group i.
        __m128i x = _mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4));
        m[i & 3] = _mm_sha256msg2_epu32(x, m[(i + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef0);
    cdgh = _mm_add_epi32(cdgh, cdgh0);
    p += 64;
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif  // defined(__x86_64__)
