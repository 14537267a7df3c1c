// The fixed-field copy, hex, base64 and the UTF-8 check.
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the B64 table. '=' also gives -1, so b64_decode has to skip padding before it calls
// this.
int b64_val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void tw_copy_text(char *dst, size_t cap, const char *src) {
  if (cap == 0) return;
  // The scan stops at cap - 1, so n leaves at least one byte of the field for the memset below,
  // which writes the terminator.
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  memset(dst + n, 0, cap - n);
}

int tw_hex_encode(const uint8_t *in, size_t n, char *out, int cap) {
  static constexpr char digits[] = "0123456789abcdef";
  if (!out || cap < 1 || (n > 0 && !in)) return -1;
  // Dividing the room avoids computing 2n + 1, which could wrap for a huge n. With cap 5, n may be
  // at most 2: four digits and the zero.
  if (n > (static_cast<size_t>(cap) - 1) / 2) return -1;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0f];
  }
  out[2 * n] = '\0';
  return 0;
}

int tw_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

size_t tw_hex_decode(const char *hex, uint8_t *out, size_t cap) {
  size_t n = 0;
  if (!hex || !out) return 0;
  // hex[1] is read only after hex[0] proved non-zero. A lone last digit is dropped: "abc" gives
  // the one byte 0xab.
  for (; hex[0] && hex[1] && n < cap; hex += 2) {
    int hi = tw_hex_digit(hex[0]), lo = tw_hex_digit(hex[1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

int b64_decode(const char *in, size_t n, uint8_t *out, size_t cap) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = in[i];
    if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    int v = b64_val(c);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds six bits, and a byte leaves from the top once eight are there. For
    // "TWE=", T and W (19, 22) make 12 bits: 0x4d goes out and four bits stay, which E completes
    // to 0x61. Bits left at the end of the input are dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      if (o >= cap) return -1;
      out[o++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (o > static_cast<size_t>(INT32_MAX)) return -1;
  return static_cast<int>(o);
}

int b64_encode(const uint8_t *in, size_t n, char *out, size_t cap, int pad) {
  if (cap == 0 || !out || (!in && n)) return -1;
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    // The >= keeps one byte back for the terminator: three input bytes need a cap of 5.
    if (o + 4 >= cap) return -1;
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = B64[(v >> 18) & 63];
    out[o++] = B64[(v >> 12) & 63];
    out[o++] = B64[(v >> 6) & 63];
    out[o++] = B64[v & 63];
  }
  size_t rest = n - i;
  if (rest) {
    // A full group of four is asked for here even when pad is 0.
    if (o + 4 >= cap) return -1;
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = B64[(v >> 18) & 63];
    out[o++] = B64[(v >> 12) & 63];
    if (rest == 2) out[o++] = B64[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) out[o++] = '=';
      out[o++] = '=';
    }
  }
  out[o] = 0;
  return static_cast<int>(o);
}

size_t utf8_seq_len(const unsigned char *s, size_t n) {
  if (n == 0) return 0;
  unsigned c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xbf;  // bounds of the second byte (RFC 3629 section 4)
  // 0xc0 and 0xc1 could only begin overlong forms, so they fall through to the 0 return, as stray
  // continuation bytes do.
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;       // no overlong forms
    else if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    else if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that s[1] is never read beyond n.
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  return len;
}

bool utf8_valid(const char *s, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n;) {
    // k never exceeds n - i, so i lands exactly on n; empty input is valid.
    size_t k = utf8_seq_len(p + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}
