// The exported calls on a session: the classic twsftpc_ calls on the default
// session and the twsftpc_s_ calls on a session of the caller's, both made
// from the same work functions through one entry rule. One thread is inside
// a session at a time; a second thread is refused with TWSFTPC_E_BUSY and
// its refusal is kept on its own thread, so the first thread's error slot,
// handles and buffers are never touched from two threads.
#include <cstdio>
#include <new>

#include "sftp/client/sftpc_internal.h"

struct twsftpc_session {
  sf_session s;
};

namespace {

constexpr char k_busy_msg[] = "session busy: in use by another thread";

// Its address names the calling thread to the sessions it enters.
thread_local char t_token;
// The session this thread was last refused by, until it enters it again.
thread_local const sf_session *t_refused = nullptr;
// The copy of an error message handed to this thread.
thread_local char t_err[SF_ERR_CAP];

// One call's stay inside a session. A thread already inside (a callback
// calling back) goes on; another thread is refused.
class entry {
 public:
  // `keep_refusal`: the call only reads the error slot, so a refusal this
  // thread met stays its answer.
  explicit entry(sf_session &s, bool keep_refusal = false) : s_(s) {
    const void *me = &t_token;
    if (s.owner.load(std::memory_order_acquire) == me) {
      ok_ = true;
      return;
    }
    const void *none = nullptr;
    if (s.owner.compare_exchange_strong(none, me, std::memory_order_acq_rel)) {
      ok_ = owns_ = true;
      if (!keep_refusal && t_refused == &s) t_refused = nullptr;
      return;
    }
    t_refused = &s;
  }
  ~entry() {
    if (owns_) s_.owner.store(nullptr, std::memory_order_release);
  }
  entry(const entry &) = delete;
  entry &operator=(const entry &) = delete;
  bool ok() const { return ok_; }
  bool owns() const { return owns_; }

 private:
  sf_session &s_;
  bool ok_ = false;
  bool owns_ = false;
};

// Runs `f` inside session `s`: `none` for a NULL session, `busy` when
// another thread is inside.
template <class R, class F>
R run(sf_session *s, R none, R busy, F &&f) {
  if (!s) return none;
  entry e(*s);
  if (!e.ok()) return busy;
  return f(*s);
}

template <class F>
void run_void(sf_session *s, F &&f) {
  if (!s) return;
  entry e(*s);
  if (e.ok()) f(*s);
}

// Code-returning calls: both refusals are codes.
template <class R, class F>
R run_code(sf_session *s, F &&f) {
  return run<R>(s, TWSFTPC_E_INVALID_ARG, TWSFTPC_E_BUSY, static_cast<F &&>(f));
}

sf_session *of(twsftpc_session *h) { return h ? &h->s : nullptr; }
sf_session *dflt() { return &sftpc_default(); }

const char *last_error(sf_session *s) {
  if (!s) return "";
  if (t_refused == s) return k_busy_msg;
  entry e(*s, true);
  if (!e.ok()) return k_busy_msg;
  snprintf(t_err, sizeof t_err, "%s", sf_error(*s));
  return t_err;
}

int last_code(sf_session *s) {
  if (!s) return TWSFTPC_E_INVALID_ARG;
  if (t_refused == s) return TWSFTPC_E_BUSY;
  entry e(*s, true);
  if (!e.ok()) return TWSFTPC_E_BUSY;
  return sf_code(*s);
}

unsigned last_status(sf_session *s) {
  return run<unsigned>(s, 0u, 0u, [](sf_session &x) { return x.last_status; });
}

}  // namespace

// ---- sessions as handles ------------------------------------------------------

twsftpc_session *twsftpc_session_new(void) { return new (std::nothrow) twsftpc_session(); }

void twsftpc_session_free(twsftpc_session *h) {
  if (!h) return;
  {
    entry e(h->s);
    // Never freed under another thread, nor from a callback of its own.
    if (!e.owns()) return;
    if (h->s.inited) sftpc_session_reset(h->s);
  }
  if (t_refused == &h->s) t_refused = nullptr;
  delete h;
}

// ---- each call in its two forms -------------------------------------------------
// The classic form passes the default session, the handle form the caller's.

