// Request plumbing of the SFTP client: SFTP v3 packet framing, reply reading,
// the request/answer exchange and attribute decoding
// (draft-ietf-secsh-filexfer-02), over the session's transport switch.
#include <cstdio>
#include <cstring>

#include "sftp/client/sftpc_internal.h"

namespace {

// Only these types, with the id waited for, end the wait in answer_read. STATUS is left out
// because answer_read handles it first, where its code must be checked.
bool is_answer_type(unsigned char t) {
  return t == SSH_FXP_VERSION || t == SSH_FXP_HANDLE || t == SSH_FXP_DATA || t == SSH_FXP_NAME ||
         t == SSH_FXP_ATTRS;
}

}  // namespace

// ---- packets ------------------------------------------------------------------

void pkt_begin(sf_buf *b, unsigned char type, unsigned id) {
  sf_buf_u32(b, 0);  // the length, patched when the packet is complete
  sf_buf_u8(b, type);
  sf_buf_u32(b, id);
}

// Takes over the buffer's contents: they are freed on every path, sent or not. The length is
// patched at offset 0, so the buffer must hold exactly one packet.
int pkt_end_send(sf_session &s, sf_buf *b) {
  if (b->oom) {
    sf_buf_free(b);
    return sf_fail(s, TWSFTPC_E_OOM, "out of memory building a packet");
  }
  if (b->n <= 4) {
    sf_buf_free(b);
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "internal: short packet");
  }
  // The length doesn't count its own four bytes: a packet with an empty body has 4 + 1 + 4 = 9
  // bytes and says 5.
  sf_buf_patch_u32(b, 0, static_cast<unsigned>(b->n - 4));
  int r = sftpc_io_send(s, b);
  sf_buf_free(b);
  return r;
}

void rep_free(sf_rep *r) {
  if (!r) return;
  sf_buf_free(&r->body);
  // The reader points into the body just freed, so it is reset too; type and id keep their values.
  r->rd = sf_reader{};
}

int rep_head(sf_session &s, unsigned char head[5], unsigned *len, int timeout_ms) {
  int rc = sftpc_io_read(s, head, 5, timeout_ms);
  if (rc != 0) return rc;
  *len = sf_reader(head, 5).u32();
  // At least 1, so that the fifth byte read, the type, belongs to this packet; the upper bound
  // limits what rep_finish allocates.
  if (*len < 1 || *len > SF_MAX_PACKET) return sf_fail(s, TWSFTPC_E_PROTOCOL, "reply length %u out of range", *len);
  return 0;
}

// Builds the whole reply from the bytes already read and the rest from the transport. It trusts
// the length in head, so rep_head must have checked it, and have may not exceed length + 4.
int rep_finish(sf_session &s, sf_rep *r, const unsigned char *head, size_t have, int timeout_ms) {
  sf_reader hr(head, have);
  unsigned len = hr.u32();
  r->type = static_cast<unsigned char>(hr.u8());
  rep_free(r);
  sf_buf_put(&r->body, head, have);
  // With length 13 and 5 bytes read, 13 + 4 - 5 = 12 are still to come; with length 1 nothing is.
  size_t rest = static_cast<size_t>(len) + 4 - have;
  unsigned char *tail = r->body.oom ? nullptr : sf_buf_room(&r->body, rest);
  if (!tail) {
    rep_free(r);
    return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  }
  if (rest > 0) {
    int rc = sftpc_io_read(s, tail, rest, timeout_ms);
    if (rc != 0) {
      rep_free(r);
      return rc;
    }
  }
  sf_buf_commit(&r->body, rest);
  // A packet too short to carry an id gets id 0.
  r->id = sf_reader(r->body.p, r->body.n, 5).u32();
  r->rd = sf_reader(r->body.p, r->body.n, SF_HEAD_LEN);
  return 0;
}

