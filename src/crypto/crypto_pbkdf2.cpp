// PBKDF2 (RFC 8018 section 5.2) over HMAC-SHA-1 or HMAC-SHA-256, as PKCS#8
// key files protected by PBES2 name it. The HMAC is keyed once: each of the
// many iterations copies the two keyed hash states instead of hashing the
// padded password again.
#include <cstring>

#include "crypto/crypto_md.h"
#include "crypto/crypto_pbe.h"

namespace {

constexpr uint8_t IPAD = 0x36;  // RFC 2104 inner pad byte
constexpr uint8_t OPAD = 0x5c;  // RFC 2104 outer pad byte

// One hash as the PRF uses it.
template <class Ctx, size_t Len, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *)>
struct md {
  using ctx = Ctx;
  static constexpr size_t len = Len;
  static void init(Ctx *c) { Init(c); }
  static void update(Ctx *c, const void *d, size_t n) { Update(c, d, n); }
  static void final(Ctx *c, uint8_t *out) { Final(c, out); }
};

void sha1_final(tw_sha1_ctx *c, uint8_t *out) { tw_sha1_final(c, out); }
void sha256_final(tw_sha256_ctx *c, uint8_t *out) { tw_sha256_final(c, out); }

using md_sha1 = md<tw_sha1_ctx, TW_SHA1_LEN, tw_sha1_init, tw_sha1_update, sha1_final>;
using md_sha256 = md<tw_sha256_ctx, TW_SHA256_LEN, tw_sha256_init, tw_sha256_update, sha256_final>;

// HMAC keyed once; mac() gives the tag of one message from copies.
template <class H>
struct keyed_hmac {
  typename H::ctx in, out;

  void key(const void *k, size_t klen) {
    wiped<uint8_t[64]> block, pad;
    if (klen > 64) {
      typename H::ctx c;
      H::init(&c);
      H::update(&c, k, klen);
      H::final(&c, block.data());
    } else if (klen > 0) {
      std::memcpy(block.data(), k, klen);
    }
    for (size_t i = 0; i < 64; i++) pad.get()[i] = block.get()[i] ^ IPAD;
    H::init(&in);
    H::update(&in, pad.data(), 64);
    for (size_t i = 0; i < 64; i++) pad.get()[i] = block.get()[i] ^ OPAD;
    H::init(&out);
    H::update(&out, pad.data(), 64);
  }

  // tag = HMAC(m1 || m2).
  void mac(const void *m1, size_t n1, const void *m2, size_t n2, uint8_t *tag) const {
    wiped<typename H::ctx> c;
    wiped<uint8_t[H::len]> inner;
    c.get() = in;
    H::update(c.data(), m1, n1);
    H::update(c.data(), m2, n2);
    H::final(c.data(), inner.data());
    c.get() = out;
    H::update(c.data(), inner.data(), H::len);
    H::final(c.data(), tag);
  }
};

template <class H>
void pbkdf2(const void *pass, size_t passlen, const void *salt, size_t saltlen, uint32_t iterations,
            uint8_t *out, size_t outlen) {
  wiped<keyed_hmac<H>> prf;
  prf.get().key(pass, passlen);
  wiped<uint8_t[H::len]> u, t;
  for (uint32_t block = 1; outlen > 0; block++) {
    const uint8_t be[4] = {(uint8_t)(block >> 24), (uint8_t)(block >> 16), (uint8_t)(block >> 8),
                           (uint8_t)block};
    prf.get().mac(salt, saltlen, be, 4, u.data());
    std::memcpy(t.data(), u.data(), H::len);
    for (uint32_t i = 1; i < iterations; i++) {
      prf.get().mac(u.data(), H::len, nullptr, 0, u.data());
      for (size_t j = 0; j < H::len; j++) t.get()[j] ^= u.get()[j];
    }
    const size_t take = outlen < H::len ? outlen : H::len;
    std::memcpy(out, t.data(), take);
    out += take;
    outlen -= take;
  }
}

}  // namespace

int tw_pbkdf2(int prf, const void *pass, size_t passlen, const void *salt, size_t saltlen,
              uint32_t iterations, uint8_t *out, size_t outlen) {
  if ((!pass && passlen) || (!salt && saltlen) || !out || outlen == 0 || iterations == 0) return -1;
  if (prf == TW_PRF_HMAC_SHA1)
    pbkdf2<md_sha1>(pass, passlen, salt, saltlen, iterations, out, outlen);
  else if (prf == TW_PRF_HMAC_SHA256)
    pbkdf2<md_sha256>(pass, passlen, salt, saltlen, iterations, out, outlen);
  else
    return -1;
  return 0;
}