namespace {

int use_ssh(sf_session *s) { return run_code<int>(s, [](sf_session &x) { return sftpc_use_ssh(x); }); }
int use_fake(sf_session *s, const char *tree) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_use_fake(x, tree); });
}
int fake_set_fault(sf_session *s, const char *what, int value) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_fake_set_fault(x, what, value); });
}
long long fake_calls(sf_session *s, int pkt) {
  return run<long long>(s, 0, 0, [&](sf_session &x) { return sftpc_fake_calls(x, pkt); });
}
int connect_args(sf_session *s, const char *host, int port, const char *user, const char *pass, const char *pinned,
            const char *keypem, int timeout_ms) {
  return run_code<int>(
      s, [&](sf_session &x) { return sftpc_connect(x, host, port, user, pass, pinned, keypem, timeout_ms); });
}
int connect_json(sf_session *s, const char *settings) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_connect_json(x, settings); });
}
void disconnect(sf_session *s) {
  run_void(s, [](sf_session &x) { sftpc_disconnect(x); });
}
int is_connected(sf_session *s) { return run<int>(s, 0, 0, [](sf_session &x) { return sftpc_is_connected(x); }); }
int reconnect(sf_session *s) { return run_code<int>(s, [](sf_session &x) { return sftpc_reconnect(x); }); }
const char *text(sf_session *s, const char *(*f)(sf_session &)) {
  return run<const char *>(s, "", "", [&](sf_session &x) { return f(x); });
}
void set_hostkey_callback(sf_session *s, twsftpc_hostkey_cb cb, void *ctx) {
  run_void(s, [&](sf_session &x) { sftpc_set_hostkey_callback(x, cb, ctx); });
}
int set_hostkey_types(sf_session *s, const char *types) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_set_hostkey_types(x, types); });
}
void set_prompt_callback(sf_session *s, twsftpc_prompt_cb cb, void *ctx) {
  run_void(s, [&](sf_session &x) { sftpc_set_prompt_callback(x, cb, ctx); });
}
void set_signer(sf_session *s, twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx) {
  run_void(s, [&](sf_session &x) { sftpc_set_signer(x, keys, sign, ctx); });
}
int list(sf_session *s, const char *path) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_list(x, path); });
}
int count(sf_session *s, int (*f)(sf_session &)) {
  return run<int>(s, 0, 0, [&](sf_session &x) { return f(x); });
}
const char *list_json(sf_session *s) {
  return run<const char *>(s, "{}", "{}", [](sf_session &x) { return sftpc_list_json(x); });
}
const char *item_json(sf_session *s, int i) {
  return run<const char *>(s, "", "", [&](sf_session &x) { return sftpc_item_json(x, i); });
}
int path_query(sf_session *s, int (*f)(sf_session &, const char *, char *, int), const char *path, char *out,
               int cap) {
  return run_code<int>(s, [&](sf_session &x) { return f(x, path, out, cap); });
}
int open_file(sf_session *s, const char *path) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_open(x, path); });
}
long long file_size(sf_session *s, int idx) {
  return run_code<long long>(s, [&](sf_session &x) { return sftpc_size(x, idx); });
}
int read_at(sf_session *s, int idx, long long off, void *buf, int len) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_read_at(x, idx, off, buf, len); });
}
int read_past_size(sf_session *s, int idx) {
  return run_code<int>(s, [&](sf_session &x) { return sftpc_read_past_size(x, idx); });
}
void close_file(sf_session *s, int idx) {
  run_void(s, [&](sf_session &x) { sftpc_close(x, idx); });
}
int setting(sf_session *s, int (*f)(sf_session &, int), int v) {
  return run_code<int>(s, [&](sf_session &x) { return f(x, v); });
}
long long frame_count(sf_session *s) {
  return run<long long>(s, 0, 0, [](sf_session &x) { return sftpc_frame_count(x); });
}
long long read_file(sf_session *s, const char *path, void *out, int cap, char *sha, int sha_cap) {
  return run_code<long long>(s, [&](sf_session &x) { return sftpc_read_file(x, path, out, cap, sha, sha_cap); });
}

}  // namespace