int rep_read(sf_session &s, sf_rep *r, int timeout_ms) {
  for (;;) {
    unsigned char hdr[5];
    unsigned len = 0;
    int rc = rep_head(s, hdr, &len, timeout_ms);
    if (rc == 0) rc = rep_finish(s, r, hdr, sizeof hdr, timeout_ms);
    // Answers of READs still in flight from the read stream are taken there.
    if (rc != 0 || !sftpc_reply_consumed(s, r)) return rc;
    rep_free(r);
  }
}

// Reads through a copy of the reader, so the code can be read again and rep_fail_status still
// finds it in front of the message.
unsigned rep_status(const sf_rep *r) {
  sf_reader peek = r->rd;
  return peek.u32();
}

// A missing code would read as 0, which is SSH_FX_OK, so answer_read asks this before it trusts
// rep_status.
bool rep_status_ok(const sf_rep *r) {
  sf_reader peek = r->rd;
  peek.u32();
  return peek.ok();
}

// hv needs room for SF_MAX_HANDLE bytes; hv and *hvn are written only on success.
int rep_handle(sf_session &s, sf_rep *r, const char *op, unsigned char *hv, unsigned *hvn) {
  if (r->type != SSH_FXP_HANDLE) {
    unsigned t = r->type;
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "%s answered %u", op, t);
  }
  sf_reader &rd = r->rd;
  unsigned len = rd.u32();  // 0 when missing
  if (!rd.ok() || len < 1 || len > SF_MAX_HANDLE || rd.left() < len)
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "HANDLE: bad length %u", len);
  memcpy(hv, rd.bytes(len), len);
  *hvn = len;
  return 0;
}

int rep_fail_status(sf_session &s, sf_rep *r, unsigned st) {
  sf_reader rd = r->rd;
  rd.skip(4);
  unsigned mlen = rd.u32();
  // At most 255 bytes, which leaves room for the terminator in msg; a message that can't be read
  // becomes an empty one.
  size_t take = mlen < 255 ? mlen : 255;
  const unsigned char *m = rd.bytes(take);
  char msg[256];
  if (m && take) memcpy(msg, m, take);
  msg[m ? take : 0] = '\0';
  // Freed only now, since m points into the reply's body.
  rep_free(r);
  return sf_fail(s, err_of_status(st), "status %s: %.200s", twsftpc_status_name(st), msg);
}

int request_send(sf_session &s, unsigned char type, const sf_buf *body, unsigned *out_id) {
  unsigned id = sftpc_take_id(s);
  *out_id = id;
  sf_buf b{};
  pkt_begin(&b, type, id);
  if (body) {
    // A body that ran out of memory marks the packet, so pkt_end_send refuses it instead of
    // sending it cut short. The body itself stays the caller's.
    if (body->oom) b.oom = 1;
    if (body->n) sf_buf_put(&b, body->p, body->n);
  }
  return pkt_end_send(s, &b);
}

int roundtrip(sf_session &s, unsigned char type, sf_buf *body, sf_rep *out, int timeout_ms) {
  rep_free(out);
  unsigned id = 0;
  int rc = request_send(s, type, body, &id);
  if (rc != 0) return rc;
  return answer_read(s, id, out, timeout_ms);
}

// Waits for the answer to one request and drops others: while id 8 is awaited, a late answer to id
// 7 is freed and the loop goes on. The time-out applies to each read, not to the whole wait.
int answer_read(sf_session &s, unsigned id, sf_rep *out, int timeout_ms) {
  rep_free(out);
  for (;;) {
    int rc = rep_read(s, out, timeout_ms);
    if (rc != 0) return rc;
    if (out->type == SSH_FXP_STATUS && out->id == id) {
      // OK and EOF go back unread; a STATUS too short to hold its code
      // answers nothing.
      if (!rep_status_ok(out)) {
        rep_free(out);
        return sf_fail(s, TWSFTPC_E_PROTOCOL, "STATUS without a code");
      }
      unsigned st = rep_status(out);
      // Kept before the code is mapped to a client error, so the server's own code stays
      // available.
      s.last_status = st;
      if (st == SSH_FX_OK || st == SSH_FX_EOF) return 0;
      return rep_fail_status(s, out, st);
    }
    if (out->id == id && is_answer_type(out->type)) return 0;
    rep_free(out);  // a stale reply of an earlier request
  }
}

