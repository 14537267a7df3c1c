// HMAC-SHA-256 (RFC 2104, block size 64 bytes).
#include <cstring>

#include "crypto/crypto.h"

void tw_hmac256_init(tw_hmac256_ctx *c, const void *key, size_t klen) {
  uint8_t block[64];
  uint8_t pad[64];
  wipe_guard gb(block, sizeof block);
  wipe_guard gp(pad, sizeof pad);
  memset(block, 0, sizeof block);
  if (klen > 64)
    tw_sha256(key, klen, block);
  else if (klen > 0)
    memcpy(block, key, klen);
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
  tw_sha256_init(&c->in);
  tw_sha256_update(&c->in, pad, 64);
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5c;
  tw_sha256_init(&c->out);
  tw_sha256_update(&c->out, pad, 64);
}

void tw_hmac256_update(tw_hmac256_ctx *c, const void *d, size_t n) {
  tw_sha256_update(&c->in, d, n);
}

void tw_hmac256_final(tw_hmac256_ctx *c, uint8_t out[32]) {
  uint8_t inner[32];
  wipe_guard g(inner, sizeof inner);
  tw_sha256_final(&c->in, inner);
  tw_sha256_update(&c->out, inner, sizeof inner);
  tw_sha256_final(&c->out, out);
}
