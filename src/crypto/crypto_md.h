// The framing SHA-1 and SHA-256 share (FIPS 180-4 sections 5.1.1 and 6):
// 64-byte blocks filled from the input, then a 0x80 byte, zeros and the
// message length in bits as a big-endian 64-bit number, and the chaining
// words written out big-endian. Each hash passes its context, which holds
// `h` (the chaining words), `len`, `buf` and `n`, and its block function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/wipe.h"

namespace tw_md {

constexpr size_t BLOCK = 64;

// Starts a hash from its initial chaining words.
template <class Ctx, size_t W>
void init(Ctx *c, const uint32_t (&iv)[W]) {
  static_assert(sizeof iv == sizeof c->h, "one initial word per chaining word");
  std::memcpy(c->h, iv, sizeof iv);
  c->len = 0;
  c->n = 0;
}

// Absorbs n bytes: completes a held block first, compresses whole blocks
// straight from the input, holds the rest.
template <class Ctx, class Blocks>
void update(Ctx *c, const void *d, size_t n, Blocks blocks) {
  // Nothing to absorb; d may then be null, which memcpy must never see.
  if (n == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(d);
  c->len += n;
  if (c->n > 0) {
    size_t take = BLOCK - c->n;
    if (take > n) take = n;
    std::memcpy(c->buf + c->n, p, take);
    c->n += take;
    p += take;
    n -= take;
    if (c->n < BLOCK) return;
    blocks(c->h, c->buf, 1);
    c->n = 0;
  }
  if (n >= BLOCK) {
    blocks(c->h, p, n / BLOCK);
    p += n & ~(BLOCK - 1);
    n &= BLOCK - 1;
  }
  if (n > 0) {
    std::memcpy(c->buf, p, n);
    c->n = n;
  }
}

// Pads, compresses the last block(s) and writes every chaining word to out
// (4 bytes each), then wipes the context: it may have absorbed secrets
// (key-exchange hashes, MAC keys).
template <class Ctx, class Blocks>
void final(Ctx *c, uint8_t *out, Blocks blocks) {
  uint64_t bits = c->len * 8;
  c->buf[c->n++] = 0x80;
  if (c->n > BLOCK - 8) {
    std::memset(c->buf + c->n, 0, BLOCK - c->n);
    blocks(c->h, c->buf, 1);
    c->n = 0;
  }
  std::memset(c->buf + c->n, 0, BLOCK - 8 - c->n);
  for (int i = 0; i < 8; i++) c->buf[BLOCK - 8 + i] = (uint8_t)(bits >> (56 - 8 * i));
  blocks(c->h, c->buf, 1);
  constexpr size_t words = sizeof c->h / sizeof c->h[0];
  for (size_t i = 0; i < words; i++) {
    out[4 * i] = (uint8_t)(c->h[i] >> 24);
    out[4 * i + 1] = (uint8_t)(c->h[i] >> 16);
    out[4 * i + 2] = (uint8_t)(c->h[i] >> 8);
    out[4 * i + 3] = (uint8_t)c->h[i];
  }
  tw_wipe(c, sizeof *c);
}

}  // namespace tw_md
