// Remote files: the 64-entry handle table, open, positioned reads through
// the read stream (sftpc_stream.cpp), close, the read settings and the
// whole-file read with its SHA-256.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"

namespace {

constexpr int k_read_file_chunk = 65536;

sf_handle *hget(sf_session &s, int idx) {
  if (idx < 1 || idx > SF_MAX_HANDLES) return nullptr;
  sf_handle *h = &s.sess.h[idx - 1];
  return h->used ? h : nullptr;
}

int hfree(sf_session &s) {
  for (int i = 0; i < SF_MAX_HANDLES; ++i)
    if (!s.sess.h[i].used) return i;
  return -1;
}

// Checks the arguments of twsftpc_read_at and cuts *len to what the file
// (or the largest offset) leaves: 1 to read, 0 when there is nothing to
// read, or the failure code.
int read_at_check(sf_session &s, int idx, long long off, const void *buf, int *len, sf_handle **out) {
  sf_handle *h = hget(s, idx);
  if (!h) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_at: bad handle");
  if (*len < 0 || (!buf && *len != 0)) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_at: bad buffer");
  if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NO_SESSION, "not connected");
  if (*len == 0) return 0;
  if (h->size >= 0 && !h->past_size) {
    if (off >= h->size) return 0;
    if (off < 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_at: negative offset");
    if (static_cast<long long>(*len) > h->size - off) *len = static_cast<int>(h->size - off);
  } else if (off < 0) {
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_at: negative offset");
  } else if (static_cast<long long>(*len) > LLONG_MAX - off) {
    // No file offset lies beyond the largest one a request can name.
    *len = static_cast<int>(LLONG_MAX - off);
    if (*len == 0) return 0;
  }
  *out = h;
  return 1;
}

int read_at(sf_session &s, int idx, long long off, void *buf, int len, bool sequential) {
  g_init(s);
  sf_set_code(s, 0);
  sf_handle *h = nullptr;
  int go = read_at_check(s, idx, off, buf, &len, &h);
  if (go <= 0) return go;
  return sftpc_read_resuming(s, idx, h, off, static_cast<unsigned char *>(buf), len, sequential);
}

// The STAT answer of a path about to be opened: its size and time, or the
// failure (a folder is refused).
int open_stat_answer(sf_session &s, unsigned id, const char *norm, int tmo, sf_attrs *a) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (int rc = answer_expect(s, id, SSH_FXP_ATTRS, "STAT", &r, tmo)) return rc;
  if (attrs_parse(r.rd, a) != 0) return sf_fail(s, TWSFTPC_E_PROTOCOL, "ATTRS truncated");
  if (a->is_dir) return sf_fail(s, TWSFTPC_E_PERM, "%s is a directory", norm);
  return 0;
}

// The OPEN answer: the server's handle into hv/hvn (*hvn 0 when there is
// none), or the failure.
int open_answer(sf_session &s, unsigned id, int tmo, unsigned char *hv, unsigned *hvn) {
  *hvn = 0;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (answer_read(s, id, &r, tmo) != 0) return sf_code(s);
  if (rep_handle(s, &r, "OPEN", hv, hvn) != 0) {
    *hvn = 0;
    return sf_code(s);
  }
  return 0;
}

