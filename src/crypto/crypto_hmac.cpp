// HMAC-SHA-256 (RFC 2104, block size 64 bytes).
#include <cstring>

#include "crypto/crypto.h"

namespace {

constexpr uint8_t IPAD = 0x36;  // RFC 2104 inner pad byte
constexpr uint8_t OPAD = 0x5c;  // RFC 2104 outer pad byte

}  // namespace

void tw_hmac256_init(tw_hmac256_ctx *c, const void *key, size_t klen) {
  // The key block and the pads are the key itself in disguise.
  wiped<uint8_t[TW_SHA256_BLOCK]> block, pad;
  if (klen > TW_SHA256_BLOCK)
    tw_sha256(key, klen, block.data());
  else if (klen > 0)
    memcpy(block.data(), key, klen);
  for (size_t i = 0; i < TW_SHA256_BLOCK; i++) pad.get()[i] = block.get()[i] ^ IPAD;
  tw_sha256_init(&c->in);
  tw_sha256_update(&c->in, pad.data(), TW_SHA256_BLOCK);
  for (size_t i = 0; i < TW_SHA256_BLOCK; i++) pad.get()[i] = block.get()[i] ^ OPAD;
  tw_sha256_init(&c->out);
  tw_sha256_update(&c->out, pad.data(), TW_SHA256_BLOCK);
}

void tw_hmac256_update(tw_hmac256_ctx *c, const void *d, size_t n) {
  tw_sha256_update(&c->in, d, n);
}

void tw_hmac256_final(tw_hmac256_ctx *c, uint8_t out[32]) {
  wiped<uint8_t[TW_SHA256_LEN]> inner;
  tw_sha256_final(&c->in, inner.data());
  tw_sha256_update(&c->out, inner.data(), inner.size());
  tw_sha256_final(&c->out, out);
}
