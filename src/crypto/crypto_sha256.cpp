// SHA-256 (FIPS 180-4) and the SHA-256/SHA-512 selector.
#include <sodium.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_md.h"
#include "crypto/crypto_accel.h"
#include "crypto/crypto_cpu.h"

alignas(16) const uint32_t tw_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// One round. The caller renames the eight working variables from round to
// round instead of moving them, so only d and h are written. bc holds b ^ c on
// entry and a ^ b on exit, which is the next round's b ^ c: the majority is
// then b ^ ((a ^ b) & (b ^ c)), one operation cheaper than the textbook form.
inline __attribute__((always_inline)) void sha256_round(uint32_t a, uint32_t b, uint32_t c,
                                                        uint32_t &d, uint32_t e, uint32_t f,
                                                        uint32_t g, uint32_t &h, uint32_t &bc,
                                                        uint32_t k, uint32_t w) {
  (void)c;
  uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + k + w;
  const uint32_t ab = a ^ b;
  uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ (ab & bc));
  bc = ab;
  d += t1;
  h = t1 + t2;
}

inline uint32_t sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Compresses nblocks consecutive 64-byte blocks into h.
void sha256_block_portable(uint32_t h[8], const uint8_t *p, size_t nblocks) {
  uint32_t w[16];
  while (nblocks--) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    uint32_t bc = b ^ c;
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    // Eight rounds per step so the variables come back to their names; the
    // message schedule is a 16-word ring.
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      if (i >= 16) {
        for (int j = 0; j < 8; j++) {
          int t = i + j;
          w[t & 15] += sigma0(w[(t - 15) & 15]) + w[(t - 7) & 15] + sigma1(w[(t - 2) & 15]);
        }
      }
      sha256_round(a, b, c, d, e, f, g, hh, bc, tw_sha256_k[i + 0], w[(i + 0) & 15]);
      sha256_round(hh, a, b, c, d, e, f, g, bc, tw_sha256_k[i + 1], w[(i + 1) & 15]);
      sha256_round(g, hh, a, b, c, d, e, f, bc, tw_sha256_k[i + 2], w[(i + 2) & 15]);
      sha256_round(f, g, hh, a, b, c, d, e, bc, tw_sha256_k[i + 3], w[(i + 3) & 15]);
      sha256_round(e, f, g, hh, a, b, c, d, bc, tw_sha256_k[i + 4], w[(i + 4) & 15]);
      sha256_round(d, e, f, g, hh, a, b, c, bc, tw_sha256_k[i + 5], w[(i + 5) & 15]);
      sha256_round(c, d, e, f, g, hh, a, b, bc, tw_sha256_k[i + 6], w[(i + 6) & 15]);
      sha256_round(b, c, d, e, f, g, hh, a, bc, tw_sha256_k[i + 7], w[(i + 7) & 15]);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
    p += 64;
  }
  tw_wipe(w, sizeof w);
}

// The SHA extensions where the CPU has them. The choice is read per call (a
// relaxed load) so that the test switch reaches contexts already started.
void sha256_block(uint32_t h[8], const uint8_t *p, size_t nblocks) {
  if (tw_cpu_features() & TW_CPU_SHA256)
    tw_sha256_hw_blocks(h, p, nblocks);
  else
    sha256_block_portable(h, p, nblocks);
}

}  // namespace

void tw_sha256_init(tw_sha256_ctx *c) { tw_md::init(c, iv); }

void tw_sha256_update(tw_sha256_ctx *c, const void *d, size_t n) { tw_md::update(c, d, n, sha256_block); }

void tw_sha256_final(tw_sha256_ctx *c, uint8_t out[32]) { tw_md::final(c, out, sha256_block); }

void tw_sha256(const void *d, size_t n, uint8_t out[32]) {
  tw_sha256_ctx c;
  tw_sha256_init(&c);
  tw_sha256_update(&c, d, n);
  tw_sha256_final(&c, out);
}

// --- selector -------------------------------------------------------------

static_assert(sizeof(crypto_hash_sha512_state) <= sizeof(((tw_hash_ctx *)nullptr)->u.s512),
              "SHA-512 state must fit the selector's storage");

namespace {
crypto_hash_sha512_state *s512(tw_hash_ctx *c) {
  return reinterpret_cast<crypto_hash_sha512_state *>(c->u.s512);
}
}  // namespace

void tw_hash_init(tw_hash_ctx *c, int is512) {
  c->is512 = is512;
  if (is512) {
    tw_sodium_ready();
    crypto_hash_sha512_init(s512(c));
    // SHA-384 is SHA-512 from other initial words, cut to 48 bytes (FIPS
    // 180-4 sections 5.3.4 and 6.5).
    if (is512 == TW_HASH_SEL_SHA384) {
      static constexpr uint64_t iv384[8] = {
          0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
          0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
      std::memcpy(s512(c)->state, iv384, sizeof iv384);
    }
  } else {
    tw_sha256_init(&c->u.s256);
  }
}

void tw_hash_update(tw_hash_ctx *c, const void *d, size_t n) {
  if (c->is512)
    crypto_hash_sha512_update(s512(c), static_cast<const unsigned char *>(d), n);
  else
    tw_sha256_update(&c->u.s256, d, n);
}

void tw_hash_final(tw_hash_ctx *c, uint8_t *out) {
  if (c->is512 == TW_HASH_SEL_SHA384) {
    uint8_t full[64];
    crypto_hash_sha512_final(s512(c), full);
    std::memcpy(out, full, 48);
    tw_wipe(full, sizeof full);
    tw_wipe(c->u.s512, sizeof c->u.s512);
  } else if (c->is512) {
    crypto_hash_sha512_final(s512(c), out);
    tw_wipe(c->u.s512, sizeof c->u.s512);
  } else {
    tw_sha256_final(&c->u.s256, out);
  }
}

size_t tw_hash_len(int is512) { return is512 == TW_HASH_SEL_SHA384 ? 48 : is512 ? 64 : 32; }

void tw_sha512(const void *d, size_t n, uint8_t out[64]) {
  tw_sodium_ready();
  crypto_hash_sha512(out, static_cast<const unsigned char *>(d), n);
}
