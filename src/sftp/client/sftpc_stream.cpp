// The read stream of the handle being read: a sliding window of READ
// requests within a call and read-ahead across calls that continue where the
// last one ended, every answer matched to its request by id, the answers of
// abandoned READs (the owed ids) consumed where they arrive, and the
// server's read limits.
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"

namespace {

// States of a request of the read stream.
enum : int { req_wait = 0, req_data = 1, req_status = 2 };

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

sf_stream &RS(sf_session &s) { return s.sess.rs; }

// The k-th request in flight, from the oldest.
sf_req &rq(sf_session &s, int k) { return RS(s).q[(RS(s).head + k) % SF_STREAM_REQS]; }

sf_req *req_of(sf_session &s, unsigned id) {
  sf_stream &rs = RS(s);
  for (int k = 0; k < rs.count; ++k)
    if (rq(s, k).id == id) return &rq(s, k);
  return nullptr;
}

void req_pop(sf_session &s) {
  sf_stream &rs = RS(s);
  rq(s, 0) = sf_req{};  // releases (and wipes) staged bytes
  rs.head = (rs.head + 1) % SF_STREAM_REQS;
  --rs.count;
}

bool owed_has_room(sf_session &s) { return s.sess.owed.n < SF_OWED_MAX; }

// Reads past `n` bytes of the reply being read.
int skip_bytes(sf_session &s, size_t n, int tmo) {
  while (n > 0) {
    unsigned char sink[4096];
    size_t k = n < sizeof sink ? n : sizeof sink;
    if (int rc = sftpc_io_read(s, sink, k, tmo)) return rc;
    n -= k;
  }
  return 0;
}

// Reads replies until no owed answer is left: used only when the owed list
// is full, which takes abandoning two full windows before either was read.
int owed_drain(sf_session &s, int tmo) {
  while (s.sess.owed.n > 0) {
    sf_rep_scope r_s;
    unsigned char head[5];
    unsigned len = 0;
    if (int rc = rep_head(s, head, &len, tmo)) return rc;
    if (int rc = rep_finish(s, &r_s.r, head, sizeof head, tmo)) return rc;
    if (!sftpc_owed_take(s, r_s.r.id)) {
      unsigned id = r_s.r.id;
      return sf_fail(s, TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", id);
    }
  }
  return 0;
}

// Gives up every request of the stream: answers already read are released,
// those still in flight become owed, to be consumed where they arrive. What
// was learnt of the link (round trip and window) is kept for the next stream.
void stream_abandon_all(sf_session &s) {
  sf_stream &rs = RS(s);
  for (int k = 0; k < rs.count; ++k) {
    sf_req &r = rq(s, k);
    if (r.state == req_wait) {
      if (!owed_has_room(s) && owed_drain(s, sftpc_timeout(s)) != 0) {
        // The session can no longer tell answers apart: end it.
        keep_error keep(s);
        sftpc_session_reset(s);
        return;
      }
      s.sess.owed.id[s.sess.owed.n++] = r.id;
    }
  }
  // A run given up with read-ahead still unused tells how far the next
  // handles are likely to be read.
  if (rs.hidx != 0 && rs.count > 0 && rs.calls > 0 && rs.next_off > rs.start_off)
    rs.run_hint = rs.next_off - rs.start_off;
  const long long rtt = rs.rtt_us, window = rs.window, hint = rs.run_hint;
  tw_reset(rs);
  rs.rtt_us = rtt;
  rs.window = window;
  rs.run_hint = hint;
}

// Starts the stream of handle `idx` at `off`.
void stream_start(sf_session &s, int idx, long long off) {
  stream_abandon_all(s);
  sf_stream &rs = RS(s);
  rs.hidx = idx;
  rs.next_off = off;
  rs.req_off = off;
  rs.start_off = off;
}

// The read-ahead window in force: what the stream has grown to, never below
// the floor nor above the setting.
long long ra_window(const sf_session &s) {
  const long long cap = s.read_ahead;
  long long w = s.sess.rs.window;
  if (w < SF_READ_AHEAD_MIN) w = SF_READ_AHEAD_MIN;
  return w < cap ? w : cap;
}

// Lets the channel carry `bytes` of answers in flight at any time: the
// channel refills its window once half is used, so it holds twice that. What
// the server queues on the link is bounded by the READs asked, not by the
// channel.
void chan_window_for(sf_session &s, long long bytes) {
  if (sftpc_mode(s) != sf_mode::ssh) return;
  long long need = 2 * bytes + SF_READ_CHUNK;
  if (need > UINT_MAX) need = UINT_MAX;
  twsshc_channel_window(s.ssh.get(), sftpc_chan(s), static_cast<unsigned>(need));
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
  long long lead = 0;  // read-ahead of a handle's first call after the open (0: none)
  bool malformed = false;  // the failure is a malformed answer, not a failed read
};

// No request starts at or beyond this offset: the size saved at open, or,
// for a handle read to its EOF, one probe at the size until data shows the
// file goes on (-1: no limit).
long long req_stop(sf_session &s, const sf_handle *h) {
  if (h->size < 0) return -1;
  if (!h->past_size) return h->size;
  return RS(s).grown ? -1 : h->size + 1;
}

// Bytes of the next read-ahead request: whole units of the caller's call
// length where those are at least 32 KiB (so each answer lands straight in
// a caller's buffer), at most what the server serves in one READ.
int ra_piece(sf_session &s) {
  sf_stream &rs = RS(s);
  const long long maxr = s.sess.max_read > SF_READ_CHUNK ? s.sess.max_read : SF_READ_CHUNK;
  long long piece = SF_READ_CHUNK;
  if (rs.unit >= SF_READ_CHUNK && rs.req_off >= rs.unit_base) {
    long long left = rs.unit - (rs.req_off - rs.unit_base) % rs.unit;
    piece = left < maxr ? left : maxr;
  }
  return static_cast<int>(piece);
}

// Requests in flight for the call's own range.
int own_waiting(sf_session &s, const read_call &c) {
  int n = 0;
  for (int k = 0; k < RS(s).count; ++k)
    if (rq(s, k).state == req_wait && rq(s, k).off < c.end) ++n;
  return n;
}

// Sends what the window allows: the call's own range in 32 KiB requests, at
// most `depth` of them in flight, then read-ahead beyond it. Over SSH the
// requests of one round go out in one channel write; the bytes and the frame
// count are the same as request by request. 0, or the failure code.
int fill(sf_session &s, read_call &c) {
  sf_stream &rs = RS(s);
  long long stop = req_stop(s, c.h);
  // A call at or beyond the end known so far still asks once for its own
  // range: the server answers EOF, or data when the file grew. Without it
  // nothing would be in flight for the call to wait on.
  if (stop >= 0 && stop <= c.off) stop = c.off + 1;
  const bool one_write = sftpc_mode(s) != sf_mode::fake;
  sf_buf_scope batch_s;
  sf_buf &batch = batch_s.b;
  int nb = 0;
  auto send_one = [&](int len) -> int {
    sf_req &r = rq(s, rs.count);
    r = sf_req{};
    r.id = sftpc_take_id(s);
    r.off = rs.req_off;
    r.len = len;
    r.sent_us = static_cast<long long>(plat_now_us());
    if (one_write) {
      put_read(&batch, c.h, r.id, r.off, len);
    } else {
      sf_buf one{};
      put_read(&one, c.h, r.id, r.off, len);
      if (pkt_end_send(s, &one) != 0) return sf_code(s);
    }
    ++rs.count;
    ++nb;
    rs.req_off += len;
    return 0;
  };
  const bool stop_clips = stop >= 0 && !c.h->past_size;
  const bool ahead = s.read_ahead > 0 && rs.sequential;
  // A stream read in order keeps at least the read-ahead floor in flight
  // within a call too, whatever the depth and the length of the calls.
  int depth = c.depth;
  if (ahead) {
    const long long floor_reqs = ra_window(s) / SF_READ_CHUNK;
    if (floor_reqs > depth) depth = static_cast<int>(floor_reqs < SF_STREAM_REQS ? floor_reqs : SF_STREAM_REQS);
  }
  int waiting = own_waiting(s, c);
  while (rs.req_off < c.end && waiting < depth && rs.count < SF_STREAM_REQS &&
         (stop < 0 || rs.req_off < stop)) {
    long long left = c.end - rs.req_off;
    if (int rc = send_one(left < SF_READ_CHUNK ? static_cast<int>(left) : SF_READ_CHUNK)) return rc;
    ++waiting;
  }
  if (!ahead && c.lead > 0 && rs.req_off >= c.end) {
    // The first call on a handle just opened: the next call's READs would
    // reach the server a round trip after it sent this call's last byte,
    // and the link would stand idle in the middle of its ramp. These keep
    // the server sending until they come. (They go with the call's own
    // READs: sent later, the link idles part of that round trip all the
    // same, and the stream ramps no faster than without them.)
    long long lim = c.end + c.lead;
    if (!rs.declared && rs.run_hint > 0 && rs.start_off + rs.run_hint < lim) lim = rs.start_off + rs.run_hint;
    while (rs.req_off < lim && rs.count < SF_STREAM_REQS && (stop < 0 || rs.req_off < stop)) {
      long long piece = lim - rs.req_off < SF_READ_CHUNK ? lim - rs.req_off : SF_READ_CHUNK;
      if (stop_clips && piece > stop - rs.req_off) piece = stop - rs.req_off;
      if (piece <= 0) break;
      if (int rc = send_one(static_cast<int>(piece))) return rc;
    }
  }
  if (ahead && rs.req_off >= c.end) {
    // The window counts from the next byte the caller takes, so what is in
    // flight is the window itself (and no more) whatever the call length;
    // the setting bounds what lies beyond the call.
    const long long w = RS(s).window > SF_READ_AHEAD_MIN ? RS(s).window : SF_READ_AHEAD_MIN;
    long long lim = c.off + c.got + w;
    if (lim > c.end + s.read_ahead) lim = c.end + s.read_ahead;
    // Handles read in runs of about the same length (a browser's previews)
    // are read ahead only to where the last run stopped, until this one
    // goes past it; a caller that said it reads the whole handle is not held.
    if (!rs.declared && rs.run_hint > 0 && c.end - rs.start_off <= rs.run_hint) {
      const long long hint_end = rs.start_off + rs.run_hint;
      if (hint_end < lim) lim = hint_end;
    }
    while (rs.req_off < lim && rs.count < SF_STREAM_REQS && (stop < 0 || rs.req_off < stop)) {
      long long piece = ra_piece(s);
      if (stop_clips && piece > stop - rs.req_off) piece = stop - rs.req_off;
      if (piece > LLONG_MAX - rs.req_off) piece = LLONG_MAX - rs.req_off;
      if (piece <= 0) break;
      if (int rc = send_one(static_cast<int>(piece))) return rc;
    }
  }
  if (one_write && nb > 0) {
    if (batch.oom) return sf_fail(s, TWSFTPC_E_OOM, "out of memory building a packet");
    if (sftpc_io_send(s, &batch) != 0) return sf_code(s);
    for (int k = 1; k < nb; ++k) sftpc_frames_inc(s);
  }
  return 0;
}

// Files the bytes of a DATA answer to request r: straight into the caller's
// buffer when the request lies inside the call, else staged in the request.
int take_data(sf_session &s, read_call &c, sf_req &r, unsigned n, size_t extra) {
  unsigned char *dst;
  if (r.off >= c.off && r.off + r.len <= c.end) {
    dst = c.out + (r.off - c.off);
    r.direct = 1;
  } else {
    if (r.data.resize(n) != 0) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
    dst = r.data.data();
  }
  if (n > 0)
    if (int rc = sftpc_io_read(s, dst, n, c.tmo)) return rc;
  // Bytes behind the data (none from a version 3 server) are read past.
  if (int rc = skip_bytes(s, extra, c.tmo)) return rc;
  r.state = req_data;
  r.n = static_cast<int>(n);
  sf_stream &rs = RS(s);
  rs.bytes += n;
  long long lat = static_cast<long long>(plat_now_us()) - r.sent_us;
  if (rs.rtt_us < 0 || lat < rs.rtt_us) rs.rtt_us = lat;
  if (c.h->size >= 0 && r.off + n > c.h->size && n > 0) rs.grown = 1;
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
int read_one(sf_session &s, read_call &c) {
  unsigned char head[SF_HEAD_LEN + 4];  // length, type, id, data length
  unsigned len = 0;
  if (int rc = rep_head(s, head, &len, c.tmo)) return rc;
  if (sf_reader(head, 5, 4).u8() == SSH_FXP_DATA && len >= 9) {
    if (int rc = sftpc_io_read(s, head + 5, 8, c.tmo)) return rc;
    sf_reader hr(head, sizeof head, 5);
    unsigned id = hr.u32();
    unsigned n = hr.u32();
    sf_req *r = req_of(s, id);
    if (!r || r->state != req_wait) {
      if (int rc = skip_bytes(s, len - 9, c.tmo)) return rc;
      return !r && sftpc_owed_take(s, id) ? 0 : malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", id));
    }
    if (n > len - 9 || n > static_cast<unsigned>(r->len)) {
      if (int rc = skip_bytes(s, len - 9, c.tmo)) return rc;
      return malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "%s", n > len - 9 ? "DATA: short" : "DATA longer than requested"));
    }
    return take_data(s, c, *r, n, len - 9 - n);
  }
  sf_rep_scope r_s;
  sf_rep &rep = r_s.r;
  if (int rc = rep_finish(s, &rep, head, 5, c.tmo)) return rc;
  sf_req *r = req_of(s, rep.id);
  if (!r || r->state != req_wait)
    return !r && sftpc_owed_take(s, rep.id) ? 0 : malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "READ: answer to no request (id %u)", rep.id));
  if (rep.type == SSH_FXP_STATUS) {
    unsigned st = rep.rd.u32();
    if (!rep.rd.ok()) return malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "READ: STATUS without a code"));
    r->state = req_status;
    r->st = st;
    return 0;
  }
  if (rep.type == SSH_FXP_DATA) {
    // Only a DATA too short to carry its length comes this way.
    return malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "DATA: no length"));
  }
  unsigned t = rep.type;
  return malformed(c, sf_fail(s, TWSFTPC_E_PROTOCOL, "READ answered %u", t));
}

