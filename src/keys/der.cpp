// The strict DER reader (X.690 section 10 on top of the BER rules of
// section 8).
#include "keys/der.h"

#include <cstdio>
#include <cstring>

namespace {

bool fail(der_reader *r) {
  r->err = true;
  r->n = 0;
  return false;
}

// Reads the tag and length of the next value; on success leaves r at its
// contents.
bool read_header(der_reader *r, uint8_t *tag, size_t *len) {
  if (r->err || r->n < 2) return fail(r);
  const uint8_t t = r->p[0];
  // High tag numbers (0x1f) never occur in key files.
  if ((t & 0x1f) == 0x1f) return fail(r);
  const uint8_t l0 = r->p[1];
  size_t used = 2, l = 0;
  if (l0 < 0x80) {
    l = l0;
  } else {
    // 0x80 is BER's indefinite length; DER allows only the definite forms,
    // and a long form only for lengths of 128 and up, without leading zeros.
    const size_t nb = l0 & 0x7f;
    if (nb == 0 || nb > 3 || r->n < 2 + nb) return fail(r);
    if (r->p[2] == 0) return fail(r);
    for (size_t i = 0; i < nb; i++) l = (l << 8) | r->p[2 + i];
    if (l < 0x80) return fail(r);
    used += nb;
  }
  if (l > DER_LEN_MAX || l > r->n - used) return fail(r);
  r->p += used;
  r->n -= used;
  *tag = t;
  *len = l;
  return true;
}

bool oid_well_formed(const uint8_t *p, size_t n) {
  if (n == 0) return false;
  // Each arc is base 128, high bit set on all but its last byte, and
  // minimal (no leading 0x80); the last byte ends an arc.
  bool start = true;
  for (size_t i = 0; i < n; i++) {
    if (start && p[i] == 0x80) return false;
    start = (p[i] & 0x80) == 0;
  }
  return start;
}

}  // namespace

void der_init(der_reader *r, const uint8_t *p, size_t n) {
  r->p = p;
  r->n = p ? n : 0;
  r->err = false;
}

int der_peek(const der_reader *r) {
  if (r->err || r->n == 0) return -1;
  return r->p[0];
}

const uint8_t *der_take(der_reader *r, uint8_t tag, size_t *len) {
  if (len) *len = 0;
  uint8_t t = 0;
  size_t l = 0;
  if (!read_header(r, &t, &l)) return nullptr;
  if (t != tag) {
    fail(r);
    return nullptr;
  }
  const uint8_t *c = r->p;
  r->p += l;
  r->n -= l;
  if (len) *len = l;
  return c;
}

bool der_enter(der_reader *r, uint8_t tag, der_reader *inner) {
  der_init(inner, nullptr, 0);
  // Only constructed tags hold values.
  if ((tag & 0x20) == 0) return fail(r);
  size_t l = 0;
  const uint8_t *c = der_take(r, tag, &l);
  if (!c) {
    inner->err = true;
    return false;
  }
  der_init(inner, c, l);
  return true;
}

bool der_enter_optional(der_reader *r, uint8_t tag, der_reader *inner) {
  if (der_peek(r) != tag) {
    der_init(inner, nullptr, 0);
    return false;
  }
  return der_enter(r, tag, inner);
}

const uint8_t *der_uint(der_reader *r, size_t *len) {
  if (len) *len = 0;
  size_t l = 0;
  const uint8_t *c = der_take(r, DER_INTEGER, &l);
  if (!c) return nullptr;
  if (l == 0 || (c[0] & 0x80)) {  // empty or negative
    fail(r);
    return nullptr;
  }
  if (l > 1 && c[0] == 0) {
    // A leading zero is only the sign byte of a value whose top bit is set.
    if ((c[1] & 0x80) == 0) {
      fail(r);
      return nullptr;
    }
    c++;
    l--;
  }
  if (len) *len = l;
  return c;
}

bool der_uint32(der_reader *r, uint32_t *out) {
  *out = 0;
  size_t l = 0;
  const uint8_t *c = der_uint(r, &l);
  if (!c) return false;
  if (l > 4) return fail(r);
  uint32_t v = 0;
  for (size_t i = 0; i < l; i++) v = (v << 8) | c[i];
  *out = v;
  return true;
}

const uint8_t *der_oid(der_reader *r, size_t *len) {
  if (len) *len = 0;
  size_t l = 0;
  const uint8_t *c = der_take(r, DER_OID, &l);
  if (!c) return nullptr;
  if (!oid_well_formed(c, l)) {
    fail(r);
    return nullptr;
  }
  if (len) *len = l;
  return c;
}

bool der_oid_is(der_reader *r, const uint8_t *oid, size_t oidlen, bool *match) {
  *match = false;
  size_t l = 0;
  const uint8_t *c = der_oid(r, &l);
  if (!c) return false;
  *match = l == oidlen && std::memcmp(c, oid, l) == 0;
  return true;
}

bool der_null(der_reader *r) {
  size_t l = 0;
  if (!der_take(r, DER_NULL, &l)) return false;
  if (l != 0) return fail(r);
  return true;
}

bool der_done(der_reader *r) {
  if (r->err || r->n != 0) return fail(r);
  return true;
}

void der_oid_text(const uint8_t *oid, size_t len, char *out, size_t cap) {
  if (!out || cap == 0) return;
  out[0] = 0;
  if (!oid || !oid_well_formed(oid, len)) {
    std::snprintf(out, cap, "?");
    return;
  }
  size_t at = 0;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < len && at + 1 < cap; i++) {
    if (v > (UINT64_MAX >> 7)) {
      std::snprintf(out, cap, "?");
      return;
    }
    v = (v << 7) | (oid[i] & 0x7f);
    if (oid[i] & 0x80) continue;
    int w;
    if (first) {
      // The first number packs the first two arcs (X.690 section 8.19.4).
      const uint64_t a = v < 80 ? v / 40 : 2;
      w = std::snprintf(out + at, cap - at, "%llu.%llu", (unsigned long long)a,
                        (unsigned long long)(v - 40 * a));
      first = false;
    } else {
      w = std::snprintf(out + at, cap - at, ".%llu", (unsigned long long)v);
    }
    if (w < 0) return;
    at += (size_t)w;
    if (at >= cap) return;
    v = 0;
  }
}
