// AES with the ARMv8 Cryptography Extensions: built with -march=armv8-a+crypto
// for this file only and entered only when the kernel reports HWCAP_AES.
//
// AESE is AddRoundKey + SubBytes + ShiftRows and AESMC is MixColumns, so a
// round is aese(k[r]) then aesmc, the last aese is followed by a plain XOR
// with the final round key. Cores fuse an adjacent aese/aesmc pair, which is
// why they are written together.
#include "crypto/crypto_accel.h"

#if defined(TW_ACCEL_ARMV8)
#include <arm_neon.h>

#include "crypto/crypto_accel_ctr.h"

namespace {

struct round_keys {
  uint8x16_t k[15];
  int nr;
  round_keys(const uint8_t *rk, int n) : nr(n) {
    // All 15 slots of the 240-byte schedule, so none is left unset.
    for (int i = 0; i < 15; i++) k[i] = vld1q_u8(rk + 16 * i);
  }
  ~round_keys() {
    volatile uint8_t *v = reinterpret_cast<volatile uint8_t *>(k);
    for (size_t i = 0; i < sizeof k; i++) v[i] = 0;
  }
};

// The counter block hi:lo as bytes in a register (little-endian lanes hold
// the byte-swapped words, so memory order is big-endian).
inline uint8x16_t ctr_block(uint64_t hi, uint64_t lo) {
  return vreinterpretq_u8_u64(
      vcombine_u64(vcreate_u64(__builtin_bswap64(hi)), vcreate_u64(__builtin_bswap64(lo))));
}

// N blocks side by side: rounds of different blocks are independent, so the
// AES unit's pipeline stays full.
template <int N>
inline __attribute__((always_inline)) void encrypt_n(const round_keys &rk, uint8x16_t (&b)[N]) {
  for (int r = 0; r < rk.nr - 1; r++)
    for (int i = 0; i < N; i++) b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk.k[r]));
  for (int i = 0; i < N; i++) b[i] = veorq_u8(vaeseq_u8(b[i], rk.k[rk.nr - 1]), rk.k[rk.nr]);
}

}  // namespace

void tw_aes_hw_encrypt1(const uint8_t *rk, int nr, const uint8_t in[16], uint8_t out[16]) {
  round_keys k(rk, nr);
  uint8x16_t b[1] = {vld1q_u8(in)};
  encrypt_n<1>(k, b);
  vst1q_u8(out, b[0]);
}

void tw_aes_hw_ctr(const uint8_t *rk, int nr, uint8_t ctr[16], int wrap32, uint8_t *d,
                   size_t nblocks) {
  round_keys k(rk, nr);
  tw_ctr_xor<uint8x16_t, 8>(
      ctr, wrap32, d, nblocks, [](uint64_t hi, uint64_t lo) { return ctr_block(hi, lo); },
      [&](auto &b) { encrypt_n(k, b); },
      [](uint8_t *p, uint8x16_t ks) { vst1q_u8(p, veorq_u8(ks, vld1q_u8(p))); });
}

#endif  // defined(TW_ACCEL_ARMV8)