// Consumes the answers of every request still in flight, so the next request
// on the session meets its own answer; answered ones are released. The
// request at the head stays when `keep_head`. 0, or the failed read's code
// (the requests left become owed).
int drain_rest(sf_session &s, read_call &c, bool keep_head) {
  sf_stream &rs = RS(s);
  const int from = keep_head ? 1 : 0;
  while (rs.count > from) {
    bool waiting = false;
    for (int k = from; k < rs.count; ++k) waiting = waiting || rq(s, k).state == req_wait;
    if (!waiting) break;
    if (int rc = read_one(s, c)) return rc;
  }
  while (rs.count > from) {
    // Released from the back, so a kept head stays where it is.
    rq(s, rs.count - 1) = sf_req{};
    --rs.count;
  }
  rs.req_off = rs.count > 0 ? rq(s, 0).off + rq(s, 0).len : c.off + c.got;
  return 0;
}

// The call ends early (short data, EOF or an error at `at`): the rest of the
// stream is consumed and the stream goes on from where the call stopped.
// The result stays c.got unless draining failed with nothing read.
bool end_early(sf_session &s, read_call &c, bool keep_head) {
  int dr = drain_rest(s, c, keep_head);
  c.result = c.got;
  if (dr != 0) {
    if (c.got == 0) c.result = dr;
    stream_abandon_all(s);
  }
  return true;
}

