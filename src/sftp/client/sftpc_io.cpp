// Remote files: the 64-entry handle table, pipelined READ batches and the
// whole-file read with its SHA-256.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"

namespace {

// One READ of a batch: its request id and the bytes it asked for.
struct sf_inflight {
  unsigned id;
  int len;
};

constexpr int k_read_file_chunk = 65536;

sf_handle *hget(int idx) {
  if (idx < 1 || idx > SF_MAX_HANDLES) return nullptr;
  sf_handle *h = &G.sess.h[idx - 1];
  return h->used ? h : nullptr;
}

int hfree() {
  for (int i = 0; i < SF_MAX_HANDLES; ++i)
    if (!G.sess.h[i].used) return i;
  return -1;
}

// READ requests kept in flight: the pipeline setting within 1..SF_MAX_PIPELINE.
int read_depth() {
  int depth = G.pipeline;
  if (depth < 1) depth = 1;
  if (depth > SF_MAX_PIPELINE) depth = SF_MAX_PIPELINE;
  return depth;
}

// Appends one whole READ request (length field included) to `b`.
void put_read(sf_buf *b, const sf_handle *h, unsigned id, long long off, int len) {
  size_t start = b->n;
  pkt_begin(b, SSH_FXP_READ, id);
  sf_buf_str(b, h->hv, h->hvn);
  sf_buf_u64(b, static_cast<unsigned long long>(off));
  sf_buf_u32(b, static_cast<unsigned>(len));
  sf_buf_patch_u32(b, start, static_cast<unsigned>(b->n - start - 4));
}

// Reads replies until the one carrying `id`, releasing everything read.
// 0, or the read's failure code.
int skip_to(unsigned id, int tmo) {
  for (;;) {
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = rep_read(&r, tmo);
    if (rc != 0) return rc;
    if (r.id == id) return 0;
  }
}

// The next reply of a READ batch.  Over SSH, a DATA reply for `id` carrying
// at most `cap` bytes goes straight into `dst` (*direct is set and *dlen is
// its length), sparing a copy of every file byte; anything else lands in `r`
// as rep_read puts it, for the general checks.
int read_reply(sf_rep *r, unsigned id, unsigned char *dst, int cap, int tmo, bool *direct,
               unsigned *dlen) {
  *direct = false;
  if (sftpc_mode() == sf_mode::fake) return rep_read(r, tmo);
  unsigned char head[SF_HEAD_LEN + 4];  // length, type, id, data length
  unsigned len = 0;
  int rc = rep_head(head, &len, tmo);
  if (rc != 0) return rc;
  if (sf_reader(head, 5, 4).u8() != SSH_FXP_DATA || len < 9) return rep_finish(r, head, 5, tmo);
  rc = sftpc_io_read(head + 5, 8, tmo);
  if (rc != 0) return rc;
  sf_reader hr(head, sizeof head, 5);
  unsigned got_id = hr.u32();
  unsigned n = hr.u32();
  if (got_id != id || n > len - 9 || n > static_cast<unsigned>(cap)) return rep_finish(r, head, sizeof head, tmo);
  if (n > 0) {
    rc = sftpc_io_read(dst, n, tmo);
    if (rc != 0) return rc;
  }
  // Bytes behind the data (none from a version 3 server) are read past.
  for (size_t extra = len - 9 - n; extra > 0;) {
    unsigned char sink[256];
    size_t k = extra < sizeof sink ? extra : sizeof sink;
    rc = sftpc_io_read(sink, k, tmo);
    if (rc != 0) return rc;
    extra -= k;
  }
  *direct = true;
  *dlen = n;
  return 0;
}

// One pipelined READ batch of twsftpc_read_at: the requests in flight and
// where their bytes land.
struct read_batch {
  sf_handle *h;
  long long off;       // file offset of out[0]
  unsigned char *out;  // the caller's buffer
  int got;             // bytes landed in out so far
  int tmo;
  int n;               // requests in this batch
  sf_inflight inf[SF_MAX_PIPELINE];
};

// Checks the arguments of twsftpc_read_at and cuts *len to what the file
// (or the largest offset) leaves: 1 to read, 0 when there is nothing to
// read, or the failure code.
int read_at_check(int idx, long long off, const void *buf, int *len, sf_handle **out) {
  sf_handle *h = hget(idx);
  if (!h) return fail(TWSFTPC_E_INVALID_ARG, "read_at: bad handle");
  if (*len < 0 || (!buf && *len != 0)) return fail(TWSFTPC_E_INVALID_ARG, "read_at: bad buffer");
  if (!sftpc_session_open()) return fail(TWSFTPC_E_NO_SESSION, "not connected");
  if (*len == 0) return 0;
  if (h->size >= 0) {
    if (off >= h->size) return 0;
    if (off < 0) return fail(TWSFTPC_E_INVALID_ARG, "read_at: negative offset");
    if (static_cast<long long>(*len) > h->size - off) *len = static_cast<int>(h->size - off);
  } else if (off < 0) {
    return fail(TWSFTPC_E_INVALID_ARG, "read_at: negative offset");
  } else if (static_cast<long long>(*len) > LLONG_MAX - off) {
    // No file offset lies beyond the largest one a request can name.
    *len = static_cast<int>(LLONG_MAX - off);
    if (*len == 0) return 0;
  }
  *out = h;
  return 1;
}

// Sends the next batch: up to `depth` READs of SF_READ_CHUNK bytes from
// *req_off, *left bytes still wanted. 0, or the failure code.
int batch_send(read_batch &b, int depth, long long *req_off, int *left) {
  int n = (*left + SF_READ_CHUNK - 1) / SF_READ_CHUNK;
  if (n > depth) n = depth;
  // Over SSH the whole batch goes out in one channel write (one SSH packet
  // and one system call instead of one per request); the bytes on the
  // channel and the frame count are the same as request by request.
  const bool one_write = sftpc_mode() != sf_mode::fake;
  sf_buf_scope batch_s;
  sf_buf &batch = batch_s.b;
  for (int k = 0; k < n; ++k) {
    int chunk = *left < SF_READ_CHUNK ? *left : SF_READ_CHUNK;
    unsigned id = sftpc_take_id();
    if (one_write) {
      put_read(&batch, b.h, id, *req_off, chunk);
    } else {
      sf_buf one{};
      put_read(&one, b.h, id, *req_off, chunk);
      if (pkt_end_send(&one) != 0) return sf_code();
    }
    b.inf[k] = sf_inflight{id, chunk};
    *req_off += chunk;
    *left -= chunk;
  }
  if (one_write) {
    if (batch.oom) return fail(TWSFTPC_E_OOM, "out of memory building a packet");
    if (sftpc_io_send(&batch) != 0) return sf_code();
    for (int k = 1; k < n; ++k) sftpc_frames_inc();
  }
  b.n = n;
  G.sess.last_depth = n;
  return 0;
}

// Consumes the answers of requests `from`.. of the batch so the next request
// on the session meets its own answer. The bytes read so far, or the failed
// read's code when there are none.
int drain(const read_batch &b, int from) {
  for (int k = from; k < b.n; ++k) {
    int rc = skip_to(b.inf[k].id, b.tmo);
    if (rc != 0) return b.got > 0 ? b.got : rc;
  }
  return b.got;
}

// The bytes of a DATA reply held in `r`, at most `want` of them (their count
// in *n), or nullptr with the failure recorded.
const unsigned char *data_of(sf_rep *r, int want, unsigned *n) {
  sf_reader &rd = r->rd;
  *n = rd.u32();
  if (!rd.ok()) {
    fail(TWSFTPC_E_PROTOCOL, "DATA: no length");
    return nullptr;
  }
  if (rd.left() < *n) {
    fail(TWSFTPC_E_PROTOCOL, "DATA: short");
    return nullptr;
  }
  if (*n > static_cast<unsigned>(want)) {
    fail(TWSFTPC_E_PROTOCOL, "DATA longer than requested");
    return nullptr;
  }
  return rd.bytes(*n);
}

// Takes the `n` data bytes answering request k into out + got (copied from
// `src` unless they were read there): true when the read ends with them,
// at the end of a file of known size or with an answer shorter than asked.
bool take_data(read_batch &b, int k, const unsigned char *src, unsigned n) {
  unsigned char *dst = b.out + b.got;
  if (src != dst && n) memcpy(dst, src, n);
  b.got += static_cast<int>(n);
  if (b.h->size >= 0 && b.off + b.got >= b.h->size) return true;
  return n < static_cast<unsigned>(b.inf[k].len);
}

// A STATUS answering request k ends the read: EOF with the bytes so far,
// any other status with them too or, when there are none, with its failure.
int read_status(read_batch &b, int k, sf_rep *r) {
  unsigned st = r->rd.u32();  // 0 when missing
  G.last_status = st;
  if (st == SSH_FX_EOF) return drain(b, k + 1);
  int dr = drain(b, k + 1);
  if (dr != b.got) return dr;  // a read failed while draining with nothing read
  if (b.got > 0) return b.got;
  return fail(err_of_status(st), "READ: %s", twsftpc_status_name(st));
}

// Handles the answer of request k: false to go on with the next request,
// true when the read ends with *result.
bool batch_step(read_batch &b, int k, int *result) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  bool direct = false;
  unsigned n = 0;
  for (;;) {
    int rc = read_reply(&r, b.inf[k].id, b.out + b.got, b.inf[k].len, b.tmo, &direct, &n);
    if (rc != 0) {
      *result = b.got > 0 ? b.got : rc;
      return true;
    }
    if (direct || r.id == b.inf[k].id) break;
  }
  const unsigned char *src = b.out + b.got;
  if (!direct && r.type == SSH_FXP_DATA) {
    src = data_of(&r, b.inf[k].len, &n);
    if (!src) {
      *result = sf_code();
      return true;
    }
  } else if (!direct && r.type == SSH_FXP_STATUS) {
    *result = read_status(b, k, &r);
    return true;
  } else if (!direct) {
    unsigned t = r.type;
    *result = fail(TWSFTPC_E_PROTOCOL, "READ answered %u", t);
    return true;
  }
  if (!take_data(b, k, src, n)) return false;
  *result = drain(b, k + 1);
  return true;
}

