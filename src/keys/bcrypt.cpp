// bcrypt_pbkdf: the password-based key derivation OpenBSD publishes for
// passphrase-protected OpenSSH private keys, with a Blowfish core of its own.
#include <cstring>

#include "keys/bf_consts.h"
#include "crypto/crypto.h"
#include "keys/keys.h"

namespace {

constexpr size_t BCRYPT_WORDS = 8;     // 32-byte hash output as words
constexpr size_t BCRYPT_HASHSIZE = 32;
constexpr size_t BCRYPT_MAX_KEYLEN = 1024;
constexpr size_t SHA512_LEN = 64;

// The published 32-byte text that each bcrypt hash encrypts.
constexpr char BCRYPT_TEXT[] = "OxychromaticBlowfishSwatDynamite";
// sizeof counts the terminating NUL, so 33 - 1 must equal the hash size; a text of another length
// would break the fixed 32-byte copy in bcrypt_hash.
static_assert(sizeof BCRYPT_TEXT - 1 == BCRYPT_HASHSIZE);

// Key-dependent cipher state: one P word for each of the 16 rounds plus two for the final
// whitening, and four S tables indexed by one byte each.
struct bf_ctx {
  uint32_t P[18];
  uint32_t S[4][256];
};

// Must run before any expansion, because the expansions XOR into P and encrypt with whatever the
// tables already hold.
void bf_initstate(bf_ctx *c) {
  std::memcpy(c->P, BF_P, sizeof c->P);
  std::memcpy(c->S[0], BF_S0, sizeof c->S[0]);
  std::memcpy(c->S[1], BF_S1, sizeof c->S[1]);
  std::memcpy(c->S[2], BF_S2, sizeof c->S[2]);
  std::memcpy(c->S[3], BF_S3, sizeof c->S[3]);
}

// Next big-endian 32-bit word of `data`, wrapping to its start at the end.
uint32_t bf_stream2word(const uint8_t *data, size_t databytes, size_t *j) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    // The wrap is tested before each read, so *j may equal databytes on return. databytes must not
    // be 0, or data[0] would still be read.
    if (*j >= databytes) *j = 0;
    w = (w << 8) | data[*j];
    ++*j;
  }
  return w;
}

inline uint32_t bf_f(const bf_ctx *c, uint32_t x) {
  return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xff]) ^ c->S[2][(x >> 8) & 0xff]) +
         c->S[3][x & 0xff];
}

// One 16-round Blowfish encryption of the block (*xl, *xr).
void bf_encipher(const bf_ctx *c, uint32_t *xl, uint32_t *xr) {
  uint32_t l = *xl, r = *xr;
  for (int i = 0; i < 16; i += 2) {
    // Two rounds per pass with the halves trading roles, which saves a swap after each round.
    l ^= c->P[i];
    r ^= bf_f(c, l);
    r ^= c->P[i + 1];
    l ^= bf_f(c, r);
  }
  l ^= c->P[16];
  r ^= c->P[17];
  // The final swap of the Feistel network.
  *xl = r;
  *xr = l;
}

// Key schedule with salt data (the "expensive key schedule" of bcrypt).
void bf_expandstate(bf_ctx *c, const uint8_t *data, size_t databytes, const uint8_t *key,
                    size_t keybytes) {
  size_t j = 0;
  // A 64-byte key gives 16 words, so P[16] and P[17] take key words 0 and 1 again.
  for (int i = 0; i < 18; ++i) c->P[i] ^= bf_stream2word(key, keybytes, &j);
  // The salt is read from its own start, and this offset then runs on into the S loop: after 18
  // words of a 64-byte salt, S[0] begins with salt word 2.
  j = 0;
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= bf_stream2word(data, databytes, &j);
    r ^= bf_stream2word(data, databytes, &j);
    bf_encipher(c, &l, &r);
    // Stored at once, since the next bf_encipher must already use the replaced words; l and r also
    // chain through P and all four S tables.
    c->P[i] = l;
    c->P[i + 1] = r;
  }
  for (int s = 0; s < 4; ++s) {
    for (int k = 0; k < 256; k += 2) {
      l ^= bf_stream2word(data, databytes, &j);
      r ^= bf_stream2word(data, databytes, &j);
      bf_encipher(c, &l, &r);
      c->S[s][k] = l;
      c->S[s][k + 1] = r;
    }
  }
}

// Key schedule without salt data.
void bf_expand0state(bf_ctx *c, const uint8_t *key, size_t keybytes) {
  size_t j = 0;
  for (int i = 0; i < 18; ++i) c->P[i] ^= bf_stream2word(key, keybytes, &j);
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    bf_encipher(c, &l, &r);
    c->P[i] = l;
    c->P[i + 1] = r;
  }
  for (int s = 0; s < 4; ++s) {
    for (int k = 0; k < 256; k += 2) {
      bf_encipher(c, &l, &r);
      c->S[s][k] = l;
      c->S[s][k + 1] = r;
    }
  }
}

