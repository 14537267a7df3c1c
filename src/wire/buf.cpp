// Wire buffers and name-lists: the SSH data types of RFC 4251 section 5.
#include "wire/buf.h"

#include <cstdlib>
#include <cstring>

#include "base/wipe.h"

namespace {

// First allocation of a buffer; growth doubles it up to the buffer's limit.
constexpr size_t WB_FIRST_CAP = 256;
// The widest length an SSH string's uint32 length field can carry.
constexpr size_t WIRE_STR_MAX = 0xffffffffu;
// Longest name-list element nl_pick compares (its scratch copy holds one
// more byte for the terminator).
constexpr size_t NL_NAME_MAX = 127;

// Release of a buffer's storage: wiped first, since the buffers carry secrets.
void wb_release(wbuf *b) {
  tw_wipe(b->p, b->cap);
  std::free(b->p);
}

// Grows storage so that `n` more bytes fit; sets oom and returns false when
// the limit would be passed or the allocation fails (old storage stays valid).
bool wb_room(wbuf *b, size_t n) {
  if (b->oom) return false;
  if (n > b->max || b->len > b->max - n) {
    b->oom = 1;
    return false;
  }
  size_t need = b->len + n;
  if (need <= b->cap) return true;
  size_t nc = b->cap ? b->cap : WB_FIRST_CAP;
  while (nc < need) {
    if (nc > b->max / 2) {
      nc = b->max;
      break;
    }
    nc *= 2;
  }
  if (nc > b->max) nc = b->max;
  // realloc would leave the old block unwiped; the buffers carry secrets, so
  // move to a fresh block and wipe the old one.
  auto *np = static_cast<uint8_t *>(std::malloc(nc));
  if (!np) {
    b->oom = 1;
    return false;
  }
  if (b->p) {
    if (b->len) std::memcpy(np, b->p, b->len);
    wb_release(b);
  }
  b->p = np;
  b->cap = nc;
  return true;
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Claims `n` bytes of the input or sets err.
const uint8_t *rb_take(rbuf *r, size_t n) {
  if (r->err || n > r->len - r->off) {
    r->err = 1;
    return nullptr;
  }
  const uint8_t *q = r->p + r->off;
  r->off += n;
  return q;
}

}  // namespace

void wb_init(wbuf *b, size_t max) {
  b->p = nullptr;
  b->len = 0;
  b->cap = 0;
  b->oom = 0;
  b->max = max ? max : WB_DEFAULT_MAX;
}

void wb_free(wbuf *b) {
  if (b->p) wb_release(b);
  b->p = nullptr;
  b->len = 0;
  b->cap = 0;
}

void wb_reset(wbuf *b) {
  b->len = 0;
  b->oom = 0;
}

int wb_reserve(wbuf *b, size_t n) { return wb_room(b, n) ? 0 : -1; }

void wb_put(wbuf *b, const void *d, size_t n) {
  if (n == 0 || !wb_room(b, n)) return;
  std::memcpy(b->p + b->len, d, n);
  b->len += n;
}

void wb_u8(wbuf *b, uint8_t v) {
  if (!wb_room(b, 1)) return;
  b->p[b->len++] = v;
}

void wb_bool(wbuf *b, int v) { wb_u8(b, v ? 1 : 0); }

void wb_u32(wbuf *b, uint32_t v) {
  if (!wb_room(b, 4)) return;
  put_be32(b->p + b->len, v);
  b->len += 4;
}

void wb_store_u32(uint8_t *p, uint32_t v) { put_be32(p, v); }

void wb_u64(wbuf *b, uint64_t v) {
  wb_u32(b, static_cast<uint32_t>(v >> 32));
  wb_u32(b, static_cast<uint32_t>(v));
}

void wb_str(wbuf *b, const void *d, size_t n) {
  // A length that does not fit the uint32 field can never be sent.
  if (n > WIRE_STR_MAX) {
    b->oom = 1;
    return;
  }
  wb_u32(b, static_cast<uint32_t>(n));
  wb_put(b, d, n);
}

void wb_cstr(wbuf *b, const char *s) { wb_str(b, s, s ? std::strlen(s) : 0); }

void wb_mpint(wbuf *b, const uint8_t *be, size_t n) {
  size_t i = 0;
  while (i < n && be[i] == 0) ++i;
  const uint8_t *q = be + i;
  size_t m = n - i;
  if (m == 0) {
    wb_u32(b, 0);
    return;
  }
  // RFC 4251 section 5: a set top bit would read as negative, so prefix 0x00.
  if (q[0] & 0x80) {
    if (m + 1 > WIRE_STR_MAX) {
      b->oom = 1;
      return;
    }
    wb_u32(b, static_cast<uint32_t>(m + 1));
    wb_u8(b, 0);
    wb_put(b, q, m);
  } else {
    wb_str(b, q, m);
  }
}

void wb_consume(wbuf *b, size_t n) {
  if (n >= b->len) {
    b->len = 0;
    return;
  }
  std::memmove(b->p, b->p + n, b->len - n);
  b->len -= n;
}

void rb_init(rbuf *r, const void *p, size_t n) {
  r->p = static_cast<const uint8_t *>(p);
  r->len = p ? n : 0;
  r->off = 0;
  r->err = 0;
}

size_t rb_left(const rbuf *r) { return r->err ? 0 : r->len - r->off; }

const uint8_t *rb_raw(rbuf *r, size_t n) { return rb_take(r, n); }

uint8_t rb_u8(rbuf *r) {
  const uint8_t *q = rb_take(r, 1);
  return q ? q[0] : 0;
}

int rb_bool(rbuf *r) { return rb_u8(r) ? 1 : 0; }

uint32_t rb_u32(rbuf *r) {
  const uint8_t *q = rb_take(r, 4);
  if (!q) return 0;
  return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
}

uint64_t rb_u64(rbuf *r) {
  if (r->err || r->len - r->off < 8) {
    r->err = 1;
    return 0;
  }
  uint64_t hi = rb_u32(r);
  return (hi << 32) | rb_u32(r);
}

const uint8_t *rb_str(rbuf *r, size_t *n) {
  *n = 0;
  if (r->err || r->len - r->off < 4) {
    r->err = 1;
    return nullptr;
  }
  size_t save = r->off;
  uint32_t l = rb_u32(r);
  const uint8_t *q = rb_take(r, l);
  if (!q) {
    r->off = save;
    return nullptr;
  }
  *n = l;
  return q;
}

int rb_cstr(rbuf *r, char *out, size_t cap) {
  size_t n = 0;
  const uint8_t *q = rb_str(r, &n);
  if (!q || n >= cap || std::memchr(q, 0, n)) {
    r->err = 1;
    if (cap > 0) out[0] = 0;
    return -1;
  }
  if (n) std::memcpy(out, q, n);
  out[n] = 0;
  return 0;
}

const uint8_t *rb_mpint(rbuf *r, size_t *n) {
  size_t l = 0;
  const uint8_t *q = rb_str(r, &l);
  *n = 0;
  if (!q) return nullptr;
  if (l > 0 && (q[0] & 0x80)) {
    r->err = 1;
    return nullptr;
  }
  while (l > 0 && q[0] == 0) {
    ++q;
    --l;
  }
  *n = l;
  return q;
}

int nl_contains(const char *list, size_t listlen, const char *name) {
  if (!name) return 0;
  size_t nlen = std::strlen(name);
  if (!list) listlen = 0;
  size_t start = 0;
  for (size_t i = 0; i <= listlen; ++i) {
    if (i == listlen || list[i] == ',') {
      size_t plen = i - start;
      if (plen == nlen && (nlen == 0 || std::memcmp(list + start, name, nlen) == 0)) return 1;
      start = i + 1;
    }
  }
  return 0;
}

int nl_pick(const char *client, size_t clen, const char *server, char *out, size_t cap) {
  if (clen == 0 || !client || !server) return -1;
  size_t slen = std::strlen(server);
  char scratch[NL_NAME_MAX + 1];
  size_t start = 0;
  for (size_t i = 0; i <= clen; ++i) {
    if (i != clen && client[i] != ',') continue;
    size_t plen = i - start;
    const char *piece = client + start;
    start = i + 1;
    if (plen == 0 || plen >= cap || plen > NL_NAME_MAX) continue;
    std::memcpy(scratch, piece, plen);
    scratch[plen] = 0;
    // A zero byte inside the client's element would make the scratch text
    // shorter than the element; such an element is not a name.
    if (std::memchr(piece, 0, plen)) continue;
    if (nl_contains(server, slen, scratch)) {
      std::memcpy(out, scratch, plen + 1);
      return 0;
    }
  }
  return -1;
}
