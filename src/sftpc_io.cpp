// Remote files: the 64-entry handle table, pipelined READ batches and the
// whole-file read with its SHA-256.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto.h"
#include "sftpc_internal.h"

namespace {

// Handle numbers given to callers index slots in the shared state G. Opening stats a path, opens
// it on the server and stores the server's handle with the size seen at that moment. A read looks
// up the slot, sends a batch of requests and takes their answers in request order, building one
// contiguous run of bytes. When a batch ends early, its remaining answers are still read off the
// session that later requests share. The whole-file read combines open, repeated reads and close,
// hashing as it goes. Opening and reading need a connected session; closing without one frees just
// the local slot.
struct sf_inflight {
  unsigned id;
  long long off;
  int len;
  int state;
};

constexpr int k_read_file_chunk = 65536;

// Handle numbers start at 1, so handle 3 is G.h[2] and 0 is never valid. A free slot gives nullptr
// just like a number out of range.
sf_handle *hget(int idx) {
  if (idx < 1 || idx > SF_MAX_HANDLES) return nullptr;
  sf_handle *h = &G.h[idx - 1];
  return h->used ? h : nullptr;
}

// Returns a zero-based slot, unlike the numbers hget takes; the caller adds 1 before handing it
// out.
int hfree() {
  for (int i = 0; i < SF_MAX_HANDLES; ++i)
    if (!G.h[i].used) return i;
  return -1;
}

// Sends CLOSE for a server handle and reads one reply, whatever it is.
void close_server_handle(const unsigned char *hv, unsigned hvn) {
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_CLOSE, sftpc_take_id());
  sf_buf_str(&b, hv, hvn);
  if (pkt_end_send(&b) != 0) return;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  rep_read(&r, sftpc_timeout());  // whatever it is, it is released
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
    // Bytes already copied outweigh a failure while draining, so the error code comes back only
    // when there are none.
    if (rc != 0) return got > 0 ? got : rc;
  }
  return got;
}