// Stats a path about to be opened: its size and time, or the failure (a
// folder is refused).
int open_stat(const char *norm, int tmo, sf_attrs *a) {
  if (int rc = stat_attrs(norm, tmo, a)) return rc;
  if (a->is_dir) return fail(TWSFTPC_E_PERM, "%s is a directory", norm);
  return 0;
}

// OPEN for reading: the server's handle into hv/hvn, or the failure.
int open_read(const char *norm, int tmo, unsigned char *hv, unsigned *hvn) {
  sf_buf_scope body_s;
  sf_buf &body = body_s.b;
  sf_buf_cstr(&body, norm);
  sf_buf_u32(&body, SSH_FXF_READ);
  sf_buf_u32(&body, 0);  // attributes: no fields
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (roundtrip(SSH_FXP_OPEN, &body, &r, tmo) != 0) return sf_code();
  if (rep_handle(&r, "OPEN", hv, hvn) != 0) return sf_code();
  return 0;
}

}  // namespace

int twsftpc_open(const char *path) {
  g_init();
  if (!path) return fail(TWSFTPC_E_INVALID_ARG, "path: NULL");
  if (!sftpc_session_open()) return fail(TWSFTPC_E_NO_SESSION, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout();

  sf_attrs a;
  if (int rc = open_stat(norm, tmo, &a)) return rc;
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
  if (int rc = open_read(norm, tmo, hv, &hvn)) return rc;

  int slot = hfree();
  if (slot < 0) {
    sf_handle_close(hv, hvn);
    return fail(TWSFTPC_E_LIMIT, "handle table full (%d)", SF_MAX_HANDLES);
  }
  sf_handle &h = G.sess.h[slot];
  h.used = 1;
  memcpy(h.hv, hv, hvn);
  h.hvn = hvn;
  snprintf(h.path, sizeof h.path, "%s", norm);
  h.size = a.size;
  h.mtime = a.mtime;
  ++G.sess.nh;
  return slot + 1;
}

long long twsftpc_size(int idx) {
  g_init();
  sf_handle *h = hget(idx);
  if (!h) return fail(TWSFTPC_E_INVALID_ARG, "size: bad handle");
  return h->size;
}

int twsftpc_read_at(int idx, long long off, void *buf, int len) {
  g_init();
  sf_set_code(0);
  sf_handle *h = nullptr;
  int go = read_at_check(idx, off, buf, &len, &h);
  if (go <= 0) return go;

  read_batch b;
  b.h = h;
  b.off = off;
  b.out = static_cast<unsigned char *>(buf);
  b.got = 0;
  b.tmo = sftpc_timeout();
  b.n = 0;
  const int depth = read_depth();
  long long req_off = off;
  int left = len;
  while (left > 0) {
    if (int rc = batch_send(b, depth, &req_off, &left)) return rc;
    for (int k = 0; k < b.n; ++k) {
      int result = 0;
      if (batch_step(b, k, &result)) return result;
    }
  }
  return b.got;
}

void twsftpc_close(int idx) {
  g_init();
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return;
  sf_handle_close(h->hv, h->hvn);
  h->used = 0;
  --G.sess.nh;
}

int twsftpc_pipeline_depth(void) {
  g_init();
  return G.sess.last_depth;
}

int twsftpc_set_pipeline(int depth) {
  g_init();
  sf_set_code(0);
  if (depth < 1 || depth > SF_MAX_PIPELINE)
    return fail(TWSFTPC_E_INVALID_ARG, "pipeline depth 1..%d", SF_MAX_PIPELINE);
  G.pipeline = depth;
  return 0;
}

long long twsftpc_frame_count(void) {
  g_init();
  return G.sess.frames;
}

long long twsftpc_read_file(const char *path, void *out, int cap, char *out_sha, int sha_cap) {
  g_init();
  if (out && cap <= 0) return fail(TWSFTPC_E_INVALID_ARG, "read_file: bad buffer");
  int idx = twsftpc_open(path);
  if (idx < 0) return idx;

  secret_buf scratch;  // file contents: wiped when released
  int chunk = k_read_file_chunk;
  if (!out) {
    // A whole pipeline of READ requests per call, so the depth reaches the wire.
    int want = read_depth() * SF_READ_CHUNK;
    if (want > chunk && scratch.resize(static_cast<size_t>(want)) == 0) {
      chunk = want;
    } else if (scratch.resize(static_cast<size_t>(k_read_file_chunk)) != 0) {
      twsftpc_close(idx);
      return fail(TWSFTPC_E_OOM, "out of memory");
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
      r = twsftpc_read_at(idx, total, dst, cap - static_cast<int>(total));
    } else {
      dst = scratch.data();
      r = twsftpc_read_at(idx, total, dst, chunk);
    }
    if (r < 0) {
      keep_error keep;  // the read's failure stays the last code
      twsftpc_close(idx);
      return r;
    }
    if (r == 0) break;
    tw_sha256_update(&sha, dst, static_cast<size_t>(r));
    total += r;
  }
  twsftpc_close(idx);
  if (out_sha && sha_cap >= 65) {
    uint8_t dig[32];
    tw_sha256_final(&sha, dig);
    tw_hex_encode(dig, sizeof dig, out_sha, sha_cap);
  }
  return total;
}
