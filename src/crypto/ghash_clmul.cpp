// GHASH with the x86-64 PCLMULQDQ instruction: built with -mpclmul -msse4.1
// for this file only and entered only when the CPU reports it.
//
// Blocks are byte-reversed into 128-bit integers (x^0 in the top bit), so the
// carry-less product shifted left once holds the field product's low half in
// its upper 128 bits and the part to fold, E, in the lower 128: E * x^128 =
// E * (1 + x + x^2 + x^7), multiplying by x being a right shift. Eight blocks
// share one reduction: Y = (Y + X1) H^8 + X2 H^7 + ... + X8 H.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/crypto_accel.h"

namespace {

inline __m128i bswap128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

struct wide {
  __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
};

inline void mul_acc(wide &w, __m128i a, __m128i b) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01),
                                             _mm_clmulepi64_si128(a, b, 0x10)));
}

// 128-bit right shift by k (0 < k < 64) of x.
template <int K>
inline __m128i shr128(__m128i x) {
  return _mm_xor_si128(_mm_srli_epi64(x, K), _mm_slli_epi64(_mm_srli_si128(x, 8), 64 - K));
}

inline __m128i reduce(const wide &w) {
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // hi:lo <<= 1
  const __m128i clo = _mm_srli_epi64(lo, 63), chi = _mm_srli_epi64(hi, 63);
  lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(clo, 8));
  hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(chi, 8)),
                    _mm_srli_si128(clo, 8));
  // Fold the bits x, x^2 and x^7 push out of E back into its top word.
  __m128i o = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)),
                            _mm_slli_epi64(lo, 57));
  const __m128i e = _mm_xor_si128(lo, _mm_slli_si128(o, 8));
  __m128i r = _mm_xor_si128(hi, e);
  r = _mm_xor_si128(r, shr128<1>(e));
  r = _mm_xor_si128(r, shr128<2>(e));
  return _mm_xor_si128(r, shr128<7>(e));
}

inline __m128i gf_mul(__m128i a, __m128i b) {
  wide w;
  mul_acc(w, a, b);
  return reduce(w);
}

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

}  // namespace

void tw_ghash_hw_init(const uint8_t h[16], uint8_t htab[128]) {
  __m128i *t = reinterpret_cast<__m128i *>(htab);
  const __m128i H = bswap128(load(h));
  __m128i p = H;
  for (int i = 0; i < 8; i++) {
    _mm_storeu_si128(t + i, p);
    p = gf_mul(p, H);
  }
}

void tw_ghash_hw(uint8_t y[16], const uint8_t *htab, const uint8_t *p, size_t nblocks) {
  __m128i hp[8];
  for (int i = 0; i < 8; i++) hp[i] = load(htab + 16 * i);
  __m128i Y = bswap128(load(y));
  while (nblocks >= 8) {
    wide w;
    mul_acc(w, _mm_xor_si128(Y, bswap128(load(p))), hp[7]);
    for (int i = 1; i < 8; i++) mul_acc(w, bswap128(load(p + 16 * i)), hp[7 - i]);
    Y = reduce(w);
    p += 128;
    nblocks -= 8;
  }
  while (nblocks > 0) {
    Y = gf_mul(_mm_xor_si128(Y, bswap128(load(p))), hp[0]);
    p += 16;
    nblocks--;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(y), bswap128(Y));
}

#endif  // defined(__x86_64__)