// Keeps the code and message in the error slot across a call that may
// overwrite them.
struct keep_error {
  int code;
  char msg[SF_ERR_CAP];
  keep_error() : code(sf_code()) { snprintf(msg, sizeof msg, "%s", sf_error()); }
  // The message goes through "%s" so that a percent sign in it is not taken as a format.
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
    // The inner block releases the STAT body and reply before OPEN is sent; only size and mtime
    // outlive it.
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
    // The server has already opened the file here, so its handle must be closed or it would stay
    // open with no slot to reach it. The failure is set afterwards so that it is the last error
    // recorded.
    close_server_handle(hv, hvn);
    return fail(-9, "handle table full (%d)", SF_MAX_HANDLES);
  }
  sf_handle &h = G.h[slot];
  h.used = 1;
  memcpy(h.hv, hv, hvn);
  h.hvn = hvn;
  snprintf(h.path, sizeof h.path, "%s", norm);
  // This is a snapshot: read_at treats it as the end of the file, so later growth on the server is
  // not seen through this handle.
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
  // Clearing the code first lets a caller tell a 0 for end of file from an earlier failure.
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return fail(-8, "read_at: bad handle");
  if (len < 0 || (!buf && len != 0)) return fail(-8, "read_at: bad buffer");
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  if (len == 0) return 0;
  // With a known size the request is cut at the end of the file: size 100, offset 90 and length 50
  // leave 10 bytes. A negative size skips this, and the server's answers then decide where the
  // file ends.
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
  // The upper bound keeps the batch within inf, which has SF_MAX_PIPELINE entries.
  if (depth > SF_MAX_PIPELINE) depth = SF_MAX_PIPELINE;
  const int tmo = sftpc_timeout();
  unsigned char *out = static_cast<unsigned char *>(buf);
  int got = 0;
  long long req_off = off;
  int left = len;
  sf_inflight inf[SF_MAX_PIPELINE];

  while (left > 0) {
    // Rounds up, so a remainder shorter than a chunk still gets its own request.
    int n = (left + SF_READ_CHUNK - 1) / SF_READ_CHUNK;
    if (n > depth) n = depth;
    for (int k = 0; k < n; ++k) {
      int chunk = left < SF_READ_CHUNK ? left : SF_READ_CHUNK;
      unsigned id = sftpc_take_id();
      sf_buf b{};
      pkt_begin(&b, SSH_FXP_READ, id);
      sf_buf_str(&b, h->hv, h->hvn);
      sf_buf_u64(&b, static_cast<unsigned long long>(req_off));
      sf_buf_u32(&b, static_cast<unsigned>(chunk));
      int rc = pkt_end_send(&b);
      if (rc != 0) return sf_code();
      inf[k] = sf_inflight{id, req_off, chunk, 0};
      req_off += chunk;
      left -= chunk;
    }
    G.last_depth = n;

    for (int k = 0; k < n; ++k) {
      sf_rep_scope r_s;
      sf_rep &r = r_s.r;
      for (;;) {
        int rc = rep_read(&r, tmo);
        if (rc != 0) return got > 0 ? got : rc;
        if (r.id == inf[k].id) break;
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
        // out + got matches inf[k].off because every earlier request was answered in full; a
        // shorter answer leaves the function below.
        if (dlen) memcpy(out + got, r.body.p + r.off, dlen);
        got += static_cast<int>(dlen);
        inf[k].state = 1;
        if (h->size >= 0 && off + got >= h->size) return drain(inf, k + 1, n, got, tmo);
        // A short answer leaves a gap before the next request's offset, so the later answers are
        // discarded and the caller gets only the contiguous part.
        if (dlen < static_cast<unsigned>(inf[k].len)) return drain(inf, k + 1, n, got, tmo);
        continue;
      }
      if (r.type == SSH_FXP_STATUS) {
        unsigned st = 0;
        if (rep_u32(&r, &st) != 0) st = 0;
        G.last_status = st;
        // Status 1 is SFTP's end of file, not an error: the result is the bytes so far, possibly
        // 0.
        if (st == 1) return drain(inf, k + 1, n, got, tmo);
        int dr = drain(inf, k + 1, n, got, tmo);
        if (dr != got) return dr;  // a read failed while draining with nothing read
        // A failure after some data is reported as a short count; a caller that goes on from there
        // meets the error on its next read.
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
  // Without a session only the local slot is given back.
  if (G.connected && G.chan >= 0) close_server_handle(h->hv, h->hvn);
  h->used = 0;
  --G.nh;
}

// Reports the size of the last batch sent, not the setting: at depth 4, ten chunks go out as 4, 4
// and 2, and this returns 2.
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

// With a null out the file is only hashed, through a scratch buffer, and cap is ignored. Otherwise
// reading stops at cap without an error, and both the count and the hash cover just the bytes
// read.
long long twsftpc_read_file(const char *path, void *out, int cap, char *out_sha, int sha_cap) {
  g_init();
  if (out && cap <= 0) return fail(-8, "read_file: bad buffer");
  int idx = twsftpc_open(path);
  if (idx < 0) return idx;

  std::unique_ptr<unsigned char, decltype(&free)> scratch(nullptr, &free);
  if (!out) {
    scratch.reset(static_cast<unsigned char *>(malloc(k_read_file_chunk)));
    if (!scratch) {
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
      r = twsftpc_read_at(idx, total, dst, k_read_file_chunk);
    }
    if (r < 0) {
      keep_error keep;  // the read's failure stays the last code
      twsftpc_close(idx);
      return r;
    }
    // Short counts simply lead to another read, and only 0 ends the loop. A 100000-byte file read
    // through scratch in full pieces gives 65536, 34464, then 0.
    if (r == 0) break;
    tw_sha256_update(&sha, dst, static_cast<size_t>(r));
    total += r;
  }
  twsftpc_close(idx);
  // The 32-byte digest needs 64 hex digits and a terminator; a smaller buffer is left untouched.
  if (out_sha && sha_cap >= 65) {
    uint8_t dig[32];
    tw_sha256_final(&sha, dig);
    sf_hex_encode(dig, sizeof dig, out_sha, sha_cap);
  }
  return total;
}
