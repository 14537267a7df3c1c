// The SFTP packet buffer with SFTP's big-endian encodings, and the path
// helpers shared by the client and the fake server.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sftp/proto/sftp_proto.h"

namespace {

constexpr size_t k_buf_first = 256;
// The last capacity that is doubled: 2 GiB, so buffers end at 4 GiB; where
// size_t has 32 bits the doubling must stop below 2^31 or it wraps to 0.
constexpr size_t k_buf_last_doubled = SIZE_MAX / 2 < 0x80000000u ? SIZE_MAX / 2 : 0x80000000u;

}  // namespace

// ---- sf_buf -----------------------------------------------------------------

int sf_buf_reserve(sf_buf *b, size_t extra) {
  // The oom flag is sticky: after one failure each later reserve is refused, so a caller can chain
  // writes and look at the flag once at the end.
  if (!b || b->oom) return -1;
  // need = n + extra + 1, guarded against wrap-around
  if (extra > SIZE_MAX - b->n - 1) {
    b->oom = 1;
    return -1;
  }
  // The extra byte holds the NUL that writers keep behind the contents. An empty buffer asked for
  // 300 bytes needs 301, so the candidate goes from 256 to 512.
  size_t need = b->n + extra + 1;
  if (b->cap >= need) return 0;
  size_t cand = b->cap ? b->cap : k_buf_first;
  while (cand < need) {
    if (cand > k_buf_last_doubled) {
      b->oom = 1;
      return -1;
    }
    cand *= 2;
  }
  void *np = realloc(b->p, cand);
  // On failure realloc leaves the old block alone, and b->p still owns it until sf_buf_free.
  if (!np) {
    b->oom = 1;
    return -1;
  }
  b->p = static_cast<unsigned char *>(np);
  b->cap = cand;
  return 0;
}

// Appends len bytes and a NUL that n does not count. The source must not lie inside this buffer,
// because reserving may move the storage before the copy.
void sf_buf_put(sf_buf *b, const void *s, size_t len) {
  if (!b || b->oom) return;
  if (sf_buf_reserve(b, len) != 0) return;
  if (len) memcpy(b->p + b->n, s, len);
  b->n += len;
  b->p[b->n] = 0;
}

void sf_buf_u8(sf_buf *b, unsigned v) {
  unsigned char c = static_cast<unsigned char>(v & 0xff);
  sf_buf_put(b, &c, 1);
}

void sf_buf_u32(sf_buf *b, unsigned v) {
  unsigned char t[4];
  wb_store_u32(t, v);
  sf_buf_put(b, t, 4);
}

void sf_buf_u64(sf_buf *b, unsigned long long v) {
  sf_buf_u32(b, static_cast<unsigned>(v >> 32));
  sf_buf_u32(b, static_cast<unsigned>(v & 0xffffffffu));
}

// Writes the length as four bytes, then the data without a terminator: "abc" becomes 00 00 00 03
// 61 62 63.
void sf_buf_str(sf_buf *b, const void *d, size_t len) {
  sf_buf_u32(b, static_cast<unsigned>(len & 0xffffffffu));
  sf_buf_put(b, d, len);
}

void sf_buf_cstr(sf_buf *b, const char *s) {
  if (!s) s = "";
  sf_buf_str(b, s, strlen(s));
}

// Also clears oom, so the buffer can be used again and a second free does nothing.
void sf_buf_free(sf_buf *b) {
  if (!b) return;
  free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
  b->oom = 0;
}

void sf_buf_patch_u32(sf_buf *b, size_t at, unsigned v) {
  // Testing at > n first keeps the subtraction n - at from wrapping.
  if (!b || b->oom || !b->p || at > b->n || b->n - at < 4) return;
  wb_store_u32(b->p + at, v);
}

void sf_buf_cut(sf_buf *b, size_t n) {
  if (!b || n >= b->n) return;
  b->n = n;
  b->p[n] = 0;
}

// The returned pointer holds only until the buffer next grows, and n stays put until
// sf_buf_commit.
unsigned char *sf_buf_room(sf_buf *b, size_t len) {
  if (sf_buf_reserve(b, len) != 0) return nullptr;
  return b->p + b->n;
}

void sf_buf_commit(sf_buf *b, size_t len) {
  // One byte of the capacity is held back for the NUL written below.
  if (!b || b->oom || !b->p || len > b->cap - b->n - 1) return;
  b->n += len;
  b->p[b->n] = 0;
}

// ---- sf_reader --------------------------------------------------------------

const unsigned char *sf_reader::bytes(size_t len) {
  const unsigned char *at = rb_raw(&r_, len);
  // A reader over no bytes still hands out a valid pointer for length 0.
  static const unsigned char k_none = 0;
  return at || r_.err ? at : &k_none;
}

unsigned sf_reader::u8() { return rb_u8(&r_); }
unsigned sf_reader::u32() { return rb_u32(&r_); }
unsigned long long sf_reader::u64() { return rb_u64(&r_); }

const unsigned char *sf_reader::str(size_t *len, size_t max) {
  // The length field is read on its own, so it stays consumed when the string
  // is refused (rb_str would step back over it).
  size_t l = rb_u32(&r_);
  *len = 0;
  if (r_.err) return nullptr;
  if (l > max) {
    r_.err = 1;
    return nullptr;
  }
  const unsigned char *d = bytes(l);
  if (d) *len = l;
  return d;
}

void sf_reader::str_copy(char *out, size_t cap) {
  size_t l = 0;
  // Passing cap - 1 as the maximum leaves room for the NUL: a cap of 4 accepts at most 3 bytes.
  const unsigned char *d = str(&l, cap ? cap - 1 : 0);
  if (!d || cap == 0) {
    r_.err = 1;
    return;
  }
  if (l) memcpy(out, d, l);
  out[l] = '\0';
}

// ---- paths ------------------------------------------------------------------

int sf_is_hidden_name(const char *name) {
  if (!name || !name[0]) return 0;
  return (name[0] == '$' || name[0] == '.' || name[0] == '@') ? 1 : 0;
}

// Makes the path absolute, collapses runs of slashes and drops trailing ones: "a//b/" becomes
// "/a/b", and NULL or "" becomes "/". Segments "." and ".." are kept as they are. After -1, out
// may hold an unterminated part of the path.
int sf_norm_path(const char *in, char *out, int cap) {
  if (!in || !in[0]) in = "/";
  if (!out || cap < 2) return -1;
  size_t w = 0;
  const size_t ucap = static_cast<size_t>(cap);
  if (in[0] != '/') {
    if (w + 1 >= ucap) return -1;
    out[w++] = '/';
  }
  for (const char *s = in; *s; ++s) {
    if (*s == '/' && w > 0 && out[w - 1] == '/') continue;
    if (w + 1 >= ucap) return -1;
    out[w++] = *s;
  }
  while (w > 1 && out[w - 1] == '/') --w;
  out[w] = '\0';
  return 0;
}

// Returns a pointer into path, not a copy. "/a/b" gives "b", while a path ending in a slash, such
// as "/a/", comes back whole.
const char *sf_basename(const char *path) {
  if (!path) return nullptr;
  const char *slash = strrchr(path, '/');
  if (slash && slash[1]) return slash + 1;
  return path;
}
