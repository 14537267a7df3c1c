// Remote files: the 64-entry handle table, pipelined READ batches and the
// whole-file read with its SHA-256.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"

namespace {

struct sf_inflight {
  unsigned id;
  long long off;
  int len;
  int state;
};

constexpr int k_read_file_chunk = 65536;

// Heap bytes of a known size, wiped and released on every path (they hold
// file contents).
class wiped_heap {
 public:
  wiped_heap() = default;
  ~wiped_heap() {
    if (p_) {
      tw_wipe(p_, n_);
      free(p_);
    }
  }
  wiped_heap(const wiped_heap &) = delete;
  wiped_heap &operator=(const wiped_heap &) = delete;
  bool alloc(size_t n) {
    p_ = static_cast<unsigned char *>(malloc(n));
    n_ = p_ ? n : 0;
    return p_ != nullptr;
  }
  unsigned char *get() const { return p_; }
  size_t size() const { return n_; }

 private:
  unsigned char *p_ = nullptr;
  size_t n_ = 0;
};

sf_handle *hget(int idx) {
  if (idx < 1 || idx > SF_MAX_HANDLES) return nullptr;
  sf_handle *h = &G.h[idx - 1];
  return h->used ? h : nullptr;
}

int hfree() {
  for (int i = 0; i < SF_MAX_HANDLES; ++i)
    if (!G.h[i].used) return i;
  return -1;
}

// Reads replies until the one carrying `id`, releasing everything read.
// 0, or the read's failure code.
int skip_to(unsigned id, int tmo) {
  for (;;) {
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = rep_read(&r, tmo);
    if (rc != 0) return rc;
    unsigned got = r.id;
    if (got == id) return 0;
  }
}

// Consumes the answers of requests k+1.. of the batch so the next request on
// the session meets its own answer.
int drain(const sf_inflight *inf, int from, int n, int got, int tmo) {
  for (int k = from; k < n; ++k) {
    int rc = skip_to(inf[k].id, tmo);
    if (rc != 0) return got > 0 ? got : rc;
  }
  return got;
}

// The next reply of a READ batch.  Over SSH, a DATA reply for `id` carrying
// at most `cap` bytes goes straight into `dst` (*direct is set and *dlen is
// its length), sparing a copy of every file byte; anything else lands in `r`
// as rep_read puts it, for the general checks.
int read_reply(sf_rep *r, unsigned id, unsigned char *dst, int cap, int tmo, bool *direct,
               unsigned *dlen) {
  *direct = false;
  if (sftpc_mode() == 1) return rep_read(r, tmo);
  unsigned char head[13];
  int rc = sftpc_io_read(head, 5, tmo);
  if (rc != 0) return rc;
  unsigned len = sf_r32(head);
  if (len < 1 || len > SF_MAX_PACKET) return fail(-4, "reply length %u out of range", len);
  if (head[4] != SSH_FXP_DATA || len < 9) return rep_finish(r, head, 5, tmo);
  rc = sftpc_io_read(head + 5, 8, tmo);
  if (rc != 0) return rc;
  unsigned got_id = sf_r32(head + 5);
  unsigned n = sf_r32(head + 9);
  if (got_id != id || n > len - 9 || n > static_cast<unsigned>(cap)) return rep_finish(r, head, 13, tmo);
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

// Keeps the code and message in the error slot across a call that may
// overwrite them.
struct keep_error {
  int code;
  char msg[SF_ERR_CAP];
  keep_error() : code(sf_code()) { snprintf(msg, sizeof msg, "%s", sf_error()); }
  ~keep_error() { sf_fail(code, "%s", msg); }
  keep_error(const keep_error &) = delete;
  keep_error &operator=(const keep_error &) = delete;
};

}  // namespace

int twsftpc_open(const char *path) {
  g_init();
  if (!path) return fail(-8, "path: NULL");
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(-8, "path too long");
  const int tmo = sftpc_timeout();

  long long size, mtime;
  {
    sf_buf_scope body_s;
    sf_buf &body = body_s.b;
    sf_buf_cstr(&body, norm);
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = roundtrip(SSH_FXP_STAT, &body, &r, tmo);
    if (rc != 0) return sf_code();
    if (r.type != SSH_FXP_ATTRS) {
      unsigned t = r.type;
      return fail(-4, "STAT answered %u", t);
    }
    unsigned perms;
    int is_dir;
    rc = attrs_parse(&r, &size, &mtime, &perms, &is_dir);
    if (rc != 0) return fail(-4, "ATTRS truncated");
    if (is_dir) return fail(-6, "%s is a directory", norm);
  }

  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
  {
    sf_buf_scope body_s;
    sf_buf &body = body_s.b;
    sf_buf_cstr(&body, norm);
    sf_buf_u32(&body, 1);  // SSH_FXF_READ
    sf_buf_u32(&body, 0);  // attributes: no fields
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = roundtrip(SSH_FXP_OPEN, &body, &r, tmo);
    if (rc != 0) return sf_code();
    if (rep_handle(&r, "OPEN", hv, &hvn) != 0) return sf_code();
  }

  int slot = hfree();
  if (slot < 0) {
    sf_handle_close(hv, hvn);
    return fail(-9, "handle table full (%d)", SF_MAX_HANDLES);
  }
  sf_handle &h = G.h[slot];
  h.used = 1;
  memcpy(h.hv, hv, hvn);
  h.hvn = hvn;
  snprintf(h.path, sizeof h.path, "%s", norm);
  h.size = size;
  h.mtime = mtime;
  ++G.nh;
  return slot + 1;
}

long long twsftpc_size(int idx) {
  g_init();
  sf_handle *h = hget(idx);
  if (!h) return fail(-8, "size: bad handle");
  return h->size;
}

int twsftpc_read_at(int idx, long long off, void *buf, int len) {
  g_init();
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return fail(-8, "read_at: bad handle");
  if (len < 0 || (!buf && len != 0)) return fail(-8, "read_at: bad buffer");
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  if (len == 0) return 0;
  if (h->size >= 0) {
    if (off >= h->size) return 0;
    if (off < 0) return fail(-8, "read_at: negative offset");
    if (static_cast<long long>(len) > h->size - off) len = static_cast<int>(h->size - off);
  } else if (off < 0) {
    return fail(-8, "read_at: negative offset");
  } else if (static_cast<long long>(len) > LLONG_MAX - off) {
    // No file offset lies beyond the largest one a request can name.
    len = static_cast<int>(LLONG_MAX - off);
    if (len == 0) return 0;
  }

  int depth = G.pipeline;
  if (depth < 1) depth = 1;
  if (depth > SF_MAX_PIPELINE) depth = SF_MAX_PIPELINE;
  const int tmo = sftpc_timeout();
  unsigned char *out = static_cast<unsigned char *>(buf);
  int got = 0;
  long long req_off = off;
  int left = len;
  sf_inflight inf[SF_MAX_PIPELINE];

  while (left > 0) {
    int n = (left + SF_READ_CHUNK - 1) / SF_READ_CHUNK;
    if (n > depth) n = depth;
    // Over SSH the whole batch goes out in one channel write (one SSH packet
    // and one system call instead of one per request); the bytes on the
    // channel and the frame count are the same as request by request.
    const bool one_write = sftpc_mode() != 1;
    sf_buf_scope batch_s;
    sf_buf &batch = batch_s.b;
    for (int k = 0; k < n; ++k) {
      int chunk = left < SF_READ_CHUNK ? left : SF_READ_CHUNK;
      unsigned id = sftpc_take_id();
      if (one_write) {
        size_t start = batch.n;
        pkt_begin(&batch, SSH_FXP_READ, id);
        sf_buf_str(&batch, h->hv, h->hvn);
        sf_buf_u64(&batch, static_cast<unsigned long long>(req_off));
        sf_buf_u32(&batch, static_cast<unsigned>(chunk));
        if (!batch.oom) {
          unsigned plen = static_cast<unsigned>(batch.n - start - 4);
          for (int i = 0; i < 4; ++i) batch.p[start + i] = static_cast<unsigned char>(plen >> (24 - 8 * i));
        }
      } else {
        sf_buf b{};
        pkt_begin(&b, SSH_FXP_READ, id);
        sf_buf_str(&b, h->hv, h->hvn);
        sf_buf_u64(&b, static_cast<unsigned long long>(req_off));
        sf_buf_u32(&b, static_cast<unsigned>(chunk));
        int rc = pkt_end_send(&b);
        if (rc != 0) return sf_code();
      }
      inf[k] = sf_inflight{id, req_off, chunk, 0};
      req_off += chunk;
      left -= chunk;
    }
    if (one_write) {
      if (batch.oom) return fail(-13, "out of memory building a packet");
      if (sftpc_io_send(&batch) != 0) return sf_code();
      for (int k = 1; k < n; ++k) sftpc_frames_inc();
    }
    G.last_depth = n;

    for (int k = 0; k < n; ++k) {
      sf_rep_scope r_s;
      sf_rep &r = r_s.r;
      bool direct = false;
      unsigned direct_len = 0;
      for (;;) {
        int rc = read_reply(&r, inf[k].id, out + got, inf[k].len, tmo, &direct, &direct_len);
        if (rc != 0) return got > 0 ? got : rc;
        if (direct || r.id == inf[k].id) break;
      }
      if (direct) {
        got += static_cast<int>(direct_len);
        inf[k].state = 1;
        if (h->size >= 0 && off + got >= h->size) return drain(inf, k + 1, n, got, tmo);
        if (direct_len < static_cast<unsigned>(inf[k].len)) return drain(inf, k + 1, n, got, tmo);
        continue;
      }
      if (r.type == SSH_FXP_DATA) {
        unsigned dlen = 0;
        if (rep_u32(&r, &dlen) != 0) {
          return fail(-4, "DATA: no length");
        }
        if (rep_left(&r) < dlen) {
          return fail(-4, "DATA: short");
        }
        if (dlen > static_cast<unsigned>(inf[k].len)) {
          return fail(-4, "DATA longer than requested");
        }
        if (dlen) memcpy(out + got, r.body.p + r.off, dlen);
        got += static_cast<int>(dlen);
        inf[k].state = 1;
        if (h->size >= 0 && off + got >= h->size) return drain(inf, k + 1, n, got, tmo);
        if (dlen < static_cast<unsigned>(inf[k].len)) return drain(inf, k + 1, n, got, tmo);
        continue;
      }
      if (r.type == SSH_FXP_STATUS) {
        unsigned st = 0;
        if (rep_u32(&r, &st) != 0) st = 0;
        G.last_status = st;
        if (st == 1) return drain(inf, k + 1, n, got, tmo);
        int dr = drain(inf, k + 1, n, got, tmo);
        if (dr != got) return dr;  // a read failed while draining with nothing read
        if (got > 0) return got;
        return fail(err_of_status(st), "READ: %s", twsftpc_status_name(st));
      }
      unsigned t = r.type;
      return fail(-4, "READ answered %u", t);
    }
  }
  return got;
}

void twsftpc_close(int idx) {
  g_init();
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return;
  sf_handle_close(h->hv, h->hvn);
  h->used = 0;
  --G.nh;
}

int twsftpc_pipeline_depth(void) {
  g_init();
  return G.last_depth;
}

int twsftpc_set_pipeline(int depth) {
  g_init();
  sf_set_code(0);
  if (depth < 1 || depth > SF_MAX_PIPELINE)
    return fail(-8, "pipeline depth 1..%d", SF_MAX_PIPELINE);
  G.pipeline = depth;
  return 0;
}

long long twsftpc_frame_count(void) {
  g_init();
  return G.frames;
}

long long twsftpc_read_file(const char *path, void *out, int cap, char *out_sha, int sha_cap) {
  g_init();
  if (out && cap <= 0) return fail(-8, "read_file: bad buffer");
  int idx = twsftpc_open(path);
  if (idx < 0) return idx;

  wiped_heap scratch;
  int chunk = k_read_file_chunk;
  if (!out) {
    // A whole pipeline of READ requests per call, so the depth reaches the wire.
    int depth = G.pipeline < 1 ? 1 : (G.pipeline > SF_MAX_PIPELINE ? SF_MAX_PIPELINE : G.pipeline);
    int want = depth * SF_READ_CHUNK;
    if (want > chunk && scratch.alloc(static_cast<size_t>(want))) {
      chunk = want;
    } else if (!scratch.alloc(static_cast<size_t>(k_read_file_chunk))) {
      twsftpc_close(idx);
      return fail(-13, "out of memory");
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
      dst = scratch.get();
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