// The classic calls: the default session.
const char *twsftpc_last_error(void) { return last_error(dflt()); }
int twsftpc_last_code(void) { return last_code(dflt()); }
unsigned twsftpc_last_status(void) { return last_status(dflt()); }
int twsftpc_use_ssh(void) { return use_ssh(dflt()); }
int twsftpc_use_fake(const char *tree_json) { return use_fake(dflt(), tree_json); }
int twsftpc_fake_set_fault(const char *what, int value) { return fake_set_fault(dflt(), what, value); }
long long twsftpc_fake_calls(int pkt) { return fake_calls(dflt(), pkt); }
int twsftpc_connect(const char *host, int port, const char *user, const char *pass, const char *pinned,
                    const char *keypem, int timeout_ms) {
  return connect_args(dflt(), host, port, user, pass, pinned, keypem, timeout_ms);
}
int twsftpc_connect_json(const char *settings) { return connect_json(dflt(), settings); }
// The classic disconnect also closes the connections the adapters keep and
// are not using (their idle rule's "close all").
void twsftpc_disconnect(void) {
  disconnect(dflt());
  sftpc_idle_run(true);
}
int twsftpc_is_connected(void) { return is_connected(dflt()); }
int twsftpc_reconnect(void) { return reconnect(dflt()); }
const char *twsftpc_host_fingerprint(void) { return text(dflt(), sftpc_host_fingerprint); }
const char *twsftpc_negotiated(void) { return text(dflt(), sftpc_negotiated); }
const char *twsftpc_session_json(void) { return text(dflt(), sftpc_session_json); }
void twsftpc_set_hostkey_callback(twsftpc_hostkey_cb cb, void *ctx) { set_hostkey_callback(dflt(), cb, ctx); }
int twsftpc_set_hostkey_types(const char *key_types) { return set_hostkey_types(dflt(), key_types); }
void twsftpc_set_prompt_callback(twsftpc_prompt_cb cb, void *ctx) { set_prompt_callback(dflt(), cb, ctx); }
void twsftpc_set_signer(twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx) {
  set_signer(dflt(), keys, sign, ctx);
}
const char *twsftpc_banner(void) { return text(dflt(), sftpc_banner); }
const char *twsftpc_server_stderr(void) { return text(dflt(), sftpc_server_stderr); }
int twsftpc_list(const char *path) { return list(dflt(), path); }
int twsftpc_list_count(void) { return count(dflt(), sftpc_list_count); }
int twsftpc_list_hidden_count(void) { return count(dflt(), sftpc_list_hidden_count); }
const char *twsftpc_list_json(void) { return list_json(dflt()); }
const char *twsftpc_item_json(int i) { return item_json(dflt(), i); }
int twsftpc_stat(const char *path, char *out, int cap) { return path_query(dflt(), sftpc_stat_text, path, out, cap); }
int twsftpc_realpath(const char *path, char *out, int cap) {
  return path_query(dflt(), sftpc_realpath, path, out, cap);
}
int twsftpc_readlink(const char *path, char *out, int cap) {
  return path_query(dflt(), sftpc_readlink, path, out, cap);
}
int twsftpc_open(const char *path) { return open_file(dflt(), path); }
long long twsftpc_size(int idx) { return file_size(dflt(), idx); }
int twsftpc_read_at(int idx, long long off, void *buf, int len) { return read_at(dflt(), idx, off, buf, len); }
int twsftpc_read_past_size(int idx) { return read_past_size(dflt(), idx); }
void twsftpc_close(int idx) { close_file(dflt(), idx); }
int twsftpc_pipeline_depth(void) { return count(dflt(), sftpc_pipeline_depth); }
int twsftpc_set_pipeline(int depth) { return setting(dflt(), sftpc_set_pipeline, depth); }
int twsftpc_set_read_ahead(int max_bytes) { return setting(dflt(), sftpc_set_read_ahead, max_bytes); }
long long twsftpc_frame_count(void) { return frame_count(dflt()); }
long long twsftpc_read_file(const char *path, void *out, int cap, char *out_sha, int sha_cap) {
  return read_file(dflt(), path, out, cap, out_sha, sha_cap);
}