// One 32-byte bcrypt hash of two 64-byte SHA-512 digests.
void bcrypt_hash(const uint8_t *sha2pass, const uint8_t *sha2salt, uint8_t *out) {
  wiped<bf_ctx> st;
  wiped<uint8_t[BCRYPT_HASHSIZE]> text;
  wiped<uint32_t[BCRYPT_WORDS]> cdata;
  bf_ctx *c = st.data();

  bf_initstate(c);
  bf_expandstate(c, sha2salt, SHA512_LEN, sha2pass, SHA512_LEN);
  // The order matters: salt first, then password, each pass building on the state the last one
  // left.
  for (int i = 0; i < 64; ++i) {
    bf_expand0state(c, sha2salt, SHA512_LEN);
    bf_expand0state(c, sha2pass, SHA512_LEN);
  }

  std::memcpy(text.data(), BCRYPT_TEXT, BCRYPT_HASHSIZE);
  size_t j = 0;
  for (size_t i = 0; i < BCRYPT_WORDS; ++i)
    cdata.get()[i] = bf_stream2word(text.data(), BCRYPT_HASHSIZE, &j);
  // Each of the four two-word blocks is encrypted 64 times in place, independently of the others.
  for (int i = 0; i < 64; ++i)
    for (size_t b = 0; b < BCRYPT_WORDS; b += 2) bf_encipher(c, &cdata.get()[b], &cdata.get()[b + 1]);

  for (size_t i = 0; i < BCRYPT_WORDS; ++i) {
    // Words leave in little-endian order although the text was loaded big-endian: 0x01020304 is
    // written as 04 03 02 01.
    uint32_t w = cdata.get()[i];
    out[4 * i + 3] = static_cast<uint8_t>(w >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(w >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(w >> 8);
    out[4 * i + 0] = static_cast<uint8_t>(w);
  }
}

}  // namespace

// Returns 0 on success, or -1 for rejected arguments, in which case key is left unwritten.
int bcrypt_pbkdf(const char *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                 uint8_t *key, size_t keylen, uint32_t rounds) {
  if (rounds == 0 || passlen == 0 || saltlen == 0 || !pass || !salt || !key || keylen == 0 ||
      keylen > BCRYPT_MAX_KEYLEN)
    return -1;

  wiped<tw_hash_ctx> ctx;
  wiped<uint8_t[SHA512_LEN]> sha2pass;
  wiped<uint8_t[SHA512_LEN]> sha2salt;
  wiped<uint8_t[BCRYPT_HASHSIZE]> out;
  wiped<uint8_t[BCRYPT_HASHSIZE]> tmpout;

  const size_t origkeylen = keylen;
  // stride is the number of 32-byte blocks needed and amt the bytes taken from each, rounded up:
  // keylen 48 gives stride 2 and amt 24, so block 1 fills the even offsets and block 2 the odd
  // ones.
  const size_t stride = (keylen + BCRYPT_HASHSIZE - 1) / BCRYPT_HASHSIZE;
  size_t amt = (keylen + stride - 1) / stride;

  tw_hash_init(ctx.data(), 1);
  tw_hash_update(ctx.data(), pass, passlen);
  tw_hash_final(ctx.data(), sha2pass.data());

  // The counter starts at 1 and is hashed big-endian after the salt, which gives every block a
  // different salt digest.
  for (uint32_t count = 1; keylen > 0; ++count) {
    uint8_t cnt[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                      static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    tw_hash_init(ctx.data(), 1);
    tw_hash_update(ctx.data(), salt, saltlen);
    tw_hash_update(ctx.data(), cnt, sizeof cnt);
    tw_hash_final(ctx.data(), sha2salt.data());
    bcrypt_hash(sha2pass.data(), sha2salt.data(), tmpout.data());
    std::memcpy(out.data(), tmpout.data(), BCRYPT_HASHSIZE);

    // tmpout carries the chain, each round's salt being the hash of the previous output, while out
    // gathers the XOR of all rounds. With rounds == 1 the loop is skipped.
    for (uint32_t r = 1; r < rounds; ++r) {
      tw_hash_init(ctx.data(), 1);
      tw_hash_update(ctx.data(), tmpout.data(), BCRYPT_HASHSIZE);
      tw_hash_final(ctx.data(), sha2salt.data());
      bcrypt_hash(sha2pass.data(), sha2salt.data(), tmpout.data());
      for (size_t i = 0; i < BCRYPT_HASHSIZE; ++i) out.get()[i] ^= tmpout.get()[i];
    }

    // The output is interleaved across blocks, not concatenated: byte i of
    // block `count` lands at i * stride + (count - 1).
    if (amt > keylen) amt = keylen;
    size_t i = 0;
    for (; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      // Rounding amt up can overshoot: for keylen 70 (stride 3, amt 24), block 2 stops at i = 23,
      // where dest would be 70.
      if (dest >= origkeylen) break;
      key[dest] = out.get()[i];
    }
    // Subtracts the bytes really written, not amt, so a block cut short leaves the rest to later
    // ones: 70 - 24 - 23 leaves 23 for block 3.
    keylen -= i;
  }
  return 0;
}
