// Remote files: the 64-entry handle table, the read stream (a sliding window
// of READ requests within a call and read-ahead across sequential calls) and
// the whole-file read with its SHA-256.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"

namespace {

constexpr int k_read_file_chunk = 65536;

// States of a request of the read stream.
enum : int { req_wait = 0, req_data = 1, req_status = 2 };

long long now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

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

// ---- the stream's requests and the owed ids -----------------------------------

sf_stream &RS() { return G.sess.rs; }

// The k-th request in flight, from the oldest.
sf_req &rq(int k) { return RS().q[(RS().head + k) % SF_STREAM_REQS]; }

sf_req *req_of(unsigned id) {
  sf_stream &s = RS();
  for (int k = 0; k < s.count; ++k)
    if (rq(k).id == id) return &rq(k);
  return nullptr;
}

void req_pop() {
  sf_stream &s = RS();
  rq(0) = sf_req{};  // releases (and wipes) staged bytes
  s.head = (s.head + 1) % SF_STREAM_REQS;
  --s.count;
}

bool owed_has_room() { return G.sess.owed.n < SF_OWED_MAX; }

// Reads past `n` bytes of the reply being read.
int skip_bytes(size_t n, int tmo) {
  while (n > 0) {
    unsigned char sink[4096];
    size_t k = n < sizeof sink ? n : sizeof sink;
    if (int rc = sftpc_io_read(sink, k, tmo)) return rc;
    n -= k;
  }
  return 0;
}

// Reads replies until no owed answer is left: used only when the owed list
// is full, which takes abandoning two full windows before either was read.
int owed_drain(int tmo) {
  while (G.sess.owed.n > 0) {
    sf_rep_scope r_s;
    unsigned char head[5];
    unsigned len = 0;
    if (int rc = rep_head(head, &len, tmo)) return rc;
    if (int rc = rep_finish(&r_s.r, head, sizeof head, tmo)) return rc;
    if (!sftpc_owed_take(r_s.r.id)) {
      unsigned id = r_s.r.id;
      return fail(TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", id);
    }
  }
  return 0;
}

// Gives up every request of the stream: answers already read are released,
// those still in flight become owed, to be consumed where they arrive. What
// was learnt of the link (round trip and window) is kept for the next stream.
void stream_abandon() {
  sf_stream &s = RS();
  for (int k = 0; k < s.count; ++k) {
    sf_req &r = rq(k);
    if (r.state == req_wait) {
      if (!owed_has_room() && owed_drain(sftpc_timeout()) != 0) {
        // The session can no longer tell answers apart: end it.
        keep_error keep;
        sftpc_session_reset();
        return;
      }
      G.sess.owed.id[G.sess.owed.n++] = r.id;
    }
  }
  const long long rtt = s.rtt_us, window = s.window;
  s = sf_stream{};
  s.rtt_us = rtt;
  s.window = window;
}

// Starts the stream of handle `idx` at `off`.
void stream_start(int idx, long long off) {
  stream_abandon();
  sf_stream &s = RS();
  s.hidx = idx;
  s.next_off = off;
  s.req_off = off;
}

// ---- one call's view of the stream ---------------------------------------------

struct read_call {
  sf_handle *h;
  long long off;       // file offset of out[0]
  long long end;       // off + the bytes asked for
  unsigned char *out;  // the caller's buffer
  int got = 0;         // bytes delivered, in order from off
  int tmo;
  int depth;
  int result = 0;      // the call's result once it is decided
  bool malformed = false;  // the failure is a malformed answer, not a failed read
};

// No request starts at or beyond this offset: the size saved at open, or,
// for a handle read to its EOF, one probe at the size until data shows the
// file goes on (-1: no limit).
long long req_stop(const sf_handle *h) {
  if (h->size < 0) return -1;
  if (!h->past_size) return h->size;
  return RS().grown ? -1 : h->size + 1;
}

// Bytes of the next read-ahead request: whole units of the caller's call
// length where those are at least 32 KiB (so each answer lands straight in
// a caller's buffer), at most what the server serves in one READ.
int ra_piece() {
  sf_stream &s = RS();
  const long long maxr = G.sess.max_read > SF_READ_CHUNK ? G.sess.max_read : SF_READ_CHUNK;
  long long piece = SF_READ_CHUNK;
  if (s.unit >= SF_READ_CHUNK && s.req_off >= s.unit_base) {
    long long left = s.unit - (s.req_off - s.unit_base) % s.unit;
    piece = left < maxr ? left : maxr;
  }
  return static_cast<int>(piece);
}

// Requests in flight for the call's own range.
int own_waiting(const read_call &c) {
  int n = 0;
  for (int k = 0; k < RS().count; ++k)
    if (rq(k).state == req_wait && rq(k).off < c.end) ++n;
  return n;
}

// Sends what the window allows: the call's own range in 32 KiB requests, at
// most `depth` of them in flight, then read-ahead beyond it. Over SSH the
// requests of one round go out in one channel write; the bytes and the frame
// count are the same as request by request. 0, or the failure code.
int fill(read_call &c) {
  sf_stream &s = RS();
  const long long stop = req_stop(c.h);
  const bool one_write = sftpc_mode() != sf_mode::fake;
  sf_buf_scope batch_s;
  sf_buf &batch = batch_s.b;
  int nb = 0;
  auto send_one = [&](int len) -> int {
    sf_req &r = rq(s.count);
    r = sf_req{};
    r.id = sftpc_take_id();
    r.off = s.req_off;
    r.len = len;
    r.sent_us = now_us();
    if (one_write) {
      put_read(&batch, c.h, r.id, r.off, len);
    } else {
      sf_buf one{};
      put_read(&one, c.h, r.id, r.off, len);
      if (pkt_end_send(&one) != 0) return sf_code();
    }
    ++s.count;
    ++nb;
    s.req_off += len;
    return 0;
  };
  const bool stop_clips = stop >= 0 && !c.h->past_size;
  int waiting = own_waiting(c);
  while (s.req_off < c.end && waiting < c.depth && s.count < SF_STREAM_REQS &&
         (stop < 0 || s.req_off < stop)) {
    long long left = c.end - s.req_off;
    if (int rc = send_one(left < SF_READ_CHUNK ? static_cast<int>(left) : SF_READ_CHUNK)) return rc;
    ++waiting;
  }
  if (G.read_ahead > 0 && s.sequential && s.req_off >= c.end) {
    const long long lim = c.end + s.window;
    while (s.req_off < lim && s.count < SF_STREAM_REQS && (stop < 0 || s.req_off < stop)) {
      long long piece = ra_piece();
      if (stop_clips && piece > stop - s.req_off) piece = stop - s.req_off;
      if (piece > LLONG_MAX - s.req_off) piece = LLONG_MAX - s.req_off;
      if (piece <= 0) break;
      if (int rc = send_one(static_cast<int>(piece))) return rc;
    }
  }
  if (one_write && nb > 0) {
    if (batch.oom) return fail(TWSFTPC_E_OOM, "out of memory building a packet");
    if (sftpc_io_send(&batch) != 0) return sf_code();
    for (int k = 1; k < nb; ++k) sftpc_frames_inc();
  }
  return 0;
}

// Files the bytes of a DATA answer to request r: straight into the caller's
// buffer when the request lies inside the call, else staged in the request.
int take_data(read_call &c, sf_req &r, unsigned n, size_t extra) {
  unsigned char *dst;
  if (r.off >= c.off && r.off + r.len <= c.end) {
    dst = c.out + (r.off - c.off);
    r.direct = 1;
  } else {
    if (r.data.resize(n) != 0) return fail(TWSFTPC_E_OOM, "out of memory");
    dst = r.data.data();
  }
  if (n > 0)
    if (int rc = sftpc_io_read(dst, n, c.tmo)) return rc;
  // Bytes behind the data (none from a version 3 server) are read past.
  if (int rc = skip_bytes(extra, c.tmo)) return rc;
  r.state = req_data;
  r.n = static_cast<int>(n);
  sf_stream &s = RS();
  s.bytes += n;
  long long lat = now_us() - r.sent_us;
  if (s.rtt_us < 0 || lat < s.rtt_us) s.rtt_us = lat;
  if (c.h->size >= 0 && r.off + n > c.h->size && n > 0) s.grown = 1;
  return 0;
}

// Marks the call's failure `rc` as a malformed answer (not a failed read).
int malformed(read_call &c, int rc) {
  c.malformed = true;
  return rc;
}

// Reads one reply and files it with its request. A DATA answer is read in
// place (its header first, then the bytes straight to where they belong),
// sparing a copy of every file byte; anything else is read whole. 0 (also
// for an owed answer, consumed), or the failure code.
int read_one(read_call &c) {
  unsigned char head[SF_HEAD_LEN + 4];  // length, type, id, data length
  unsigned len = 0;
  if (int rc = rep_head(head, &len, c.tmo)) return rc;
  if (sf_reader(head, 5, 4).u8() == SSH_FXP_DATA && len >= 9) {
    if (int rc = sftpc_io_read(head + 5, 8, c.tmo)) return rc;
    sf_reader hr(head, sizeof head, 5);
    unsigned id = hr.u32();
    unsigned n = hr.u32();
    sf_req *r = req_of(id);
    if (!r || r->state != req_wait) {
      if (int rc = skip_bytes(len - 9, c.tmo)) return rc;
      return !r && sftpc_owed_take(id) ? 0 : malformed(c, fail(TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", id));
    }
    if (n > len - 9 || n > static_cast<unsigned>(r->len)) {
      if (int rc = skip_bytes(len - 9, c.tmo)) return rc;
      return malformed(c, fail(TWSFTPC_E_PROTOCOL, "%s", n > len - 9 ? "DATA: short" : "DATA longer than requested"));
    }
    return take_data(c, *r, n, len - 9 - n);
  }
  sf_rep_scope r_s;
  sf_rep &rep = r_s.r;
  if (int rc = rep_finish(&rep, head, 5, c.tmo)) return rc;
  sf_req *r = req_of(rep.id);
  if (!r || r->state != req_wait)
    return !r && sftpc_owed_take(rep.id) ? 0 : malformed(c, fail(TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", rep.id));
  if (rep.type == SSH_FXP_STATUS) {
    unsigned st = rep.rd.u32();
    if (!rep.rd.ok()) return malformed(c, fail(TWSFTPC_E_PROTOCOL, "READ: STATUS without a code"));
    r->state = req_status;
    r->st = st;
    return 0;
  }
  if (rep.type == SSH_FXP_DATA) {
    // Only a DATA too short to carry its length comes this way.
    return malformed(c, fail(TWSFTPC_E_PROTOCOL, "DATA: no length"));
  }
  unsigned t = rep.type;
  return malformed(c, fail(TWSFTPC_E_PROTOCOL, "READ answered %u", t));
}

// Consumes the answers of every request still in flight, so the next request
// on the session meets its own answer; answered ones are released. The
// request at the head stays when `keep_head`. 0, or the failed read's code
// (the requests left become owed).
int drain_rest(read_call &c, bool keep_head) {
  sf_stream &s = RS();
  const int from = keep_head ? 1 : 0;
  while (s.count > from) {
    bool waiting = false;
    for (int k = from; k < s.count; ++k) waiting = waiting || rq(k).state == req_wait;
    if (!waiting) break;
    if (int rc = read_one(c)) return rc;
  }
  while (s.count > from) {
    // Released from the back, so a kept head stays where it is.
    rq(s.count - 1) = sf_req{};
    --s.count;
  }
  s.req_off = s.count > 0 ? rq(0).off + rq(0).len : c.off + c.got;
  return 0;
}

// The call ends early (short data, EOF or an error at `at`): the rest of the
// stream is consumed and the stream goes on from where the call stopped.
// The result stays c.got unless draining failed with nothing read.
bool end_early(read_call &c, bool keep_head) {
  int dr = drain_rest(c, keep_head);
  c.result = c.got;
  if (dr != 0) {
    if (c.got == 0) c.result = dr;
    stream_abandon();
  }
  return true;
}

// Hands over what has arrived, in file order from the oldest request: true
// when the call is decided (c.result), false when it needs more answers.
bool deliver(read_call &c) {
  sf_stream &s = RS();
  const int want = static_cast<int>(c.end - c.off);
  while (s.count > 0) {
    if (c.got == want) break;
    sf_req &r = rq(0);
    if (r.state == req_wait) return false;
    if (r.state == req_status) {
      G.last_status = r.st;
      if (c.got > 0) return end_early(c, true);  // told to the call that reaches it
      const unsigned st = r.st;
      req_pop();
      end_early(c, false);
      if (st != SSH_FX_EOF && st != SSH_FX_OK)
        c.result = fail(err_of_status(st), "READ: %s", twsftpc_status_name(st));
      return true;
    }
    const int avail = r.n - r.taken;
    int k = want - c.got < avail ? want - c.got : avail;
    if (!r.direct && k > 0) memcpy(c.out + c.got, r.data.data() + r.taken, static_cast<size_t>(k));
    c.got += k;
    r.taken += k;
    if (r.taken < r.n) break;  // the rest is for the next call
    const bool short_answer = r.n < r.len;
    req_pop();
    if (short_answer) return end_early(c, false);
  }
  if (c.got < want) return false;
  c.result = c.got;
  return true;
}

// Grows the read-ahead window towards twice the measured bandwidth x round
// trip, and the channel's receive window with it.
void window_update(const read_call &c) {
  sf_stream &s = RS();
  const long long now = now_us();
  if (s.mark_us == 0) {
    s.mark_us = now;
    s.mark_bytes = s.bytes;
  }
  const long long cap = G.read_ahead;
  if (s.window < SF_READ_AHEAD_MIN) s.window = SF_READ_AHEAD_MIN;
  if (s.window > cap) s.window = cap;
  const long long span = now - s.mark_us;
  const long long rtt = s.rtt_us > 0 ? s.rtt_us : 0;
  if (span < 2 * rtt || span < 10000) return;
  const long long target = 2 * (s.bytes - s.mark_bytes) * rtt / span;
  s.mark_us = now;
  s.mark_bytes = s.bytes;
  if (target > s.window) s.window = target < cap ? target : cap;
  if (sftpc_mode() == sf_mode::ssh) {
    long long need = s.window + static_cast<long long>(c.depth) * SF_READ_CHUNK + SF_READ_BIG;
    twsshc_channel_window(sftpc_ssh(), sftpc_chan(), static_cast<unsigned>(need));
  }
}

// The call's result after a failure: the bytes delivered so far for a
// transport failure, the failure itself for a malformed answer; the stream is
// given up either way.
int call_failed(read_call &c, int rc) {
  {
    keep_error keep;
    stream_abandon();
  }
  if (!c.malformed && c.got > 0) {
    sf_set_code(0);
    return c.got;
  }
  return rc;
}

// Reads [off, off + len) of handle idx through the stream. `sequential`
// says the caller reads the handle in order from here (read-ahead at once).
int stream_read(int idx, sf_handle *h, long long off, unsigned char *buf, int len, bool sequential) {
  sf_stream &s = RS();
  if (s.hidx != idx || off != s.next_off) {
    stream_start(idx, off);
    if (!sftpc_session_open()) return fail(TWSFTPC_E_NETWORK, "session ended: %s", sf_error());
    s.sequential = sequential ? 1 : 0;
    s.unit_base = off;
    s.unit = len;
  } else {
    if (!s.sequential || s.unit != len) {
      s.unit = len;
      s.unit_base = off;
    }
    // A call that found the EOF asks again only for its own range: a caller
    // waiting for a file to grow does not send a window of READs each time.
    s.sequential = s.at_eof ? 0 : 1;
  }
  // The depth reported is the last round a call of this length sends
  // without read-ahead: its 32 KiB requests in rounds of the depth.
  const int nreq = static_cast<int>((static_cast<long long>(len) + SF_READ_CHUNK - 1) / SF_READ_CHUNK);
  G.sess.last_depth = (nreq - 1) % read_depth() + 1;
  read_call c;
  c.h = h;
  c.off = off;
  c.end = off + len;
  c.out = buf;
  c.tmo = sftpc_timeout();
  c.depth = read_depth();
  for (;;) {
    if (deliver(c)) break;
    if (int rc = fill(c)) return call_failed(c, rc);
    if (int rc = read_one(c)) return call_failed(c, rc);
  }
  if (c.result < 0) {
    stream_abandon();
    return c.result;
  }
  s.next_off = off + c.result;
  s.at_eof = c.result == 0;
  window_update(c);
  return c.result;
}

// Checks the arguments of twsftpc_read_at and cuts *len to what the file
// (or the largest offset) leaves: 1 to read, 0 when there is nothing to
// read, or the failure code.
int read_at_check(int idx, long long off, const void *buf, int *len, sf_handle **out) {
  sf_handle *h = hget(idx);
  if (!h) return fail(TWSFTPC_E_INVALID_ARG, "read_at: bad handle");
  if (*len < 0 || (!buf && *len != 0)) return fail(TWSFTPC_E_INVALID_ARG, "read_at: bad buffer");
  if (!sftpc_session_open()) return fail(TWSFTPC_E_NO_SESSION, "not connected");
  if (*len == 0) return 0;
  if (h->size >= 0 && !h->past_size) {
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

int read_at(int idx, long long off, void *buf, int len, bool sequential) {
  g_init();
  sf_set_code(0);
  sf_handle *h = nullptr;
  int go = read_at_check(idx, off, buf, &len, &h);
  if (go <= 0) return go;
  return stream_read(idx, h, off, static_cast<unsigned char *>(buf), len, sequential);
}

// ---- the server's limits (limits@openssh.com) ---------------------------------

constexpr unsigned char k_fxp_extended = 200;        // SSH_FXP_EXTENDED
constexpr unsigned char k_fxp_extended_reply = 201;  // SSH_FXP_EXTENDED_REPLY
constexpr char k_limits_ext[] = "limits@openssh.com";

// Asks the server's limits once per session when it offers the extension,
// without waiting: the answer comes before the next request's and is taken
// by the reply reader (sftpc_reply_consumed).
void limits_ask() {
  if (!G.sess.has_limits || G.sess.max_read != 0) return;
  G.sess.max_read = SF_READ_CHUNK;  // until the answer says more
  sf_buf b{};
  G.sess.limits_id = sftpc_take_id();
  pkt_begin(&b, k_fxp_extended, G.sess.limits_id);
  sf_buf_cstr(&b, k_limits_ext);
  if (pkt_end_send(&b) != 0) G.sess.limits_id = 0;
}

// The limits answer: max-packet-length, max-read-length, max-write-length,
// max-open-handles (uint64 each; 0 where the server names no limit). READs
// grow up to the read length the server serves whole, within our packet cap.
void limits_take(sf_rep *r) {
  G.sess.limits_id = 0;
  if (r->type != k_fxp_extended_reply) return;
  sf_reader &rd = r->rd;
  unsigned long long max_packet = rd.u64();
  unsigned long long max_read = rd.u64();
  if (!rd.ok() || max_read == 0) return;
  if (max_packet != 0 && max_read + 13 > max_packet) max_read = max_packet > 13 ? max_packet - 13 : 0;
  if (max_read > static_cast<unsigned long long>(SF_READ_BIG)) max_read = SF_READ_BIG;
  if (max_read > static_cast<unsigned long long>(SF_READ_CHUNK)) G.sess.max_read = static_cast<int>(max_read);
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

bool sftpc_owed_take(unsigned id) {
  sf_owed &o = G.sess.owed;
  for (int k = 0; k < o.n; ++k) {
    if (o.id[k] == id) {
      o.id[k] = o.id[--o.n];
      return true;
    }
  }
  return false;
}

bool sftpc_reply_consumed(sf_rep *r) {
  if (G.sess.limits_id != 0 && r->id == G.sess.limits_id) {
    limits_take(r);
    return true;
  }
  if (sftpc_owed_take(r->id)) return true;
  if (req_of(r->id)) {
    // Another request was sent while READs of the stream were in flight:
    // the stream is given up and this answer consumed with it.
    stream_abandon();
    sftpc_owed_take(r->id);
    return true;
  }
  return false;
}

void sftpc_version_exts(sf_reader &rd) {
  while (rd.ok() && rd.left() > 0) {
    size_t nlen = 0, dlen = 0;
    const unsigned char *name = rd.str(&nlen, SF_MAX_PACKET);
    rd.str(&dlen, SF_MAX_PACKET);
    if (rd.ok() && name && nlen == sizeof k_limits_ext - 1 && memcmp(name, k_limits_ext, nlen) == 0)
      G.sess.has_limits = 1;
  }
}

int twsftpc_open(const char *path) {
  g_init();
  if (!path) return fail(TWSFTPC_E_INVALID_ARG, "path: NULL");
  if (!sftpc_session_open()) return fail(TWSFTPC_E_NO_SESSION, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout();

  limits_ask();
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
  h.past_size = 0;
  ++G.sess.nh;
  return slot + 1;
}

long long twsftpc_size(int idx) {
  g_init();
  sf_handle *h = hget(idx);
  if (!h) return fail(TWSFTPC_E_INVALID_ARG, "size: bad handle");
  return h->size;
}

int twsftpc_read_at(int idx, long long off, void *buf, int len) { return read_at(idx, off, buf, len, false); }

int twsftpc_read_past_size(int idx) {
  g_init();
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return fail(TWSFTPC_E_INVALID_ARG, "read_past_size: bad handle");
  h->past_size = 1;
  return 0;
}

void twsftpc_close(int idx) {
  g_init();
  sf_set_code(0);
  sf_handle *h = hget(idx);
  if (!h) return;
  if (RS().hidx == idx) stream_abandon();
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

int twsftpc_set_read_ahead(int max_bytes) {
  g_init();
  sf_set_code(0);
  if (max_bytes < 0 || max_bytes > SF_READ_AHEAD_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "read-ahead 0..%d bytes", SF_READ_AHEAD_MAX);
  G.read_ahead = max_bytes;
  RS().window = 0;  // the next stream starts small again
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
  // The size seen at open may be stale (a file being written) or wrong (0
  // for many virtual files): the read goes on to the server's EOF.
  const long long size_at_open = twsftpc_size(idx);
  twsftpc_read_past_size(idx);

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
      r = read_at(idx, total, dst, cap - static_cast<int>(total), true);
    } else {
      dst = scratch.data();
      r = read_at(idx, total, dst, chunk, true);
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
  sf_set_code(0);
  if (size_at_open >= 0 && total != size_at_open && !(out && total == cap && cap < size_at_open))
    sf_set_error("read_file: the size changed during the read (%lld at open, %lld read)", size_at_open, total);
  return total;
}