// STAT and OPEN for reading, sent together so a file opens in one round
// trip; the STAT still decides: a path it refuses or finds to be a folder
// keeps no handle (one the OPEN gave is closed). 0 with the attributes and
// the handle, or the failure.
int open_both(sf_session &s, const char *norm, int tmo, sf_attrs *a, unsigned char *hv, unsigned *hvn) {
  *hvn = 0;
  sf_buf_scope stat_s, open_s;
  sf_buf_cstr(&stat_s.b, norm);
  sf_buf_cstr(&open_s.b, norm);
  sf_buf_u32(&open_s.b, SSH_FXF_READ);
  sf_buf_u32(&open_s.b, 0);  // attributes: no fields
  const long long sent_us = static_cast<long long>(plat_now_us());
  unsigned stat_id = 0, open_id = 0;
  if (sftpc_mode(s) == sf_mode::ssh) {
    // Over SSH both go out in one channel write: the server has them in one
    // flight, however the client is scheduled between them.
    sf_buf_scope both_s;
    sf_buf &both = both_s.b;
    auto put = [&](unsigned char type, const sf_buf &body, unsigned *id) {
      *id = sftpc_take_id(s);
      const size_t start = both.n;
      pkt_begin(&both, type, *id);
      if (body.oom) both.oom = 1;
      if (body.n) sf_buf_put(&both, body.p, body.n);
      sf_buf_patch_u32(&both, start, static_cast<unsigned>(both.n - start - 4));
    };
    put(SSH_FXP_STAT, stat_s.b, &stat_id);
    put(SSH_FXP_OPEN, open_s.b, &open_id);
    if (both.oom) return sf_fail(s, TWSFTPC_E_OOM, "out of memory building a packet");
    if (sftpc_io_send(s, &both) != 0) return sf_code(s);
    sftpc_frames_inc(s);  // two frames in the one write
  } else {
    if (request_send(s, SSH_FXP_STAT, &stat_s.b, &stat_id) != 0) return sf_code(s);
    if (request_send(s, SSH_FXP_OPEN, &open_s.b, &open_id) != 0) {
      // The STAT's answer is left to be consumed where it arrives.
      keep_error keep(s);
      sftpc_owe(s, stat_id);
      return sf_code(s);
    }
  }
  const int st = open_stat_answer(s, stat_id, norm, tmo, a);
  sftpc_note_rtt(s, static_cast<long long>(plat_now_us()) - sent_us);
  if (st == 0) return open_answer(s, open_id, tmo, hv, hvn);
  if (!sftpc_session_open(s)) return st;
  // The STAT's refusal stays the failure told, whatever the OPEN answered.
  keep_error keep(s);
  if (open_answer(s, open_id, tmo, hv, hvn) == 0 && *hvn > 0) sf_handle_close_later(s, hv, *hvn);
  *hvn = 0;
  return st;
}

}  // namespace

// OPEN alone, for a file whose attributes the caller has (a reopen after a
// lost link checks them itself).
int sftpc_open_read(sf_session &s, const char *norm, int tmo, unsigned char *hv, unsigned *hvn) {
  sf_buf_scope body_s;
  sf_buf &body = body_s.b;
  sf_buf_cstr(&body, norm);
  sf_buf_u32(&body, SSH_FXF_READ);
  sf_buf_u32(&body, 0);  // attributes: no fields
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (roundtrip(s, SSH_FXP_OPEN, &body, &r, tmo) != 0) return sf_code(s);
  if (rep_handle(s, &r, "OPEN", hv, hvn) != 0) return sf_code(s);
  return 0;
}

int sftpc_open(sf_session &s, const char *path) {
  g_init(s);
  if (!path) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path: NULL");
  if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NO_SESSION, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout(s);

  sftpc_limits_ask(s);
  sf_attrs a;
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
  if (int rc = open_both(s, norm, tmo, &a, hv, &hvn)) return rc;

  int slot = hfree(s);
  if (slot < 0) {
    sf_handle_close_later(s, hv, hvn);
    return sf_fail(s, TWSFTPC_E_LIMIT, "handle table full (%d)", SF_MAX_HANDLES);
  }
  sf_handle &h = s.sess.h[slot];
  h.used = 1;
  memcpy(h.hv, hv, hvn);
  h.hvn = hvn;
  snprintf(h.path, sizeof h.path, "%s", norm);
  h.size = a.size;
  h.mtime = a.mtime;
  h.past_size = 0;
  ++s.sess.nh;
  sftpc_stream_open_ahead(s, slot + 1, &h);
  return slot + 1;
}

long long sftpc_size(sf_session &s, int idx) {
  g_init(s);
  sf_handle *h = hget(s, idx);
  if (!h) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "size: bad handle");
  return h->size;
}

int sftpc_read_at(sf_session &s, int idx, long long off, void *buf, int len) {
  return read_at(s, idx, off, buf, len, false);
}

