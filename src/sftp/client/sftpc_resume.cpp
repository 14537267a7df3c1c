// Reads that survive a lost connection. When a read's connection is lost (a
// cut, a reset, a stall past the reply time-out), the session connects again
// with the same settings, insists on the host key of the lost connection,
// opens its files again after checking that none changed, and the read goes
// on at the same offset; the caller sees a slower read, and its handle
// indexes stay valid. The budget ("ResumeMs") counts from the first loss a
// call meets.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"

namespace {

// Each attempt to connect again waits at most this long (longer on a slow
// link): a connect that started while the link was still down would
// otherwise hold the resume long after the link came back.
constexpr int k_attempt_min_ms = 2000;
// The pause after an attempt the network refused at once.
constexpr int k_retry_pause_ms = 200;

// Only a link that failed is worth a new connection: a connection this
// client ended over corrupt or malformed data (which the link's own checks
// would have caught) may be under attack, and its failure stands.
bool resumable(sf_session &s, int rc) {
  return rc == TWSFTPC_E_NETWORK && sftpc_mode(s) == sf_mode::ssh && s.settings->resume_ms > 0 &&
         s.settings->host[0] && !twsshc_ended_by_fault(s.ssh.get());
}

// The handle table of the lost session, on the heap (64 paths are large).
using saved_table = std::unique_ptr<sf_handle[]>;

// Opens the file of saved handle `old` on the new session into slot `h`:
// 0, or the failure recorded, naming why.
int reopen(sf_session &s, const sf_handle &old, sf_handle &h, int tmo) {
  h = old;
  h.hvn = 0;  // unusable until opened again
  sf_attrs a;
  if (stat_attrs(s, old.path, tmo, &a) != 0)
    return sf_fail(s, sf_code(s), "read_at: resume failed: %s cannot be found again (%s)", old.path, sf_error(s));
  if (a.size != old.size)
    return sf_fail(s, TWSFTPC_E_NETWORK,
                   "read_at: resume refused: %s changed while the link was down (size %lld at open, %lld now)",
                   old.path, old.size, a.size);
  if (a.mtime != old.mtime)
    return sf_fail(s, TWSFTPC_E_NETWORK,
                   "read_at: resume refused: %s changed while the link was down (mtime %lld at open, %lld now)",
                   old.path, old.mtime, a.mtime);
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
  if (sftpc_open_read(s, old.path, tmo, hv, &hvn) != 0)
    return sf_fail(s, sf_code(s), "read_at: resume failed: %s cannot be opened again (%s)", old.path, sf_error(s));
  memcpy(h.hv, hv, hvn);
  h.hvn = hvn;
  return 0;
}

// Connects again until the budget ends. 0 with the session open, or the
// failure recorded: a changed host key or a refused login ends it at once.
int connect_again(sf_session &s, sf_settings &st, unsigned long long deadline, long long rtt_us, char *why,
                  size_t why_cap) {
  const int timeout_ms = st.timeout_ms;
  for (;;) {
    const unsigned long long now = plat_now_ms();
    if (now >= deadline)
      return sf_fail(s, TWSFTPC_E_NETWORK, "read_at: the connection was lost and not regained within ResumeMs (%d ms): %s",
                     st.resume_ms, why);
    long long left = static_cast<long long>(deadline - now);
    long long attempt = rtt_us > 0 ? rtt_us / 100 : 0;  // ten round trips
    if (attempt < k_attempt_min_ms) attempt = k_attempt_min_ms;
    if (attempt > timeout_ms) attempt = timeout_ms;
    if (attempt > left) attempt = left;
    st.timeout_ms = static_cast<int>(attempt);
    int rc = sftpc_connect_settings(s, st);
    st.timeout_ms = timeout_ms;
    if (rc == 0) return 0;
    if (rc == TWSFTPC_E_HOSTKEY)
      return sf_fail(s, rc, "read_at: resume refused: the server's host key changed (%s)", sf_error(s));
    if (rc == TWSFTPC_E_AUTH) return sf_fail(s, rc, "read_at: resume refused: the login failed (%s)", sf_error(s));
    if (rc != TWSFTPC_E_NETWORK) return sf_fail(s, rc, "read_at: resume failed: %s", sf_error(s));
    snprintf(why, why_cap, "%s", sf_error(s));
    const unsigned long long after = plat_now_ms();
    if (after < deadline && after - now < static_cast<unsigned long long>(k_retry_pause_ms)) {
      unsigned long long pause = deadline - after;
      plat_sleep_ms(static_cast<int>(pause < k_retry_pause_ms ? pause : k_retry_pause_ms));
    }
  }
}

// Brings the session back after its connection was lost: 0 with every
// handle open again in its slot, or the failure recorded (the session is
// then closed). A handle other than the one being read whose file changed
// or went away stays in its slot, unusable, and says so when read.
int resume(sf_session &s, int idx, unsigned long long deadline) {
  char why[SF_ERR_CAP];
  snprintf(why, sizeof why, "%s", sf_error(s));
  saved_table saved(new (std::nothrow) sf_handle[SF_MAX_HANDLES]);
  sf_settings_ptr orig = sf_settings_new();
  sf_settings_ptr next = sf_settings_new();
  if (!saved || !orig || !next) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  memcpy(saved.get(), s.sess.h, sizeof s.sess.h);
  orig->get() = s.settings.get();
  next->get() = s.settings.get();
  // The server must show the key the lost connection was settled with.
  if (!next->get().pin[0]) {
    const char *fp = twsshc_host_fingerprint(s.ssh.get());
    if (!fp || !fp[0]) return sf_fail(s, TWSFTPC_E_NETWORK, "read_at: no host key to resume with: %s", why);
    tw_copy_text(next->get().pin, TW_PIN_MAX + 1, fp);
  }
  const long long rtt_us = s.sess.rs.rtt_us;
  const long long frames = s.sess.frames;  // the session's count goes on

  int rc = connect_again(s, next->get(), deadline, rtt_us, why, sizeof why);
  // What the caller set stays saved (no pin of the resume's own).
  s.settings.get() = orig->get();
  if (rc != 0) {
    keep_error keep(s);
    sftpc_session_reset(s);
    return rc;
  }
  s.sess.frames += frames;
  const int tmo = sftpc_timeout(s);
  for (int i = 0; i < SF_MAX_HANDLES; ++i) {
    if (!saved[i].used) continue;
    ++s.sess.nh;
    if (reopen(s, saved[i], s.sess.h[i], tmo) != 0 && i + 1 == idx) {
      keep_error keep(s);
      sftpc_session_reset(s);
      return sf_code(s);
    }
  }
  sf_set_code(s, 0);
  return 0;
}

}  // namespace

int sftpc_read_resuming(sf_session &s, int idx, sf_handle *h, long long off, unsigned char *buf, int len,
                        bool sequential) {
  if (h->hvn == 0) return sf_fail(s, TWSFTPC_E_NETWORK, "read_at: %s could not be opened again after the link was lost", h->path);
  int rc = sftpc_stream_read(s, idx, h, off, buf, len, sequential);
  if (rc >= 0 || !resumable(s, rc)) return rc;
  const unsigned long long deadline = plat_now_ms() + static_cast<unsigned long long>(s.settings->resume_ms);
  while (rc < 0 && resumable(s, rc)) {
    if (int r = resume(s, idx, deadline)) return r;
    rc = sftpc_stream_read(s, idx, h, off, buf, len, sequential);
  }
  return rc;
}