int answer_expect(sf_session &s, unsigned id, unsigned char want, const char *op, sf_rep *out, int timeout_ms) {
  if (answer_read(s, id, out, timeout_ms) != 0) return sf_code(s);
  // An OK or EOF status also comes back as 0 from answer_read, and is turned into a failure here
  // when another type was wanted.
  if (out->type == want) return 0;
  unsigned t = out->type;
  return sf_fail(s, TWSFTPC_E_PROTOCOL, "%s answered %u", op, t);
}

int roundtrip_str(sf_session &s, unsigned char type, const char *str, sf_rep *out, int timeout_ms) {
  sf_buf_scope body;
  sf_buf_cstr(&body.b, str);
  return roundtrip(s, type, &body.b, out, timeout_ms);
}

int roundtrip_expect(sf_session &s, unsigned char type, const char *str, unsigned char want, const char *op,
                     sf_rep *out, int timeout_ms) {
  if (roundtrip_str(s, type, str, out, timeout_ms) != 0) return sf_code(s);
  if (out->type == want) return 0;
  unsigned t = out->type;
  return sf_fail(s, TWSFTPC_E_PROTOCOL, "%s answered %u", op, t);
}

// Unlike the STAT made while opening a file, this accepts a folder; the caller has is_dir to
// decide by.
int stat_attrs(sf_session &s, const char *norm, int timeout_ms, sf_attrs *a) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (int rc = roundtrip_expect(s, SSH_FXP_STAT, norm, SSH_FXP_ATTRS, "STAT", &r, timeout_ms)) return rc;
  if (attrs_parse(r.rd, a) != 0) return sf_fail(s, TWSFTPC_E_PROTOCOL, "ATTRS truncated");
  return 0;
}

// The fields follow each other in a fixed order with no tags, so each one flagged must be consumed
// even when unused, or the next would be read from the wrong place. Fields not sent keep their
// defaults.
int attrs_parse(sf_reader &rd, sf_attrs *a) {
  *a = sf_attrs{};
  unsigned flags = rd.u32();
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    unsigned long long v = rd.u64();
    if (rd.ok()) a->size = static_cast<long long>(v);
  }
  if (flags & SSH_FILEXFER_ATTR_UIDGID) rd.skip(8);
  unsigned pm = 0;
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    pm = rd.u32();
    if (rd.ok()) a->perms = pm;
  }
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    rd.skip(4);  // access time
    unsigned v = rd.u32();
    // Widened from unsigned, so times past 2^31 - 1 seconds stay positive.
    if (rd.ok()) a->mtime = static_cast<long long>(v);
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    unsigned count = rd.u32();
    size_t len = 0;
    // The count comes from the server; stopping at the first failed read keeps a huge one from
    // looping on after the data ends.
    for (unsigned i = 0; i < count && rd.ok(); ++i) {
      rd.str(&len, 255);  // type
      rd.str(&len, 255);  // data
    }
  }
  if (!rd.ok()) return -1;
  unsigned type = pm & SF_S_IFMT;
  int dir = ((pm & SF_S_IFDIR) != 0 || type == 0) ? 1 : 0;
  if (type == SF_S_IFLNK) dir = 0;
  a->is_dir = dir;
  return 0;
}

// Takes the name of the first entry only. The long name and attributes are read just to check that
// the entry is complete, so name may already be filled when -1 is returned.
int rep_first_name(sf_rep *r, char *name, size_t cap) {
  sf_reader &rd = r->rd;
  unsigned count = rd.u32();
  if (count == 0) return -1;
  rd.str_copy(name, cap);
  size_t len = 0;
  rd.str(&len, SF_PATH_CAP - 1);  // long name
  sf_attrs a;
  return attrs_parse(rd, &a) == 0 ? 0 : -1;
}