int sftpc_read_seq(sf_session &s, int idx, long long off, void *buf, int len) {
  return read_at(s, idx, off, buf, len, true);
}

int sftpc_read_past_size(sf_session &s, int idx) {
  g_init(s);
  sf_set_code(s, 0);
  sf_handle *h = hget(s, idx);
  if (!h) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_past_size: bad handle");
  h->past_size = 1;
  return 0;
}

void sftpc_close(sf_session &s, int idx) {
  g_init(s);
  sf_set_code(s, 0);
  sf_handle *h = hget(s, idx);
  if (!h) return;
  if (sftpc_stream_handle(s) == idx) sftpc_stream_abandon(s);
  // Not waited for: the answer is taken before the next request's. A file
  // not opened again after a lost link has no handle to close.
  if (h->hvn) sf_handle_close_later(s, h->hv, h->hvn);
  h->used = 0;
  --s.sess.nh;
}

int sftpc_pipeline_depth(sf_session &s) {
  g_init(s);
  return s.sess.last_depth;
}

int sftpc_set_pipeline(sf_session &s, int depth) {
  g_init(s);
  sf_set_code(s, 0);
  if (depth < 1 || depth > SF_MAX_PIPELINE)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "pipeline depth 1..%d", SF_MAX_PIPELINE);
  s.pipeline = depth;
  return 0;
}

int sftpc_set_read_ahead(sf_session &s, int max_bytes) {
  g_init(s);
  sf_set_code(s, 0);
  if (max_bytes < 0 || max_bytes > SF_READ_AHEAD_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read-ahead 0..%d bytes", SF_READ_AHEAD_MAX);
  s.read_ahead = max_bytes;
  sftpc_stream_reset_window(s);  // the next stream starts small again
  return 0;
}

long long sftpc_frame_count(sf_session &s) {
  g_init(s);
  return s.sess.frames;
}

long long sftpc_read_file(sf_session &s, const char *path, void *out, int cap, char *out_sha, int sha_cap) {
  g_init(s);
  if (out && cap <= 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "read_file: bad buffer");
  int idx = sftpc_open(s, path);
  if (idx < 0) return idx;
  // The size seen at open may be stale (a file being written) or wrong (0
  // for many virtual files): the read goes on to the server's EOF.
  const long long size_at_open = sftpc_size(s, idx);
  sftpc_read_past_size(s, idx);

  secret_buf scratch;  // file contents: wiped when released
  int chunk = k_read_file_chunk;
  if (!out) {
    // A whole pipeline of READ requests per call, so the depth reaches the wire.
    int want = sftpc_read_depth(s) * SF_READ_CHUNK;
    if (want > chunk && scratch.resize(static_cast<size_t>(want)) == 0) {
      chunk = want;
    } else if (scratch.resize(static_cast<size_t>(k_read_file_chunk)) != 0) {
      sftpc_close(s, idx);
      return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
    }
  }
  tw_sha256_ctx sha;
  tw_sha256_init(&sha);
  long long total = 0;
  for (;;) {
    int r;
    unsigned char *dst;
    if (out) {
      if (total >= cap) break;
      dst = static_cast<unsigned char *>(out) + total;
      r = read_at(s, idx, total, dst, cap - static_cast<int>(total), true);
    } else {
      dst = scratch.data();
      r = read_at(s, idx, total, dst, chunk, true);
    }
    if (r < 0) {
      keep_error keep(s);  // the read's failure stays the last code
      sftpc_close(s, idx);
      return r;
    }
    if (r == 0) break;
    tw_sha256_update(&sha, dst, static_cast<size_t>(r));
    total += r;
  }
  sftpc_close(s, idx);
  if (out_sha && sha_cap >= 65) {
    uint8_t dig[32];
    tw_sha256_final(&sha, dig);
    tw_hex_encode(dig, sizeof dig, out_sha, sha_cap);
  }
  sf_set_code(s, 0);
  if (size_at_open >= 0 && total != size_at_open && !(out && total == cap && cap < size_at_open))
    sf_set_error(s, "read_file: the size changed during the read (%lld at open, %lld read)", size_at_open, total);
  return total;
}