// The same calls on the caller's session.
const char *twsftpc_s_last_error(twsftpc_session *s) { return last_error(of(s)); }
int twsftpc_s_last_code(twsftpc_session *s) { return last_code(of(s)); }
unsigned twsftpc_s_last_status(twsftpc_session *s) { return last_status(of(s)); }
int twsftpc_s_use_ssh(twsftpc_session *s) { return use_ssh(of(s)); }
int twsftpc_s_use_fake(twsftpc_session *s, const char *tree_json) { return use_fake(of(s), tree_json); }
int twsftpc_s_fake_set_fault(twsftpc_session *s, const char *what, int value) {
  return fake_set_fault(of(s), what, value);
}
long long twsftpc_s_fake_calls(twsftpc_session *s, int pkt) { return fake_calls(of(s), pkt); }
int twsftpc_s_connect(twsftpc_session *s, const char *host, int port, const char *user, const char *pass,
                      const char *pinned, const char *keypem, int timeout_ms) {
  return connect_args(of(s), host, port, user, pass, pinned, keypem, timeout_ms);
}
int twsftpc_s_connect_json(twsftpc_session *s, const char *settings) { return connect_json(of(s), settings); }
void twsftpc_s_disconnect(twsftpc_session *s) { disconnect(of(s)); }
int twsftpc_s_is_connected(twsftpc_session *s) { return is_connected(of(s)); }
int twsftpc_s_reconnect(twsftpc_session *s) { return reconnect(of(s)); }
const char *twsftpc_s_host_fingerprint(twsftpc_session *s) { return text(of(s), sftpc_host_fingerprint); }
const char *twsftpc_s_negotiated(twsftpc_session *s) { return text(of(s), sftpc_negotiated); }
const char *twsftpc_s_session_json(twsftpc_session *s) { return text(of(s), sftpc_session_json); }
void twsftpc_s_set_hostkey_callback(twsftpc_session *s, twsftpc_hostkey_cb cb, void *ctx) {
  set_hostkey_callback(of(s), cb, ctx);
}
int twsftpc_s_set_hostkey_types(twsftpc_session *s, const char *key_types) {
  return set_hostkey_types(of(s), key_types);
}
void twsftpc_s_set_prompt_callback(twsftpc_session *s, twsftpc_prompt_cb cb, void *ctx) {
  set_prompt_callback(of(s), cb, ctx);
}
void twsftpc_s_set_signer(twsftpc_session *s, twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx) {
  set_signer(of(s), keys, sign, ctx);
}
const char *twsftpc_s_banner(twsftpc_session *s) { return text(of(s), sftpc_banner); }
const char *twsftpc_s_server_stderr(twsftpc_session *s) { return text(of(s), sftpc_server_stderr); }
int twsftpc_s_list(twsftpc_session *s, const char *path) { return list(of(s), path); }
int twsftpc_s_list_count(twsftpc_session *s) { return count(of(s), sftpc_list_count); }
int twsftpc_s_list_hidden_count(twsftpc_session *s) { return count(of(s), sftpc_list_hidden_count); }
const char *twsftpc_s_list_json(twsftpc_session *s) { return list_json(of(s)); }
const char *twsftpc_s_item_json(twsftpc_session *s, int i) { return item_json(of(s), i); }
int twsftpc_s_stat(twsftpc_session *s, const char *path, char *out, int cap) {
  return path_query(of(s), sftpc_stat_text, path, out, cap);
}
int twsftpc_s_realpath(twsftpc_session *s, const char *path, char *out, int cap) {
  return path_query(of(s), sftpc_realpath, path, out, cap);
}
int twsftpc_s_readlink(twsftpc_session *s, const char *path, char *out, int cap) {
  return path_query(of(s), sftpc_readlink, path, out, cap);
}
int twsftpc_s_open(twsftpc_session *s, const char *path) { return open_file(of(s), path); }
long long twsftpc_s_size(twsftpc_session *s, int idx) { return file_size(of(s), idx); }
int twsftpc_s_read_at(twsftpc_session *s, int idx, long long off, void *buf, int len) {
  return read_at(of(s), idx, off, buf, len);
}
int twsftpc_s_read_past_size(twsftpc_session *s, int idx) { return read_past_size(of(s), idx); }
void twsftpc_s_close(twsftpc_session *s, int idx) { close_file(of(s), idx); }
int twsftpc_s_pipeline_depth(twsftpc_session *s) { return count(of(s), sftpc_pipeline_depth); }
int twsftpc_s_set_pipeline(twsftpc_session *s, int depth) { return setting(of(s), sftpc_set_pipeline, depth); }
int twsftpc_s_set_read_ahead(twsftpc_session *s, int max_bytes) {
  return setting(of(s), sftpc_set_read_ahead, max_bytes);
}
long long twsftpc_s_frame_count(twsftpc_session *s) { return frame_count(of(s)); }
long long twsftpc_s_read_file(twsftpc_session *s, const char *path, void *out, int cap, char *out_sha,
                              int sha_cap) {
  return read_file(of(s), path, out, cap, out_sha, sha_cap);
}
