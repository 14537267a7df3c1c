// Text helpers shared by every layer: the copy into a fixed field, hex and
// base64 (RFC 4648), and the UTF-8 check (RFC 3629).
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the C string `src` (NULL: empty) into the fixed field `dst` of `cap`
// bytes, cut to cap - 1 bytes and terminated; the rest of the field is zeroed,
// so no earlier secret survives behind a shorter text. Reads no more than
// cap - 1 bytes of `src`. Nothing happens when cap is 0.
void tw_copy_text(char *dst, size_t cap, const char *src);

// Lower-case hex of `n` bytes into `out` with a terminating zero. Returns 0,
// or -1 (nothing promised in `out`) when a pointer is null or `cap` has no
// room for 2n + 1 characters.
int tw_hex_encode(const uint8_t *in, size_t n, char *out, int cap);

// Value of one hex digit (either case), or -1.
int tw_hex_digit(char c);

// Bytes of the hex text `hex` (two digits a byte; stops at the first pair
// that is not hex or at the end of the text), at most `cap`. Returns the
// number of bytes written.
size_t tw_hex_decode(const char *hex, uint8_t *out, size_t cap);

// Decodes base64 text (A-Z a-z 0-9 + /; line feed, carriage return, space and
// '=' are skipped; anything else fails). Returns the number of bytes written,
// or -1 on a bad character or when the output would pass `cap`.
int b64_decode(const char *in, size_t n, uint8_t *out, size_t cap);

// Standard base64 (RFC 4648) of `n` bytes into `out` with a terminating zero;
// `pad` nonzero adds '=' padding. Returns the text length, or -1 when `cap` is
// too small (then `out` may hold a partial, unterminated text).
int b64_encode(const uint8_t *in, size_t n, char *out, size_t cap, int pad);

// Length (1 to 4) of the valid UTF-8 sequence at the start of the `n` bytes
// at `s` (RFC 3629: no overlong forms, surrogates or values above
// U+10FFFF), or 0 when they do not start one.
size_t utf8_seq_len(const unsigned char *s, size_t n);

// True when the `n` bytes at `s` are valid UTF-8 throughout.
bool utf8_valid(const char *s, size_t n);