// Hands over what has arrived, in file order from the oldest request: true
// when the call is decided (c.result), false when it needs more answers.
bool deliver(sf_session &s, read_call &c) {
  sf_stream &rs = RS(s);
  const int want = static_cast<int>(c.end - c.off);
  while (rs.count > 0) {
    if (c.got == want) break;
    sf_req &r = rq(s, 0);
    if (r.state == req_wait) return false;
    if (r.state == req_status) {
      s.last_status = r.st;
      if (c.got > 0) return end_early(s, c, true);  // told to the call that reaches it
      const unsigned st = r.st;
      req_pop(s);
      end_early(s, c, false);
      if (st != SSH_FX_EOF && st != SSH_FX_OK)
        c.result = sf_fail(s, err_of_status(st), "READ: %s", twsftpc_status_name(st));
      return true;
    }
    const int avail = r.n - r.taken;
    int k = want - c.got < avail ? want - c.got : avail;
    if (!r.direct && k > 0) memcpy(c.out + c.got, r.data.data() + r.taken, static_cast<size_t>(k));
    c.got += k;
    r.taken += k;
    if (r.taken < r.n) break;  // the rest is for the next call
    const bool short_answer = r.n < r.len;
    req_pop(s);
    if (short_answer) return end_early(s, c, false);
  }
  if (c.got < want) return false;
  c.result = c.got;
  return true;
}

