// HMAC (RFC 2104) over SHA-1, SHA-256 or SHA-512, one code path for the
// three: the packet MACs hmac-sha1, hmac-sha2-256 and hmac-sha2-512 with
// their encrypt-then-MAC forms.  SHA-512 is libsodium's; the HMAC is ours.
#include <sodium.h>

#include <cstring>

#include "crypto/crypto.h"

namespace {

constexpr uint8_t IPAD = 0x36;  // RFC 2104 inner pad byte
constexpr uint8_t OPAD = 0x5c;  // RFC 2104 outer pad byte
constexpr size_t BLOCK_MAX = 128;
constexpr size_t DIGEST_MAX = 64;

static_assert(sizeof(crypto_hash_sha512_state) <= sizeof(tw_hmac_ctx::hstate::s512),
              "SHA-512 state must fit the HMAC context");

using hstate = tw_hmac_ctx::hstate;

// One hash as the HMAC sees it: block and digest sizes and its three steps.
struct hmac_hash_row {
  int id;
  size_t block;
  size_t len;
  void (*init)(hstate *);
  void (*update)(hstate *, const void *, size_t);
  void (*final)(hstate *, uint8_t *);
};

crypto_hash_sha512_state *s512(hstate *h) { return reinterpret_cast<crypto_hash_sha512_state *>(h->s512); }

constexpr hmac_hash_row HASHES[] = {
    {TW_HMAC_SHA1, TW_SHA1_BLOCK, TW_SHA1_LEN, [](hstate *h) { tw_sha1_init(&h->s1); },
     [](hstate *h, const void *d, size_t n) { tw_sha1_update(&h->s1, d, n); },
     [](hstate *h, uint8_t *o) { tw_sha1_final(&h->s1, o); }},
    {TW_HMAC_SHA256, TW_SHA256_BLOCK, TW_SHA256_LEN, [](hstate *h) { tw_sha256_init(&h->s256); },
     [](hstate *h, const void *d, size_t n) { tw_sha256_update(&h->s256, d, n); },
     [](hstate *h, uint8_t *o) { tw_sha256_final(&h->s256, o); }},
    {TW_HMAC_SHA512, 128, TW_SHA512_LEN,
     [](hstate *h) {
       tw_sodium_ready();
       crypto_hash_sha512_init(s512(h));
     },
     [](hstate *h, const void *d, size_t n) {
       crypto_hash_sha512_update(s512(h), static_cast<const unsigned char *>(d), n);
     },
     [](hstate *h, uint8_t *o) {
       crypto_hash_sha512_final(s512(h), o);
       tw_wipe(h->s512, sizeof h->s512);
     }},
};
static_assert([] {
  for (const hmac_hash_row &r : HASHES)
    if (r.block > BLOCK_MAX || r.len > DIGEST_MAX) return false;
  return true;
}());

const hmac_hash_row &row_of(int hash) {
  for (const hmac_hash_row &r : HASHES)
    if (r.id == hash) return r;
  return HASHES[1];
}

}  // namespace

size_t tw_hmac_len(int hash) {
  for (const hmac_hash_row &r : HASHES)
    if (r.id == hash) return r.len;
  return 0;
}

void tw_hmac_init(tw_hmac_ctx *c, int hash, const void *key, size_t klen) {
  const hmac_hash_row &h = row_of(hash);
  c->hash = h.id;
  // The key block and the pads are the key itself in disguise.
  wiped<uint8_t[BLOCK_MAX]> block, pad;
  if (klen > h.block) {
    h.init(&c->in);
    h.update(&c->in, key, klen);
    h.final(&c->in, block.data());
  } else if (klen > 0) {
    std::memcpy(block.data(), key, klen);
  }
  for (size_t i = 0; i < h.block; i++) pad.get()[i] = block.get()[i] ^ IPAD;
  h.init(&c->in);
  h.update(&c->in, pad.data(), h.block);
  for (size_t i = 0; i < h.block; i++) pad.get()[i] = block.get()[i] ^ OPAD;
  h.init(&c->out);
  h.update(&c->out, pad.data(), h.block);
}

void tw_hmac_update(tw_hmac_ctx *c, const void *d, size_t n) {
  if (n) row_of(c->hash).update(&c->in, d, n);
}

void tw_hmac_final(tw_hmac_ctx *c, uint8_t *out) {
  const hmac_hash_row &h = row_of(c->hash);
  wiped<uint8_t[DIGEST_MAX]> inner;
  h.final(&c->in, inner.data());
  h.update(&c->out, inner.data(), h.len);
  h.final(&c->out, out);
  tw_wipe(c, sizeof *c);
}
