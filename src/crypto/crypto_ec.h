// The NIST prime curves P-256, P-384 and P-521 (FIPS 186-4 D.1.2, SEC 2):
// public-point checks, key generation, ECDH (SEC 1 section 3.3.1, the shared
// x-coordinate) and ECDSA (FIPS 186-4 section 6) signing and verification.
//
// Field and scalar arithmetic are Montgomery products over machine-word
// limbs; points are projective with the complete addition and doubling
// formulas of Renes, Costello and Batina (2016), so no input takes a special
// branch; scalar multiplication uses a fixed 4-bit window whose table is read
// by masked selection. Nothing branches on or indexes by a private key or a
// nonce. Points and scalars travel as big-endian bytes: a point as the SEC 1
// uncompressed octet string 0x04 || x || y, a scalar as `tw_ec_bytes` bytes.
// Every function works on caller memory, wipes its own secrets and returns 0
// on success, -1 on failure, with no message.
#pragma once

#include <cstddef>
#include <cstdint>

enum tw_ec_curve : int {
  TW_EC_NONE = 0,
  TW_EC_P256 = 1,
  TW_EC_P384 = 2,
  TW_EC_P521 = 3,
};

inline constexpr size_t TW_EC_BYTES_MAX = 66;                   // P-521 field and scalar bytes
inline constexpr size_t TW_EC_POINT_MAX = 1 + 2 * TW_EC_BYTES_MAX;  // uncompressed point

// Bytes of a field element and of a scalar of curve c (32, 48, 66); 0 for
// an unknown curve.
size_t tw_ec_bytes(tw_ec_curve c);
// Length of the uncompressed point of curve c (1 + 2 * tw_ec_bytes); 0 for
// an unknown curve.
size_t tw_ec_point_len(tw_ec_curve c);

// 0 when pt (len bytes) is an uncompressed point of curve c with both
// coordinates below p and on the curve (so never the identity); -1 otherwise,
// including compressed and hybrid encodings.
int tw_ec_point_check(tw_ec_curve c, const uint8_t *pt, size_t len);

// Draws a private key from tw_random (uniform in [1, n-1]) into priv
// (tw_ec_bytes) and writes its public point into pub (tw_ec_point_len).
int tw_ec_keygen(tw_ec_curve c, uint8_t *priv, uint8_t *pub);

// Writes the public point of private key priv (big-endian, privlen bytes,
// leading zeros allowed, value in [1, n-1]) into pub (tw_ec_point_len).
int tw_ec_public(tw_ec_curve c, const uint8_t *priv, size_t privlen, uint8_t *pub);

// ECDH: checks the peer's point and writes the x-coordinate of priv * peer
// (tw_ec_bytes, big-endian) into outx. -1 on a bad private key or point.
int tw_ecdh(tw_ec_curve c, const uint8_t *priv, size_t privlen, const uint8_t *peer, size_t peerlen,
            uint8_t *outx);

// ECDSA verification of signature (r, s), each big-endian with leading zeros
// allowed, over a message digest (the leftmost bits of the digest as FIPS
// 186-4 section 6.4 takes them). 0 when valid; -1 for a bad point, r or s
// outside [1, n-1], or a signature that does not match.
int tw_ecdsa_verify(tw_ec_curve c, const uint8_t *pub, size_t publen, const uint8_t *digest,
                    size_t dlen, const uint8_t *r, size_t rlen, const uint8_t *s, size_t slen);

// ECDSA signature over a digest with private key priv (as for
// tw_ec_public). The nonce is hedged: hashed from the key, the digest and
// fresh tw_random bytes, so it neither repeats for different messages nor
// rests on the random source alone. Writes r and s (tw_ec_bytes each,
// big-endian). -1 on a bad key or a failed random source.
int tw_ecdsa_sign(tw_ec_curve c, const uint8_t *priv, size_t privlen, const uint8_t *digest,
                  size_t dlen, uint8_t *r, uint8_t *s);
