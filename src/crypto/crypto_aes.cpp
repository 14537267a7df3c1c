// AES forward cipher (FIPS-197) and counter mode (SP 800-38A, RFC 4344).
//
// Two paths, chosen when the key is set: the CPU's AES instructions
// (crypto_accel.h) or a portable bitsliced cipher. The portable one keeps four
// blocks as eight 64-bit words, word j holding bit j of all 64 bytes, and
// computes the S-box as a fixed circuit of ANDs and XORs on those words: no
// table is indexed and no branch is taken on the key or the data, in the key
// schedule too.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_accel.h"
#include "crypto/crypto_aes_blocks.h"
#include "crypto/crypto_cpu.h"

namespace {

using u64 = uint64_t;

inline u64 load_le64(const uint8_t *p) {
  u64 v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
inline void store_le64(uint8_t *p, u64 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

// Exchanges the bits of b under mask with the bits of a under mask << n.
inline void swapmove(u64 &a, u64 &b, u64 mask, int n) {
  const u64 t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// Transposes the 8x8 bit matrix held in x (bit 8r + c <-> bit 8c + r).
inline u64 transpose8(u64 x) {
  u64 t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

// Word m of the 64 bytes (bytes 8m..8m+7) has byte t's bit j at 8t + j; the
// bitsliced form wants it in word j at bit 8m + t. The swaps exchange the
// word index with the low three bit-index bits, the transposes the two
// three-bit halves of the bit index. Both steps are their own inverses and
// act on separate coordinates, so unpacking runs them in the other order.
inline void bs_swaps(u64 q[8]) {
  constexpr u64 masks[3] = {0x5555555555555555ull, 0x3333333333333333ull, 0x0F0F0F0F0F0F0F0Full};
  for (int s = 0; s < 3; s++) {
    const int n = 1 << s;
    for (int a = 0; a < 8; a++)
      if (!(a & n)) swapmove(q[a], q[a + n], masks[s], n);
  }
}

void bs_pack(u64 q[8], const uint8_t in[64]) {
  for (int m = 0; m < 8; m++) q[m] = load_le64(in + 8 * m);
  bs_swaps(q);
  for (int j = 0; j < 8; j++) q[j] = transpose8(q[j]);
}

void bs_unpack(uint8_t out[64], u64 q[8]) {
  for (int j = 0; j < 8; j++) q[j] = transpose8(q[j]);
  bs_swaps(q);
  for (int m = 0; m < 8; m++) store_le64(out + 8 * m, q[m]);
}

// SubBytes on all 64 bytes with the published 113-gate S-box circuit of
// Boyar and Peralta (a linear layer into 22 values, 32 ANDs that compute the
// inverse in a tower field, a linear layer out with the affine constant as
// the four inverted outputs). U0 is the top bit of each byte, as in the paper.
void bs_sbox(u64 q[8]) {
  const u64 U0 = q[7], U1 = q[6], U2 = q[5], U3 = q[4], U4 = q[3], U5 = q[2], U6 = q[1], U7 = q[0];
  const u64 T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6, T6 = T1 ^ T5,
                 T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7, T11 = U1 ^ U5, T12 = U2 ^ U5,
                 T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11, T16 = T5 ^ T12, T17 = T9 ^ T16,
                 T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19, T21 = U6 ^ U7, T22 = T7 ^ T21,
                 T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17, T26 = T3 ^ T16, T27 = T1 ^ T12;
  const u64 M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1,
                 M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6,
                 M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11,
                 M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13,
                 M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20,
                 M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24,
                 M31 = M20 & M23, M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34,
                 M36 = M24 ^ M25, M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36,
                 M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41,
                 M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9,
                 M51 = M37 & T17, M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13,
                 M56 = M40 & T23, M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20,
                 M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;
  const u64 L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58,
                 L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53,
                 L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61,
                 L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4,
                 L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9,
                 L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;
  q[7] = L6 ^ L24;
  q[6] = ~(L16 ^ L26);
  q[5] = ~(L19 ^ L28);
  q[4] = L6 ^ L21;
  q[3] = L20 ^ L22;
  q[2] = L25 ^ L29;
  q[1] = ~(L13 ^ L27);
  q[0] = ~(L6 ^ L23);
}

// Byte k = 4c + r of block b sits at bit 16b + k: each 16-bit lane is one
// block, row r is bit r of each nibble, column c the nibble.
inline u64 shift_rows1(u64 x) {
  const u64 r0 = x & 0x1111111111111111ull, r1 = x & 0x2222222222222222ull,
            r2 = x & 0x4444444444444444ull, r3 = x & 0x8888888888888888ull;
  // Row r moves r columns to the left: the lane rotates right by 4r bits.
  return r0 | ((r1 >> 4) & 0x0FFF0FFF0FFF0FFFull) | ((r1 << 12) & 0xF000F000F000F000ull) |
         ((r2 >> 8) & 0x00FF00FF00FF00FFull) | ((r2 << 8) & 0xFF00FF00FF00FF00ull) |
         ((r3 >> 12) & 0x000F000F000F000Full) | ((r3 << 4) & 0xFFF0FFF0FFF0FFF0ull);
}

// Each byte takes the value of the next row's byte in its column.
inline u64 rot_row1(u64 x) {
  return ((x >> 1) & 0x7777777777777777ull) | ((x << 3) & 0x8888888888888888ull);
}
inline u64 rot_row2(u64 x) {
  return ((x >> 2) & 0x3333333333333333ull) | ((x << 2) & 0xCCCCCCCCCCCCCCCCull);
}

// out_r = 2(a_r + a_r+1) + a_r+1 + (a_r+2 + a_r+3); t = a + rot1(a) gives
// the first sum and, rotated by two rows, the last.
inline void mix_columns(u64 q[8]) {
  u64 s1[8], t[8];
  for (int j = 0; j < 8; j++) {
    s1[j] = rot_row1(q[j]);
    t[j] = q[j] ^ s1[j];
  }
  const u64 x2[8] = {t[7], t[0] ^ t[7], t[1], t[2] ^ t[7], t[3] ^ t[7], t[4], t[5], t[6]};
  for (int j = 0; j < 8; j++) q[j] = x2[j] ^ s1[j] ^ rot_row2(t[j]);
}

inline void add_round_key(u64 q[8], const u64 *k) {
  for (int j = 0; j < 8; j++) q[j] ^= k[j];
}

// Four blocks through the cipher in place.
void bs_encrypt4(const tw_aes_ctx *c, uint8_t io[64]) {
  u64 q[8];
  bs_pack(q, io);
  add_round_key(q, c->bs);
  for (int r = 1; r <= c->nr; r++) {
    bs_sbox(q);
    for (int j = 0; j < 8; j++) q[j] = shift_rows1(q[j]);
    if (r < c->nr) mix_columns(q);
    add_round_key(q, c->bs + 8 * r);
  }
  bs_unpack(io, q);
  tw_wipe(q, sizeof q);
}

// SubWord of the key schedule through the bitsliced S-box.
void sub_word(uint8_t w[4]) {
  uint8_t blk[64] = {0};
  memcpy(blk, w, 4);
  u64 q[8];
  bs_pack(q, blk);
  bs_sbox(q);
  bs_unpack(blk, q);
  memcpy(w, blk, 4);
  tw_wipe(blk, sizeof blk);
  tw_wipe(q, sizeof q);
}

// Keystream for nblocks counter blocks XORed into d; ctr advances.
inline void ctr_next(uint8_t ctr[16], int wrap32) {
  const int stop = wrap32 ? 12 : 0;
  for (int i = 15; i >= stop; i--)
    if (++ctr[i] != 0) break;  // the counter is public
}

void ctr_blocks(const tw_aes_ctx *c, uint8_t ctr[16], int wrap32, uint8_t *d, size_t nblocks) {
  if (nblocks == 0) return;
  if (c->hw) {
    tw_aes_hw_ctr(c->rk, c->nr, ctr, wrap32, d, nblocks);
    return;
  }
  uint8_t ks[64];
  while (nblocks > 0) {
    const size_t g = nblocks < 4 ? nblocks : 4;
    for (size_t b = 0; b < 4; b++) {
      memcpy(ks + 16 * b, ctr, 16);
      if (b < g) ctr_next(ctr, wrap32);
    }
    bs_encrypt4(c, ks);
    for (size_t i = 0; i < 16 * g; i++) d[i] ^= ks[i];
    d += 16 * g;
    nblocks -= g;
  }
  // Keystream is as good as plaintext to whoever holds the ciphertext.
  tw_wipe(ks, sizeof ks);
}

}  // namespace

void tw_aes_setkey(tw_aes_ctx *c, const uint8_t *key, int keybits) {
  // 128, 192 and 256 are the key sizes; any other value is a caller error and
  // is read as 128 rather than dividing by a zero word count below.
  const int nk = keybits == 256 ? 8 : keybits == 192 ? 6 : 4;
  c->nr = nk + 6;
  c->hw = (tw_cpu_features() & TW_CPU_AES) ? 1 : 0;
  const int total = 4 * (c->nr + 1);
  memcpy(c->rk, key, 4 * (size_t)nk);
  uint8_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint8_t t[4];
    memcpy(t, c->rk + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t t0 = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = t0;
      sub_word(t);
      t[0] ^= rcon;
      rcon = (uint8_t)((rcon << 1) ^ ((rcon >> 7) * 0x1b));  // public schedule constant
    } else if (nk > 6 && i % nk == 4) {
      sub_word(t);
    }
    for (int j = 0; j < 4; j++) c->rk[4 * i + j] = (uint8_t)(c->rk[4 * (i - nk) + j] ^ t[j]);
    tw_wipe(t, sizeof t);
  }
  if (c->hw) {
    memset(c->bs, 0, sizeof c->bs);
    return;
  }
  // Each round key repeated for the four blocks and bitsliced once.
  uint8_t four[64];
  for (int r = 0; r <= c->nr; r++) {
    for (int b = 0; b < 4; b++) memcpy(four + 16 * b, c->rk + 16 * r, 16);
    bs_pack(c->bs + 8 * r, four);
  }
  tw_wipe(four, sizeof four);
}

void tw_aes_encrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  if (c->hw) {
    tw_aes_hw_encrypt1(c->rk, c->nr, in, out);
    return;
  }
  uint8_t blk[64] = {0};
  memcpy(blk, in, 16);
  bs_encrypt4(c, blk);
  memcpy(out, blk, 16);
  tw_wipe(blk, sizeof blk);
}

void tw_aes_ctr32_xor(const tw_aes_ctx *c, const uint8_t iv12[12], uint32_t ctr, uint8_t *d,
                      size_t n) {
  uint8_t cb[16];
  memcpy(cb, iv12, 12);
  cb[12] = (uint8_t)(ctr >> 24);
  cb[13] = (uint8_t)(ctr >> 16);
  cb[14] = (uint8_t)(ctr >> 8);
  cb[15] = (uint8_t)ctr;
  ctr_blocks(c, cb, 1, d, n / 16);
  d += n & ~(size_t)15;
  n &= 15;
  if (n > 0) {
    uint8_t ks[16];
    tw_aes_encrypt(c, cb, ks);
    for (size_t i = 0; i < n; i++) d[i] ^= ks[i];
    tw_wipe(ks, sizeof ks);
  }
}

// --- counter mode -----------------------------------------------------------

void tw_aesctr_init(tw_aesctr_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[16]) {
  tw_aes_setkey(&c->aes, key, keybits);
  memcpy(c->ctr, iv, 16);
  memset(c->ks, 0, 16);
  c->ksn = 16;
}

void tw_aesctr_xor(tw_aesctr_ctx *c, uint8_t *d, size_t n) {
  // Use up what is left of the current keystream block.
  while (n > 0 && c->ksn < 16) {
    *d++ ^= c->ks[c->ksn++];
    n--;
  }
  if (n == 0) return;
  // Whole blocks: the keystream blocks are consumed at once, so ksn stays 16.
  ctr_blocks(&c->aes, c->ctr, 0, d, n / 16);
  d += n & ~(size_t)15;
  n &= 15;
  if (n > 0) {
    tw_aes_encrypt(&c->aes, c->ctr, c->ks);
    ctr_next(c->ctr, 0);
    c->ksn = 0;
    while (n > 0) {
      *d++ ^= c->ks[c->ksn++];
      n--;
    }
  }
}
