// A strict reader of DER (ITU-T X.690), the encoding of the key files other
// tools write (PKCS#1, PKCS#8, SEC 1). Like rbuf it is a cursor with a
// sticky error: every read checks its lengths against what remains, and the
// first failure makes every later read fail, so a parser checks `err` once.
//
// Strict means only DER's one encoding is accepted: tags of one byte (tag
// numbers below 31), definite lengths in their shortest form, INTEGERs
// without redundant leading bytes, and nothing after the outer value unless
// the caller allows it.
#pragma once

#include <cstddef>
#include <cstdint>

// Tag bytes (class, constructed bit and number) of the types key files use.
inline constexpr uint8_t DER_INTEGER = 0x02;
inline constexpr uint8_t DER_BIT_STRING = 0x03;
inline constexpr uint8_t DER_OCTET_STRING = 0x04;
inline constexpr uint8_t DER_NULL = 0x05;
inline constexpr uint8_t DER_OID = 0x06;
inline constexpr uint8_t DER_SEQUENCE = 0x30;
// Context-specific tag [n]: constructed (explicit tagging) or primitive.
constexpr uint8_t der_context(unsigned n) { return static_cast<uint8_t>(0xa0 | (n & 0x1f)); }
constexpr uint8_t der_context_prim(unsigned n) { return static_cast<uint8_t>(0x80 | (n & 0x1f)); }

// Largest value length accepted; key files are far smaller.
inline constexpr size_t DER_LEN_MAX = 1u << 20;

struct der_reader {
  const uint8_t *p;  // next unread byte
  size_t n;          // bytes left
  bool err;          // sticky: set by the first failed read
};

// Starts a reader over n bytes at p (n may be 0).
void der_init(der_reader *r, const uint8_t *p, size_t n);

// The tag byte of the next value, or -1 at the end or after an error.
int der_peek(const der_reader *r);

// Reads one value of tag `tag` and returns its contents (valid while the
// input is), with their length in *len; nullptr and the error set when the
// next value has another tag or a bad length.
const uint8_t *der_take(der_reader *r, uint8_t tag, size_t *len);

// Reads a constructed value of tag `tag` (a SEQUENCE, an explicit [n]) and
// starts *inner over its contents. False, with the error set, otherwise.
bool der_enter(der_reader *r, uint8_t tag, der_reader *inner);

// Like der_enter for an optional value: when the next tag is not `tag`
// returns false and leaves r as it was.
bool der_enter_optional(der_reader *r, uint8_t tag, der_reader *inner);

// Reads a non-negative INTEGER in its minimal form and returns its magnitude
// (big-endian, the sign byte left out; zero is one zero byte). Negative or
// padded integers set the error.
const uint8_t *der_uint(der_reader *r, size_t *len);

// Reads a non-negative INTEGER that fits 32 bits into *out.
bool der_uint32(der_reader *r, uint32_t *out);

// Reads an OBJECT IDENTIFIER and says whether its contents equal the
// encoded form `oid` (oidlen bytes, e.g. {0x2b, 0x65, 0x70} for 1.3.101.112).
// A malformed identifier sets the error; another valid one gives false.
bool der_oid_is(der_reader *r, const uint8_t *oid, size_t oidlen, bool *match);

// Reads an OBJECT IDENTIFIER and returns its contents (checked to be a
// well-formed sequence of base-128 numbers).
const uint8_t *der_oid(der_reader *r, size_t *len);

// Reads a NULL (empty contents).
bool der_null(der_reader *r);

// True when every byte has been read and no read failed; otherwise sets the
// error (trailing bytes) and returns false.
bool der_done(der_reader *r);

// Writes the dotted form of an OID's contents ("1.2.840.113549.1.1.1") into
// out (capacity cap), cut to fit; "?" for contents that do not decode. For
// messages naming what a file uses.
void der_oid_text(const uint8_t *oid, size_t len, char *out, size_t cap);
