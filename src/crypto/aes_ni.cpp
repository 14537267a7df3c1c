// AES with the x86-64 AES-NI instructions: built with -maes -msse4.1 for this
// file only and entered only when the CPU reports AES-NI.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/crypto_accel.h"
#include "crypto/crypto_accel_ctr.h"

namespace {

struct round_keys {
  __m128i k[15];
  int nr;
  round_keys(const uint8_t *rk, int n) : nr(n) {
    // All 15 slots of the 240-byte schedule, so none is left unset.
    for (int i = 0; i < 15; i++) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * i));
  }
  ~round_keys() {
    volatile __m128i *v = k;
    for (int i = 0; i < 15; i++) v[i] = _mm_setzero_si128();
  }
};

// The counter block hi:lo as bytes in a register.
inline __m128i ctr_block(uint64_t hi, uint64_t lo) {
  return _mm_set_epi64x((long long)__builtin_bswap64(lo), (long long)__builtin_bswap64(hi));
}

// N blocks side by side: AES rounds of different blocks are independent, so
// the pipeline stays full.
template <int N>
inline __attribute__((always_inline)) void encrypt_n(const round_keys &rk, __m128i (&b)[N]) {
  for (int i = 0; i < N; i++) b[i] = _mm_xor_si128(b[i], rk.k[0]);
  for (int r = 1; r < rk.nr; r++)
    for (int i = 0; i < N; i++) b[i] = _mm_aesenc_si128(b[i], rk.k[r]);
  for (int i = 0; i < N; i++) b[i] = _mm_aesenclast_si128(b[i], rk.k[rk.nr]);
}

}  // namespace

void tw_aes_hw_encrypt1(const uint8_t *rk, int nr, const uint8_t in[16], uint8_t out[16]) {
  round_keys k(rk, nr);
  __m128i b[1] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))};
  encrypt_n<1>(k, b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), b[0]);
}

void tw_aes_hw_ctr(const uint8_t *rk, int nr, uint8_t ctr[16], int wrap32, uint8_t *d,
                   size_t nblocks) {
  round_keys k(rk, nr);
  tw_ctr_xor<__m128i, 8>(
      ctr, wrap32, d, nblocks, [](uint64_t hi, uint64_t lo) { return ctr_block(hi, lo); },
      [&](auto &b) { encrypt_n(k, b); },
      [](uint8_t *p, __m128i ks) {
        __m128i *q = reinterpret_cast<__m128i *>(p);
        _mm_storeu_si128(q, _mm_xor_si128(ks, _mm_loadu_si128(q)));
      });
}

#endif  // defined(__x86_64__)
