// The AES inverse cipher (FIPS-197 section 5.3), CBC decryption (SP 800-38A
// section 6.2) and PKCS#7 padding removal, for reading encrypted key files.
//
// No table is indexed by key or data: InvSubBytes undoes the affine map and
// then inverts in GF(2^8) as x^254, each product a fixed sequence of shifts,
// ANDs and XORs under masks. That costs some microseconds a block, which a
// key file of a few kilobytes read once can afford.
#include <cstring>

#include "crypto/crypto_ct.h"
#include "crypto/crypto_pbe.h"

namespace {

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, without branches.
inline uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    r ^= (uint8_t)(-(b & 1) & a);
    const uint8_t hi = (uint8_t)-(a >> 7);
    a = (uint8_t)((a << 1) ^ (hi & 0x1b));
    b >>= 1;
  }
  return r;
}

// x^254, which is x^-1 for x != 0 and 0 for 0.
inline uint8_t gf_inv(uint8_t x) {
  uint8_t x2 = gf_mul(x, x);
  uint8_t x3 = gf_mul(x2, x);
  uint8_t x6 = gf_mul(x3, x3);
  uint8_t x12 = gf_mul(x6, x6);
  uint8_t x15 = gf_mul(x12, x3);
  uint8_t x30 = gf_mul(x15, x15);
  uint8_t x60 = gf_mul(x30, x30);
  uint8_t x120 = gf_mul(x60, x60);
  uint8_t x126 = gf_mul(x120, x6);
  uint8_t x127 = gf_mul(x126, x);
  return gf_mul(x127, x127);
}

inline uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

// The inverse S-box: the inverse of the affine map, then the field inverse.
inline uint8_t inv_sbox(uint8_t y) {
  return gf_inv((uint8_t)(rotl8(y, 1) ^ rotl8(y, 3) ^ rotl8(y, 6) ^ 0x05));
}

// State bytes are in FIPS-197 input order: byte 4c + r is row r, column c.
void inv_shift_rows(uint8_t s[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) t[4 * ((c + r) & 3) + r] = s[4 * c + r];
  std::memcpy(s, t, 16);
  tw_wipe(t, sizeof t);
}

void inv_mix_columns(uint8_t s[16]) {
  for (int c = 0; c < 4; c++) {
    uint8_t *a = s + 4 * c;
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = (uint8_t)(gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9));
    a[1] = (uint8_t)(gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13));
    a[2] = (uint8_t)(gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11));
    a[3] = (uint8_t)(gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14));
  }
}

inline void add_round_key(uint8_t s[16], const uint8_t *rk) {
  for (int i = 0; i < 16; i++) s[i] ^= rk[i];
}

}  // namespace

void tw_aes_decrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  std::memcpy(s, in, 16);
  add_round_key(s, c->rk + 16 * c->nr);
  for (int r = c->nr - 1; r >= 0; r--) {
    inv_shift_rows(s);
    for (int i = 0; i < 16; i++) s[i] = inv_sbox(s[i]);
    add_round_key(s, c->rk + 16 * r);
    if (r > 0) inv_mix_columns(s);
  }
  std::memcpy(out, s, 16);
  tw_wipe(s, sizeof s);
}

int tw_aescbc_decrypt(const uint8_t *key, int keybits, const uint8_t iv[16], uint8_t *d, size_t n) {
  if (!key || !iv || (n && !d) || n % 16 != 0) return -1;
  if (keybits != 128 && keybits != 192 && keybits != 256) return -1;
  wiped<tw_aes_ctx> aes;
  tw_aes_setkey(aes.data(), key, keybits);
  uint8_t prev[16], ct[16];
  std::memcpy(prev, iv, 16);
  for (size_t off = 0; off < n; off += 16) {
    std::memcpy(ct, d + off, 16);
    tw_aes_decrypt(aes.data(), ct, d + off);
    for (int i = 0; i < 16; i++) d[off + i] ^= prev[i];
    std::memcpy(prev, ct, 16);
  }
  tw_wipe(prev, sizeof prev);
  tw_wipe(ct, sizeof ct);
  return 0;
}

int tw_pkcs7_unpad(const uint8_t *d, size_t n, size_t *outlen) {
  if (outlen) *outlen = 0;
  if (!d || !outlen || n == 0 || n % 16 != 0) return -1;
  const uint8_t *last = d + n - 16;
  const uint8_t k = last[15];
  // bad collects every mismatch over the whole block, so the time does not
  // tell how much of the padding was right.
  uint32_t bad = (uint32_t)((k - 1u) >> 8) | (uint32_t)((16u - k) >> 8);  // k outside 1..16
  for (uint32_t i = 0; i < 16; i++) {
    const uint32_t in_pad = (uint32_t)(((15u - i) - (uint32_t)k) >> 31);  // 15 - i < k
    bad |= in_pad & (uint32_t)((last[i] ^ k) != 0);
  }
  // Whether the padding holds, and the length it leaves, are what the
  // caller learns anyway.
  tw_ct_declassify(&bad, sizeof bad);
  if (bad) return -1;
  uint8_t kk = k;
  tw_ct_declassify(&kk, sizeof kk);
  *outlen = n - kk;
  return 0;
}
