// SHA-1 (FIPS 180-4 section 6.1) and HMAC-SHA-1 (RFC 2104), kept only for
// the hashed host names of OpenSSH's known_hosts files ("|1|salt|hash").
// SHA-1's collisions are practical, so nothing that needs security is built
// on it; the known_hosts form only hides host names from a casual reader.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_md.h"

namespace {

constexpr uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
// The four round constants, one per group of 20 rounds.
constexpr uint32_t k_round[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

constexpr uint8_t IPAD = 0x36;  // RFC 2104 inner pad byte
constexpr uint8_t OPAD = 0x5c;  // RFC 2104 outer pad byte

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Compresses nblocks consecutive 64-byte blocks into h. The message schedule
// is a 16-word ring, wiped afterwards: the blocks of an HMAC key pass here.
void sha1_blocks(uint32_t h[5], const uint8_t *p, size_t nblocks) {
  uint32_t w[16];
  while (nblocks--) {
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      if (i >= 16) w[i & 15] = rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
      uint32_t f;
      if (i < 20)
        f = d ^ (b & (c ^ d));  // choose
      else if (i < 40 || i >= 60)
        f = b ^ c ^ d;  // parity
      else
        f = (b & c) | (d & (b | c));  // majority
      uint32_t t = rotl(a, 5) + f + e + k_round[i / 20] + w[i & 15];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    p += 64;
  }
  tw_wipe(w, sizeof w);
}

}  // namespace

void tw_sha1_init(tw_sha1_ctx *c) { tw_md::init(c, iv); }

void tw_sha1_update(tw_sha1_ctx *c, const void *d, size_t n) { tw_md::update(c, d, n, sha1_blocks); }

void tw_sha1_final(tw_sha1_ctx *c, uint8_t out[20]) { tw_md::final(c, out, sha1_blocks); }

void tw_hmac_sha1(const void *key, size_t klen, const void *msg, size_t mlen, uint8_t out[20]) {
  // The key block, the pads and the inner hash all stand in for the key.
  wiped<uint8_t[TW_SHA1_BLOCK]> block, pad;
  wiped<uint8_t[TW_SHA1_LEN]> inner;
  wiped<tw_sha1_ctx> c;
  if (klen > TW_SHA1_BLOCK) {
    tw_sha1_init(c.data());
    tw_sha1_update(c.data(), key, klen);
    tw_sha1_final(c.data(), block.data());
  } else if (klen > 0) {
    memcpy(block.data(), key, klen);
  }
  for (size_t i = 0; i < TW_SHA1_BLOCK; i++) pad.get()[i] = block.get()[i] ^ IPAD;
  tw_sha1_init(c.data());
  tw_sha1_update(c.data(), pad.data(), TW_SHA1_BLOCK);
  tw_sha1_update(c.data(), msg, mlen);
  tw_sha1_final(c.data(), inner.data());
  for (size_t i = 0; i < TW_SHA1_BLOCK; i++) pad.get()[i] = block.get()[i] ^ OPAD;
  tw_sha1_init(c.data());
  tw_sha1_update(c.data(), pad.data(), TW_SHA1_BLOCK);
  tw_sha1_update(c.data(), inner.data(), TW_SHA1_LEN);
  tw_sha1_final(c.data(), out);
}
