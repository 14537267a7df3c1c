// Wire buffers of the SSH transport client: a growable write buffer with a
// hard size limit and a sticky failure flag (wbuf), a bounds-checked read
// cursor with a sticky error flag (rbuf), the SSH data types of RFC 4251
// section 5 on top of them, and the name-list helpers of RFC 4253 section 7.1.
//
// Writers never report per call: a failed write sets `oom` and every later
// write is ignored, so a caller builds a whole message and checks once.
// Readers work the same way with `err`: after a failure every read yields 0
// or null, and the caller checks the flag once after a whole message.
#pragma once

#include <cstddef>
#include <cstdint>

// Default upper limit of a wbuf (64 MiB).
inline constexpr size_t WB_DEFAULT_MAX = size_t{64} << 20;

// Growable write buffer. Owns `p`; invariants: len <= cap <= max; while `oom`
// is set no write changes the buffer.
struct wbuf {
  uint8_t *p;   // heap storage, null while nothing is allocated
  size_t len;   // bytes written
  size_t cap;   // bytes allocated
  int oom;      // sticky failure flag
  size_t max;   // upper limit for len
};

// Bounds-checked read cursor over bytes owned by someone else.
struct rbuf {
  const uint8_t *p;  // bytes being read (not owned)
  size_t len;        // bytes available
  size_t off;        // read position, 0..len
  int err;           // sticky error flag
};

// --- write side -----------------------------------------------------------

// Prepares `b`: no storage, len/cap/oom 0, max as given (0: WB_DEFAULT_MAX).
void wb_init(wbuf *b, size_t max);
// Overwrites all `cap` bytes with zeros, releases the storage, sets p null and
// len/cap 0. `max` and `oom` are kept.
void wb_free(wbuf *b);
// Sets len and oom to 0; the storage is kept and not wiped.
void wb_reset(wbuf *b);
// Returns 0 when `n` more bytes fit (growing storage if needed), else -1 and
// sets oom; -1 at once when oom is already set.
int wb_reserve(wbuf *b, size_t n);
// Appends `n` raw bytes; n == 0 does nothing at all.
void wb_put(wbuf *b, const void *d, size_t n);
// Appends one byte.
void wb_u8(wbuf *b, uint8_t v);
// Appends a boolean as the byte 0 or 1.
void wb_bool(wbuf *b, int v);
// Appends a big-endian uint32.
void wb_u32(wbuf *b, uint32_t v);
// Appends a big-endian uint64 (high 32 bits, then low 32 bits).
void wb_u64(wbuf *b, uint64_t v);
// Appends a string: uint32 n, then the bytes.
void wb_str(wbuf *b, const void *d, size_t n);
// wb_str of a zero-terminated text without its terminator.
void wb_cstr(wbuf *b, const char *s);
// Appends the mpint of the unsigned big-endian number `be` of `n` bytes.
void wb_mpint(wbuf *b, const uint8_t *be, size_t n);
// Writes v big-endian into the 4 bytes at p: for fixed layouts that are not
// built in a wbuf (a cipher's sequence-number nonce, a MAC's sequence prefix).
void wb_store_u32(uint8_t *p, uint32_t v);
// Removes the first `n` bytes, moving the rest to the front (not wiped);
// n >= len empties the buffer.
void wb_consume(wbuf *b, size_t n);

// A wbuf owned by a scope: prepared with the default limit, wiped and
// released on every way out (login messages carry passwords and answers).
struct wbuf_scope {
  wbuf b;
  wbuf_scope() { wb_init(&b, 0); }
  ~wbuf_scope() { wb_free(&b); }
  wbuf_scope(const wbuf_scope &) = delete;
  wbuf_scope &operator=(const wbuf_scope &) = delete;
};

// --- read side ------------------------------------------------------------

// Cursor at 0 over `n` bytes at `p`, err 0.
void rb_init(rbuf *r, const void *p, size_t n);
// Bytes left to read; 0 when err is set.
size_t rb_left(const rbuf *r);
// Pointer to the next `n` bytes inside the buffer, cursor advanced; null on
// failure (err set).
const uint8_t *rb_raw(rbuf *r, size_t n);
// The next byte; 0 on failure.
uint8_t rb_u8(rbuf *r);
// 1 when the next byte is nonzero, else 0; 0 on failure.
int rb_bool(rbuf *r);
// The next big-endian uint32; 0 on failure.
uint32_t rb_u32(rbuf *r);
// The next big-endian uint64; 0 on failure.
uint64_t rb_u64(rbuf *r);
// Pointer to a string's bytes inside the buffer (not copied, not terminated)
// with its length in *n; null on failure (then *n is 0).
const uint8_t *rb_str(rbuf *r, size_t *n);
// Copies a string into `out` and terminates it: 0 on success; -1 (err set,
// `out` emptied when cap > 0) when it cannot be read, is cap bytes or longer,
// or contains a zero byte.
int rb_cstr(rbuf *r, char *out, size_t cap);
// Pointer to the first significant byte of a non-negative mpint, with the
// count of significant bytes in *n (0 for zero); null on failure, including a
// negative mpint (then *n is 0).
const uint8_t *rb_mpint(rbuf *r, size_t *n);

// --- name-lists (RFC 4251 section 5, RFC 4253 section 7.1) ------------------

// 1 when one comma-separated element of the first `listlen` bytes of `list`
// equals `name`, else 0. A trailing comma yields an empty last element.
int nl_contains(const char *list, size_t listlen, const char *name);
// The first name of the client's list that the zero-terminated server list
// also holds, copied with its terminator into `out`: 0, or -1 when there is
// none (then `out` is untouched). Elements that are empty, cap bytes or
// longer, or longer than 127 bytes are skipped.
int nl_pick(const char *client, size_t clen, const char *server, char *out, size_t cap);