// Grows the read-ahead window towards twice the measured bandwidth x round
// trip, and the channel's receive window with it.
void window_update(sf_session &s, const read_call &c) {
  sf_stream &rs = RS(s);
  const long long now = static_cast<long long>(plat_now_us());
  if (rs.mark_us == 0) {
    rs.mark_us = now;
    rs.mark_bytes = rs.bytes;
  }
  const long long cap = s.read_ahead;
  rs.window = ra_window(s);
  const long long span = now - rs.mark_us;
  const long long rtt = rs.rtt_us > 0 ? rs.rtt_us : 0;
  if (span < 2 * rtt || span < 10000) return;
  const long long target = 2 * (rs.bytes - rs.mark_bytes) * rtt / span;
  rs.mark_us = now;
  rs.mark_bytes = rs.bytes;
  if (target > rs.window) rs.window = target < cap ? target : cap;
  const long long own = static_cast<long long>(c.depth) * SF_READ_CHUNK;
  chan_window_for(s, rs.window > own ? rs.window : own);
}

// The call's result after a failure: the bytes delivered so far for a
// transport failure, the failure itself for a malformed answer; the stream is
// given up either way.
int call_failed(sf_session &s, read_call &c, int rc) {
  {
    keep_error keep(s);
    stream_abandon_all(s);
  }
  if (!c.malformed && c.got > 0) {
    sf_set_code(s, 0);
    return c.got;
  }
  return rc;
}

