// Session core of the SFTP client: the session record and its default
// instance, the transport switch (SSH channel or in-process fake server) and
// the status and result-code tables (draft-ietf-secsh-filexfer-02).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/record.h"
#include "base/tw_version.h"
#include "sftp/client/sftpc_internal.h"
#include "ssh/twsshc.h"

namespace {

// The consumed front of the fake reply queue is dropped only when it has
// grown large, so reading a long queue costs linear time overall.
constexpr size_t k_fake_compact_min = 65536;

// Each SFTP status with its name and the client code it fails with; any
// status not listed is "UNKNOWN" and a protocol failure.
struct status_info {
  unsigned code;
  const char *name;
  int err;
};
constexpr status_info k_status[] = {
    {SSH_FX_OK, "OK", TWSFTPC_OK},
    {SSH_FX_EOF, "EOF", TWSFTPC_E_EOF},
    {SSH_FX_NO_SUCH_FILE, "NO_SUCH_FILE", TWSFTPC_E_NOTFOUND},
    {SSH_FX_PERMISSION_DENIED, "PERMISSION_DENIED", TWSFTPC_E_PERM},
    {SSH_FX_FAILURE, "FAILURE", TWSFTPC_E_PROTOCOL},
    {SSH_FX_BAD_MESSAGE, "BAD_MESSAGE", TWSFTPC_E_PROTOCOL},
    {SSH_FX_NO_CONNECTION, "NO_CONNECTION", TWSFTPC_E_PROTOCOL},
    {SSH_FX_CONNECTION_LOST, "CONNECTION_LOST", TWSFTPC_E_PROTOCOL},
    {SSH_FX_OP_UNSUPPORTED, "OP_UNSUPPORTED", TWSFTPC_E_UNSUPPORTED},
};

const status_info *status_of(unsigned st) {
  for (const auto &s : k_status)
    if (s.code == st) return &s;
  return nullptr;
}

constexpr const char *k_code_names[] = {
    "OK",        "NETWORK",    "HOSTKEY",     "AUTH",        "PROTOCOL", "NOTFOUND", "PERM",
    "NO_SESSION", "INVALID_ARG", "LIMIT",     "UNSUPPORTED", "BUFFER",   "EOF",      "OOM",
    "BUSY",
};

void fake_queue_compact(sf_session &s) {
  if (s.fake_off == 0) return;
  size_t left = s.fake_reply.n - s.fake_off;
  if (left) memmove(s.fake_reply.p, s.fake_reply.p + s.fake_off, left);
  s.fake_reply.n = left;
  s.fake_off = 0;
  if (s.fake_reply.p) s.fake_reply.p[left] = 0;
}

int fake_queue_append(sf_session &s, const unsigned char *d, size_t n) {
  if (n == 0) return 0;
  // Drop the consumed front before growing, once it is worth the move.
  if (s.fake_off > 0 && (s.fake_off == s.fake_reply.n ||
                         (s.fake_off >= k_fake_compact_min && s.fake_off * 2 >= s.fake_reply.n)))
    fake_queue_compact(s);
  if (sf_buf_reserve(&s.fake_reply, n) != 0) {
    s.fake_reply.oom = 0;  // the queue stays usable; this reply is lost
    return -1;
  }
  sf_buf_put(&s.fake_reply, d, n);
  return 0;
}

int io_send_fake(sf_session &s, const sf_buf *pkt) {
  if (s.hooks.swallow) {
    sftpc_frames_inc(s);
    if (s.hooks.on_send) s.hooks.on_send(s.hooks.on_send_ctx, pkt->p, pkt->n);
    return 0;
  }
  sf_buf_scope replies;
  sf_buf &out = replies.b;
  if (sf_fake_feed(s.fake, pkt->p, pkt->n, &out) != 0) return sf_fail(s, TWSFTPC_E_PROTOCOL, "fake server failed");
  if (out.oom || fake_queue_append(s, out.p, out.n) != 0)
    return sf_fail(s, TWSFTPC_E_OOM, "out of memory queueing the fake reply");
  sftpc_frames_inc(s);
  return 0;
}

// A channel read or write that timed out leaves a packet cut in the middle
// and a peer that does not answer: the session cannot go on, and every later
// exchange fails at once with that cause (the failure just recorded)
// instead of waiting for the time-out again.
int io_failed(sf_session &s, int rc, int ssh_rc) {
  if (ssh_rc == TWSSHC_E_TIMEOUT) snprintf(s.sess.lost, sizeof s.sess.lost, "%s", sf_error(s));
  return rc;
}

// A connection that ended because the server changed its host key at a
// re-exchange says so; every other channel failure is a network one.
int net_code(int ssh_rc) { return ssh_rc == TWSSHC_E_HOSTKEY ? TWSFTPC_E_HOSTKEY : TWSFTPC_E_NETWORK; }

// The direction a failed channel call names: the one whose failure ended
// the connection, whichever call met it (a MAC error on a received packet
// may end the wait of a write; a failed send, the wait of a read), else
// the call's own (always for a refused argument, which ended nothing).
const char *failed_side(sf_session &s, bool reading, int ssh_rc) {
  switch (ssh_rc == TWSSHC_E_ARG ? 0 : twsshc_end_side(s.ssh.get())) {
    case 1:
      return "channel write";
    case 2:
      return "channel read";
    default:
      return reading ? "channel read" : "channel write";
  }
}

int io_send_ssh(sf_session &s, const sf_buf *pkt) {
  if (s.sess.lost[0]) return sf_fail(s, TWSFTPC_E_NETWORK, "%s", s.sess.lost);
  int want = static_cast<int>(pkt->n);
  int r = twsshc_channel_write(s.ssh.get(), s.sess.chan, pkt->p, want);
  if (r < 0) return io_failed(s, sf_fail(s, net_code(r), "%s: %s", failed_side(s, false, r), twsshc_last_error(s.ssh.get())), r);
  if (r != want) return sf_fail(s, TWSFTPC_E_NETWORK, "channel write short (%d/%d)", r, want);
  sftpc_frames_inc(s);
  return 0;
}

int io_read_fake(sf_session &s, unsigned char *buf, size_t n) {
  size_t have = s.fake_reply.n - s.fake_off;
  if (have < n) return sf_fail(s, TWSFTPC_E_PROTOCOL, "fake reply short");
  if (n) memcpy(buf, s.fake_reply.p + s.fake_off, n);
  s.fake_off += n;
  if (s.fake_off == s.fake_reply.n) {
    s.fake_reply.n = 0;
    s.fake_off = 0;
    if (s.fake_reply.p) s.fake_reply.p[0] = 0;
  }
  return 0;
}

int io_read_ssh(sf_session &s, unsigned char *buf, size_t n, int timeout_ms) {
  if (s.sess.lost[0]) return sf_fail(s, TWSFTPC_E_NETWORK, "%s", s.sess.lost);
  size_t got = 0;
  while (got < n) {
    int r = twsshc_channel_read(s.ssh.get(), s.sess.chan, buf + got, static_cast<int>(n - got), timeout_ms);
    if (r == 0) return sf_fail(s, TWSFTPC_E_NETWORK, "channel EOF");
    if (r < 0) return io_failed(s, sf_fail(s, net_code(r), "%s: %s", failed_side(s, true, r), twsshc_last_error(s.ssh.get())), r);
    got += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace

// ---- errors -----------------------------------------------------------------

int err_of_status(unsigned st) {
  const status_info *s = status_of(st);
  return s ? s->err : TWSFTPC_E_PROTOCOL;
}

const char *twsftpc_strerror(int code) {
  if (code > TWSFTPC_OK || code < TWSFTPC_E_BUSY) return "UNKNOWN";
  return k_code_names[-code];
}

const char *twsftpc_status_name(unsigned st) {
  const status_info *s = status_of(st);
  return s ? s->name : "UNKNOWN";
}

const char *twsftpc_version(void) { return TW_VERSION_STRING; }

// ---- session record ---------------------------------------------------------

void listing_clear(sf_session &s) {
  // The count of listings goes on across resets: a caller holding a copy
  // tells a later listing from its own by it.
  unsigned gen = s.listing.gen;
  tw_reset(s.listing);
  s.listing.gen = gen;
}

void sftpc_record_reset(sf_session &s) {
  tw_reset(s.settings.get());
  tw_reset(s.sess);
  listing_clear(s);
  s.mode = sf_mode::ssh;
  s.pipeline = SF_DEFAULT_PIPELINE;
  s.read_ahead = SF_READ_AHEAD_MAX;
  s.list_depth = SF_DIR_REQS;
  s.last_list = sf_list_memo{};
  tw_reset(s.kept);
  s.last_status = 0;
  s.inited = 0;
}

sf_session::~sf_session() {
  sf_buf_free(&fake_reply);
  sf_fake_stop(fake);
}

void sf_session_free::operator()(sf_session *s) const {
  if (!s) return;
  if (s->inited) sftpc_session_reset(*s);
  delete s;
}

sf_session_ptr sftpc_session_new() { return sf_session_ptr(new (std::nothrow) sf_session()); }

sf_session &sftpc_default() { return tw_default_instance<sf_session>(); }

void g_init(sf_session &s) {
  sftpc_idle_run(false);
  if (s.inited) {
    // No timer closes a kept connection: each call into the library does.
    if (s.kept.active) sftpc_kept_expire(s);
    return;
  }
  sftpc_record_reset(s);
  s.inited = 1;
}

// The session's end: the frames, the READ depth and the handle table go with
// it; the mode, the pipeline setting, the last status and the memo of the
// last listing stay.
void g_session_clear(sf_session &s) {
  // Fake answers still queued for READs in flight belong to the ended session.
  if (s.mode == sf_mode::fake && (s.sess.rs.count > 0 || s.sess.owed.n > 0)) sftpc_test_drop_replies(s);
  tw_reset(s.sess);
  listing_clear(s);
}

void sftpc_session_reset(sf_session &s) {
  g_init(s);
  if (s.mode == sf_mode::fake)
    sf_fake_stop(s.fake);
  else
    twsshc_disconnect(s.ssh.get());
  sftpc_kept_forget(s);
  g_session_clear(s);
}

bool sftpc_session_open(const sf_session &s) { return s.sess.connected && s.sess.chan >= 0; }

int sftpc_read_only_q() { return 1; }

sf_mode sftpc_mode(sf_session &s) {
  g_init(s);
  return s.mode;
}

int sftpc_chan(const sf_session &s) { return s.sess.chan; }
void sftpc_frames_inc(sf_session &s) { ++s.sess.frames; }
long long sftpc_frames(const sf_session &s) { return s.sess.frames; }

int sftpc_timeout(sf_session &s) {
  g_init(s);
  return s.settings->timeout_ms;
}

unsigned sftpc_take_id(sf_session &s) { return s.sess.next_id++; }

// ---- transport switch -------------------------------------------------------

int sftpc_io_send(sf_session &s, const sf_buf *pkt) {
  if (!pkt || !pkt->p || pkt->n == 0) return sf_fail(s, TWSFTPC_E_PROTOCOL, "internal: short packet");
  if (s.hooks.capture) sf_buf_put(s.hooks.capture, pkt->p, pkt->n);
  return sftpc_mode(s) == sf_mode::fake ? io_send_fake(s, pkt) : io_send_ssh(s, pkt);
}

int sftpc_io_read(sf_session &s, unsigned char *buf, size_t n, int timeout_ms) {
  return sftpc_mode(s) == sf_mode::fake ? io_read_fake(s, buf, n) : io_read_ssh(s, buf, n, timeout_ms);
}

int sftpc_test_inject(sf_session &s, const void *bytes, size_t n) {
  return fake_queue_append(s, static_cast<const unsigned char *>(bytes), n) == 0 ? 0 : TWSFTPC_E_OOM;
}

size_t sftpc_test_pending(const sf_session &s) { return s.fake_reply.n - s.fake_off; }

void sftpc_test_drop_replies(sf_session &s) {
  sf_buf_free(&s.fake_reply);
  s.fake_off = 0;
}

// ---- transport selection ------------------------------------------------------

int sftpc_use_ssh(sf_session &s) {
  sftpc_session_reset(s);
  s.mode = sf_mode::ssh;
  return 0;
}

int sftpc_use_fake(sf_session &s, const char *tree_json) {
  g_init(s);
  sf_set_code(s, 0);
  sftpc_session_reset(s);
  sf_fake_stop(s.fake);
  if (sf_fake_start(s.fake, tree_json) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "fake tree JSON is invalid");
  s.mode = sf_mode::fake;
  return 0;
}

int sftpc_fake_set_fault(sf_session &s, const char *what, int value) {
  g_init(s);
  return sf_fake_fault(s.fake, what, value) == 0 ? 0 : TWSFTPC_E_INVALID_ARG;
}

long long sftpc_fake_calls(sf_session &s, int pkt) {
  if (pkt < 0) return 0;
  return sf_fake_count(s.fake, static_cast<unsigned>(pkt));
}
