// MD5 (RFC 1321), kept only for the key derivation of traditional PEM key
// files (OpenSSL's EVP_BytesToKey with one round). MD5 collides in seconds;
// nothing else may be built on it.
#include <cstring>

#include "crypto/crypto_pbe.h"

namespace {

// Computes MD5 as a stream and stretches a password and salt into key bytes with it. tw_md5_update
// gathers input in the context's 64-byte buffer and hands each full block to md5_block, which adds
// its result into the chaining words. tw_md5_final pads through the same update path and then
// wipes the context, so tw_md5_init must run before the next digest. tw_pem_bytes_to_key chains
// such digests until the key is full.
constexpr uint32_t iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
// Per-round shift amounts, four per group of sixteen steps.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// T[i] = floor(2^32 * |sin(i + 1)|) (RFC 1321 section 3.4).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must stay within 1..31, since a shift by 32 is undefined; the table above holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void md5_block(uint32_t h[4], const uint8_t *p) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i / 16) {  // the step number is public
      case 0: f = (b & c) | (~b & d); g = i; break;
      // The mask wraps the word index: steps 16 to 19 read words 1, 6, 11 and 0.
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    // The old d waits in t because the new b still needs the old a.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + T[i] + x[g], shifts[i / 16][i & 3]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  tw_wipe(x, sizeof x);
}

}  // namespace

void tw_md5_init(tw_md5_ctx *c) {
  std::memcpy(c->h, iv, sizeof iv);
  c->len = 0;
  c->n = 0;
}

void tw_md5_update(tw_md5_ctx *c, const void *d, size_t n) {
  const auto *p = static_cast<const uint8_t *>(d);
  c->len += n;
  while (n > 0) {
    // c->n is below 64 between calls, so take is at least 1 and the loop always advances.
    size_t take = sizeof c->buf - c->n;
    if (take > n) take = n;
    std::memcpy(c->buf + c->n, p, take);
    c->n += take;
    p += take;
    n -= take;
    if (c->n == sizeof c->buf) {
      md5_block(c->h, c->buf);
      c->n = 0;
    }
  }
}

void tw_md5_final(tw_md5_ctx *c, uint8_t out[16]) {
  // The same padding as SHA-1's, but the length and the words are little-endian.
  const uint64_t bits = c->len * 8;
  uint8_t pad[72] = {0x80};
  // Padding ends at byte 56 of a block, leaving 8 for the length: 55 held bytes need 1, but 56
  // need 64 and spill into another block.
  const size_t padlen = (c->n < 56 ? 56 - c->n : 120 - c->n);
  uint8_t lenle[8];
  for (int i = 0; i < 8; i++) lenle[i] = (uint8_t)(bits >> (8 * i));
  // These updates also advance c->len, so bits had to be taken first.
  tw_md5_update(c, pad, padlen);
  tw_md5_update(c, lenle, 8);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = (uint8_t)(c->h[i] >> (8 * j));
  tw_wipe(c, sizeof *c);
}

int tw_pem_bytes_to_key(const char *pass, size_t passlen, const uint8_t salt[8], uint8_t *key,
                        size_t keylen) {
  if ((!pass && passlen) || !salt || !key || keylen == 0 || keylen > 64) return -1;
  wiped<uint8_t[TW_MD5_LEN]> d;
  wiped<tw_md5_ctx> c;
  size_t done = 0;
  while (done < keylen) {
    tw_md5_init(c.data());
    if (done > 0) tw_md5_update(c.data(), d.data(), TW_MD5_LEN);
    tw_md5_update(c.data(), pass, passlen);
    tw_md5_update(c.data(), salt, 8);
    tw_md5_final(c.data(), d.data());
    // The last digest may be cut: a 24-byte key takes 16 bytes, then 8.
    const size_t take = keylen - done < TW_MD5_LEN ? keylen - done : TW_MD5_LEN;
    std::memcpy(key + done, d.data(), take);
    done += take;
  }
  return 0;
}