// Reads [off, off + len) of handle idx through the stream. `sequential`
// says the caller reads the handle in order from here (read-ahead at once).
int stream_read(sf_session &s, int idx, sf_handle *h, long long off, unsigned char *buf, int len, bool sequential) {
  sf_stream &rs = RS(s);
  const bool fresh = rs.hidx != idx || off != rs.next_off;
  if (fresh || rs.calls == 0) {
    // A new stream, or the first call of one the open started: the READs
    // the open sent are kept.
    if (fresh) stream_start(s, idx, off);
    if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NETWORK, "session ended: %s", sf_error(s));
    rs.sequential = sequential ? 1 : 0;
    rs.declared = sequential ? 1 : 0;
    rs.unit_base = off;
    rs.unit = len;
    if (sequential && s.read_ahead > 0) chan_window_for(s, ra_window(s));
  } else {
    if (!rs.sequential || rs.unit != len) {
      rs.unit = len;
      rs.unit_base = off;
    }
    // A call that found the EOF asks again only for its own range: a caller
    // waiting for a file to grow does not send a window of READs each time.
    rs.sequential = rs.at_eof ? 0 : 1;
  }
  // The depth reported is the last round a call of this length sends
  // without read-ahead: its 32 KiB requests in rounds of the depth.
  const int nreq = static_cast<int>((static_cast<long long>(len) + SF_READ_CHUNK - 1) / SF_READ_CHUNK);
  s.sess.last_depth = (nreq - 1) % sftpc_read_depth(s) + 1;
  read_call c;
  c.h = h;
  c.off = off;
  c.end = off + len;
  c.out = buf;
  c.tmo = sftpc_timeout(s);
  c.depth = sftpc_read_depth(s);
  // A handle read from its start right after the open (the first call of
  // the stream the open started) is most likely read on: that call reads
  // ahead twice what it asks (what the link, still ramping up, carries while
  // the next call's READs travel). A call elsewhere (a seek) does not.
  if (!fresh && rs.calls == 0 && !sequential && s.read_ahead > 0) {
    c.lead = 2LL * len < ra_window(s) ? 2LL * len : ra_window(s);
    chan_window_for(s, len + c.lead);
  }
  for (;;) {
    if (deliver(s, c)) break;
    if (int rc = fill(s, c)) return call_failed(s, c, rc);
    if (int rc = read_one(s, c)) return call_failed(s, c, rc);
  }
  if (c.result < 0) {
    stream_abandon_all(s);
    return c.result;
  }
  rs.next_off = off + c.result;
  rs.at_eof = c.result == 0;
  ++rs.calls;
  window_update(s, c);
  return c.result;
}

// The open's READs: the whole of a small file, else one READ at its start,
// sent with no caller's buffer (their answers are staged until a call).
void open_ahead(sf_session &s, int idx, sf_handle *h) {
  if (sftpc_mode(s) != sf_mode::ssh || s.read_ahead <= 0 || h->size <= 0) return;
  stream_start(s, idx, 0);
  long long want = SF_READ_CHUNK;
  if (h->size <= SF_OPEN_WHOLE_MAX && h->size <= ra_window(s)) want = h->size;
  if (want > h->size) want = h->size;
  read_call c;
  c.h = h;
  c.off = 0;
  c.end = want;
  c.out = nullptr;
  c.tmo = sftpc_timeout(s);
  c.depth = SF_STREAM_REQS;
  chan_window_for(s, want);
  if (fill(s, c) != 0) {
    // The failure shows at the next call; nothing is left half-sent.
    keep_error keep(s);
    stream_abandon_all(s);
  }
}

// ---- the server's limits (limits@openssh.com) ---------------------------------

constexpr unsigned char k_fxp_extended = 200;        // SSH_FXP_EXTENDED
constexpr unsigned char k_fxp_extended_reply = 201;  // SSH_FXP_EXTENDED_REPLY
constexpr char k_limits_ext[] = "limits@openssh.com";

// Asks the server's limits once per session when it offers the extension,
// without waiting: the answer comes before the next request's and is taken
// by the reply reader (sftpc_reply_consumed).
void limits_ask_once(sf_session &s) {
  if (!s.sess.has_limits || s.sess.max_read != 0) return;
  s.sess.max_read = SF_READ_CHUNK;  // until the answer says more
  sf_buf b{};
  s.sess.limits_id = sftpc_take_id(s);
  pkt_begin(&b, k_fxp_extended, s.sess.limits_id);
  sf_buf_cstr(&b, k_limits_ext);
  if (pkt_end_send(s, &b) != 0) s.sess.limits_id = 0;
}

// The limits answer: max-packet-length, max-read-length, max-write-length,
// max-open-handles (uint64 each; 0 where the server names no limit). READs
// grow up to the read length the server serves whole, within our packet cap.
void limits_take(sf_session &s, sf_rep *r) {
  s.sess.limits_id = 0;
  if (r->type != k_fxp_extended_reply) return;
  sf_reader &rd = r->rd;
  unsigned long long max_packet = rd.u64();
  unsigned long long max_read = rd.u64();
  if (!rd.ok() || max_read == 0) return;
  if (max_packet != 0 && max_read + 13 > max_packet) max_read = max_packet > 13 ? max_packet - 13 : 0;
  if (max_read > static_cast<unsigned long long>(SF_READ_BIG)) max_read = SF_READ_BIG;
  if (max_read > static_cast<unsigned long long>(SF_READ_CHUNK)) s.sess.max_read = static_cast<int>(max_read);
}

}  // namespace

// READ requests kept in flight: the pipeline setting within 1..SF_MAX_PIPELINE.
int sftpc_read_depth(const sf_session &s) {
  int depth = s.pipeline;
  if (depth < 1) depth = 1;
  if (depth > SF_MAX_PIPELINE) depth = SF_MAX_PIPELINE;
  return depth;
}

bool sftpc_owed_take(sf_session &s, unsigned id) {
  sf_owed &o = s.sess.owed;
  for (int k = 0; k < o.n; ++k) {
    if (o.id[k] == id) {
      o.id[k] = o.id[--o.n];
      return true;
    }
  }
  return false;
}

bool sftpc_reply_consumed(sf_session &s, sf_rep *r) {
  if (s.sess.limits_id != 0 && r->id == s.sess.limits_id) {
    limits_take(s, r);
    return true;
  }
  if (sftpc_owed_take(s, r->id)) return true;
  if (req_of(s, r->id)) {
    // Another request was sent while READs of the stream were in flight:
    // the stream is given up and this answer consumed with it.
    stream_abandon_all(s);
    sftpc_owed_take(s, r->id);
    return true;
  }
  return false;
}

void sftpc_version_exts(sf_session &s, sf_reader &rd) {
  while (rd.ok() && rd.left() > 0) {
    size_t nlen = 0, dlen = 0;
    const unsigned char *name = rd.str(&nlen, SF_MAX_PACKET);
    rd.str(&dlen, SF_MAX_PACKET);
    if (rd.ok() && name && nlen == sizeof k_limits_ext - 1 && memcmp(name, k_limits_ext, nlen) == 0)
      s.sess.has_limits = 1;
  }
}


void sftpc_stream_abandon(sf_session &s) { stream_abandon_all(s); }

void sftpc_limits_ask(sf_session &s) { limits_ask_once(s); }

int sftpc_stream_read(sf_session &s, int idx, sf_handle *h, long long off, unsigned char *buf, int len,
                      bool sequential) {
  return stream_read(s, idx, h, off, buf, len, sequential);
}

void sftpc_stream_reset_window(sf_session &s) { RS(s).window = 0; }

void sftpc_stream_open_ahead(sf_session &s, int idx, sf_handle *h) { open_ahead(s, idx, h); }

void sftpc_owe(sf_session &s, unsigned id) {
  if (owed_has_room(s)) s.sess.owed.id[s.sess.owed.n++] = id;
}

void sftpc_note_rtt(sf_session &s, long long us) {
  sf_stream &rs = RS(s);
  if (us > 0 && (rs.rtt_us < 0 || us < rs.rtt_us)) rs.rtt_us = us;
}

int sftpc_stream_handle(const sf_session &s) { return s.sess.rs.hidx; }
