// Opening, closing and reopening the SFTP session, from arguments or from the
// settings JSON, and the session JSON that describes it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "crypto/crypto.h"
#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"
#include "base/wipe.h"
#include "ssh/twsshc.h"

namespace {

void end_session_for_connect(sf_session &s) {
  if (s.mode == sf_mode::fake)
    g_session_clear(s);
  else
    sftpc_session_reset(s);
}

// The INIT packet, length included.
void init_packet(sf_buf *b) {
  sf_buf_u32(b, 0);
  sf_buf_u8(b, SSH_FXP_INIT);
  sf_buf_u32(b, SF_VERSION);
  sf_buf_patch_u32(b, 0, static_cast<unsigned>(b->n - 4));
}

// Opens the SSH connection, logs in and opens the "sftp" subsystem with the
// saved settings (in fake mode: marks the session open).
int ssh_session_open(sf_session &s, int timeout_ms) {
  if (s.mode == sf_mode::fake) {
    s.sess.connected = 1;
    s.sess.chan = 1;
    return 0;
  }
  const sf_settings &st = s.settings.get();
  char e[SF_ERR_CAP];
  int r = twsshc_connect(s.ssh.get(), st.host, st.port ? st.port : SF_DEFAULT_PORT, st.pin[0] ? st.pin : nullptr,
                         timeout_ms);
  if (r != 0) {
    tw_copy_text(e, sizeof e, twsshc_last_error(s.ssh.get()));
    if (r == TWSSHC_E_HOSTKEY) return sf_fail(s, TWSFTPC_E_HOSTKEY, "%s", e);
    if (r == TWSSHC_E_AUTH) return sf_fail(s, TWSFTPC_E_AUTH, "%s", e);
    if (r == TWSSHC_E_TIMEOUT) return sf_fail(s, TWSFTPC_E_NETWORK, "%s", e);
    return sf_fail(s, TWSFTPC_E_NETWORK, "ssh connect: %s", e);
  }
  const int lr = sftpc_login(s, st);
  // The session's saved settings are the one copy of the secrets (its
  // reconnect logs in from them): the SSH client's is wiped at once.
  twsshc_forget_secrets(s.ssh.get());
  if (lr != 0) {
    keep_error keep(s);
    twsshc_disconnect(s.ssh.get());
    return sf_code(s);
  }
  // The version exchange's INIT goes out right behind the subsystem request.
  sf_buf init{};
  init_packet(&init);
  if (init.oom) {
    sf_buf_free(&init);
    twsshc_disconnect(s.ssh.get());
    return sf_fail(s, TWSFTPC_E_OOM, "out of memory building a packet");
  }
  int ch = twsshc_subsystem_open_with(s.ssh.get(), "sftp", init.p, static_cast<int>(init.n));
  if (ch >= 0 && s.hooks.capture) sf_buf_put(s.hooks.capture, init.p, init.n);
  sf_buf_free(&init);
  if (ch >= 0) {
    s.sess.connected = 1;
    s.sess.chan = ch;
    sftpc_frames_inc(s);
    return 0;
  }
  tw_copy_text(e, sizeof e, twsshc_last_error(s.ssh.get()));
  twsshc_disconnect(s.ssh.get());
  // The SSH client reports a refused subsystem with its protocol-error code.
  if (ch == TWSSHC_E_PROTOCOL)
    return sf_fail(s, TWSFTPC_E_UNSUPPORTED, "the server refused the sftp subsystem: %s", e);
  return sf_fail(s, TWSFTPC_E_NETWORK, "subsystem sftp: %s", e);
}

// SFTP version exchange (filexfer-02 section 4): INIT carries our version and
// no request id; VERSION answers with the server's where the id would be.
// Over SSH the INIT went out with the subsystem request; in fake mode it is
// sent here.
int sftp_init(sf_session &s, int timeout_ms) {
  if (s.mode == sf_mode::fake) {
    sf_buf b{};
    init_packet(&b);
    int rc = pkt_end_send(s, &b);
    if (rc != 0) return rc;
  }
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  int rc = rep_read(s, &r, timeout_ms);
  if (rc != 0) return rc;
  if (r.type == SSH_FXP_VERSION) {
    sf_reader rd(r.body.p, r.body.n, 5);
    unsigned v = rd.u32();
    if (!rd.ok()) return sf_fail(s, TWSFTPC_E_PROTOCOL, "VERSION: short reply");
    if (v < SF_VERSION) return sf_fail(s, TWSFTPC_E_UNSUPPORTED, "server speaks SFTP v%u, we need v3", v);
    s.sess.version = v;
    sftpc_version_exts(s, rd);
    return 0;
  }
  const char *name = "BAD_MESSAGE";
  if (r.type == SSH_FXP_STATUS) {
    sf_reader rd = r.rd;
    unsigned st = rd.u32();
    if (rd.ok()) name = twsftpc_status_name(st);
  }
  unsigned t = r.type;
  return sf_fail(s, TWSFTPC_E_PROTOCOL, "INIT answered %u (%s)", t, name);
}

// Checks the connect arguments: 0, or the failure recorded.
int connect_args_check(sf_session &s, const char *host, int port, const char *user, const char *pass,
                       const char *pinned, const char *keypem) {
  if (!host || !host[0] || strnlen(host, TW_HOST_MAX + 1) > TW_HOST_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "host is required");
  if (port < 1 || port > 65535)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG,
                "port out of range (1 to 65535)");
  if (!user || !user[0] || strnlen(user, TW_USER_MAX + 1) > TW_USER_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "UserName is required");
  if (pass && strnlen(pass, TW_SECRET_MAX + 1) > TW_SECRET_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "Password too long");
  if (pinned && pinned[0] && strncmp(pinned, "SHA256:", 7) != 0)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "pinned fingerprint must be SHA256:...");
  // A cut pin or key would be another pin or key: refused, as a long
  // password is.
  if (pinned && strnlen(pinned, TW_PIN_MAX + 1) > TW_PIN_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "pinned fingerprint too long");
  if (keypem && strnlen(keypem, TW_KEY_TEXT_MAX + 1) > TW_KEY_TEXT_MAX)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "PrivateKey too long");
  return 0;
}

// The settings a connect with these arguments saves.
void fill_settings(sf_settings *out, const char *host, int port, const char *user, const char *pass,
                   const char *pinned, const char *keypem, const char *keypass, int timeout_ms) {
  tw_copy_text(out->host, TW_HOST_MAX + 1, host);
  out->port = port;
  tw_copy_text(out->user, TW_USER_MAX + 1, user);
  tw_copy_text(out->pass, TW_SECRET_MAX + 1, pass);
  tw_copy_text(out->keypem, TW_KEY_TEXT_MAX + 1, keypem);
  tw_copy_text(out->keypass, TW_SECRET_MAX + 1, keypass);
  tw_copy_text(out->pin, TW_PIN_MAX + 1, pinned);
  out->timeout_ms = timeout_ms > 0 ? timeout_ms : SF_DEFAULT_TIMEOUT_MS;
}

// HMAC-SHA-256 of every member of the settings, each with its length, under
// `key`: two settings share a connection only when their digests match.
void settings_tag(const sf_settings &s, const unsigned char key[32], unsigned char out[32]) {
  tw_hmac256_ctx h;
  tw_hmac256_init(&h, key, 32);
  auto text = [&h](const char *t) {
    unsigned char len[4];
    size_t n = strlen(t);
    for (int i = 0; i < 4; i++) len[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    tw_hmac256_update(&h, len, sizeof len);
    tw_hmac256_update(&h, t, n);
  };
  auto number = [&h](int v) {
    unsigned char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(static_cast<unsigned>(v) >> (24 - 8 * i));
    tw_hmac256_update(&h, b, sizeof b);
  };
  for (const char *t : {s.host, s.user, s.pass, s.keypem, s.keypass, s.pin}) text(t);
  number(s.port);
  number(s.timeout_ms);
  tw_hmac256_final(&h, out);
  tw_wipe(&h, sizeof h);
}

// Takes up the kept connection for a connect with settings `next`: true when
// it was kept for the same settings and is still alive; the session is then
// open again. A kept connection of other settings, or one found dead, is
// closed (the caller connects afresh).
bool take_kept(sf_session &s, const sf_settings &next) {
  sf_kept &k = s.kept;
  if (!k.active) return false;
  wiped<unsigned char[32]> tag;
  settings_tag(next, k.key, tag.data());
  bool same = tw_ct_eq(tag.data(), k.tag, sizeof k.tag) == 1;
  if (!same || s.mode != sf_mode::ssh || !twsshc_session_alive(s.ssh.get(), k.live.chan)) {
    twsshc_disconnect(s.ssh.get());
    sftpc_kept_forget(s);
    return false;
  }
  // The session goes on as it ended: its channel, version, server limits,
  // and the ids and owed answers of its requests, so that no late answer of
  // it can pass for an answer of the new one. Its frames count anew.
  g_session_clear(s);
  s.sess = std::move(k.live);
  s.sess.frames = 0;
  s.settings.get() = next;
  sftpc_kept_forget(s);
  return true;
}

// Ends the session as twsftpc_disconnect does.
void session_disconnect(sf_session &s) {
  g_init(s);
  if (s.mode == sf_mode::fake) {
    g_session_clear(s);
    sf_set_code(s, 0);
  } else {
    sftpc_session_reset(s);
  }
}

int connect_common(sf_session &s, const char *host, int port, const char *user, const char *pass,
                   const char *pinned, const char *keypem, const char *keypass, int timeout_ms) {
  g_init(s);
  s.reused = false;
  // A new connect forgets the login saved by the last one, whatever becomes
  // of it: refused arguments leave no old secret behind for a reconnect.
  // (The arguments never point into the saved settings: a reconnect passes
  // a copy.)
  tw_reset(s.settings.get());
  // The settings asked for live on the heap: the key text is never stacked.
  sf_settings_ptr next = sf_settings_new();
  if (!next) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  if (s.kept.active) {
    int p = port == 0 ? SF_DEFAULT_PORT : port;
    if (connect_args_check(s, host, p, user, pass, pinned, keypem) == 0) {
      fill_settings(next->data(), host, p, user, pass, pinned, keypem, keypass, timeout_ms);
      if (take_kept(s, next->get())) {
        s.reused = true;
        sf_set_code(s, 0);
        return 0;
      }
    }
  }
  end_session_for_connect(s);
  if (port == 0) port = SF_DEFAULT_PORT;
  if (int rc = connect_args_check(s, host, port, user, pass, pinned, keypem)) return rc;

  fill_settings(next->data(), host, port, user, pass, pinned, keypem, keypass, timeout_ms);
  s.settings.get() = next->get();
  next.reset();

  const sf_settings &st = s.settings.get();
  if (!st.pass[0] && !st.keypem[0] && !sftpc_has_login_callbacks(s))
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "Password or key required");
  int rc = ssh_session_open(s, st.timeout_ms);
  if (rc != 0) return sf_code(s);
  rc = sftp_init(s, st.timeout_ms);
  if (rc != 0) {
    // Keep the version exchange's failure even if closing records another.
    {
      keep_error keep(s);
      sftpc_session_reset(s);
    }
    return sf_code(s);
  }
  return 0;
}

// Connects with a copy of `st` (the saved settings may be the source).
int connect_with(sf_session &s, const sf_settings &st) {
  const int resume_ms = st.resume_ms;
  int rc = connect_common(s, st.host, st.port, st.user, st.pass, st.pin[0] ? st.pin : nullptr,
                          st.keypem[0] ? st.keypem : nullptr, st.keypass, st.timeout_ms);
  s.settings->resume_ms = resume_ms;
  return rc;
}

}  // namespace

sf_settings_ptr sf_settings_new() { return sf_settings_ptr(new (std::nothrow) wiped<sf_settings>()); }

int sftpc_connect_settings(sf_session &s, const sf_settings &st) { return connect_with(s, st); }

int sftpc_connect(sf_session &s, const char *host, int port, const char *user, const char *pass,
                  const char *pinned, const char *keypem, int timeout_ms) {
  return connect_common(s, host, port, user, pass, pinned, keypem, nullptr, timeout_ms);
}

int sftpc_connect_json(sf_session &s, const char *settings) {
  if (!settings) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "settings: NULL");
  g_init(s);
  sf_login_ptr login = sf_login_new();
  if (!login) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  char msg[SF_ERR_CAP];
  if (sf_login_read(settings, nullptr, 0, login->data(), msg, sizeof msg) != 0)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "%s", msg);
  const sf_settings &st = login->get().conn;
  if (!st.host[0]) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "settings: HostName is required");
  return connect_with(s, st);
}

void sftpc_disconnect(sf_session &s) { session_disconnect(s); }

int sftpc_is_connected(sf_session &s) {
  // Like every call into the library, this one closes the connections kept
  // past their idle time (the adapters' too).
  sftpc_idle_run(false);
  if (s.inited) sftpc_kept_expire(s);
  return (s.inited && s.sess.connected) ? 1 : 0;
}

int sftpc_reconnect(sf_session &s) {
  g_init(s);
  sf_set_code(s, 0);
  if (!s.settings->host[0]) return sf_fail(s, TWSFTPC_E_NO_SESSION, "reconnect: no previous connection");
  // The connect replaces the saved settings, so it works from a copy.
  sf_settings_ptr copy = sf_settings_new();
  if (!copy) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  copy->get() = s.settings.get();
  end_session_for_connect(s);
  return connect_with(s, copy->get());
}

namespace {

const char *host_fingerprint(sf_session &s) {
  g_init(s);
  if (s.mode == sf_mode::fake) return "SHA256:fake";
  const char *fp = twsshc_host_fingerprint(s.ssh.get());
  return fp ? fp : "";
}

const char *negotiated(sf_session &s) {
  g_init(s);
  sf_set_code(s, 0);
  if (s.mode == sf_mode::fake) return "kex=fake,hostkey=fake,c2s=none,s2c=none";
  const char *n = twsshc_negotiated(s.ssh.get());
  return n ? n : "";
}

}  // namespace

const char *sftpc_host_fingerprint(sf_session &s) { return host_fingerprint(s); }

const char *sftpc_negotiated(sf_session &s) { return negotiated(s); }

const char *sftpc_session_json(sf_session &s) {
  g_init(s);
  const char *neg = negotiated(s);
  const char *fp = host_fingerprint(s);
  const sf_settings &st = s.settings.get();
  const char *auth = st.keypem[0] ? "publickey" : (st.pass[0] ? "password" : "none");
  if (s.sess.connected && s.sess.auth) auth = s.sess.auth;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  bool ok = w.StartObject();
  ok = ok && w.Key("connected") && w.Bool(s.sess.connected != 0);
  ok = ok && w.Key("host") && w.String(st.host);
  ok = ok && w.Key("port") && w.Int(st.port);
  ok = ok && w.Key("user") && w.String(st.user);
  ok = ok && w.Key("sftp_version") && w.Uint(s.sess.version);
  ok = ok && w.Key("auth") && w.String(auth);
  if (neg && neg[0]) ok = ok && w.Key("negotiated") && w.String(neg);
  if (fp && fp[0]) ok = ok && w.Key("fingerprint") && w.String(fp);
  ok = ok && w.Key("frames") && w.Int64(s.sess.frames);
  ok = ok && w.EndObject();
  if (!ok || sb.GetSize() >= sizeof s.session_json) {
    s.session_json[0] = '\0';
    return s.session_json;
  }
  memcpy(s.session_json, sb.GetString(), sb.GetSize());
  s.session_json[sb.GetSize()] = '\0';
  return s.session_json;
}

void sftpc_keep(sf_session &s, int idle_ms) {
  g_init(s);
  if (idle_ms <= 0 || s.mode != sf_mode::ssh || !sftpc_session_open(s) || s.sess.nh > 0 || s.sess.lost[0] ||
      !twsshc_session_alive(s.ssh.get(), s.sess.chan)) {
    session_disconnect(s);
    return;
  }
  sf_kept &k = s.kept;
  if (tw_random(k.key, sizeof k.key) != 0) {
    session_disconnect(s);
    return;
  }
  settings_tag(s.settings.get(), k.key, k.tag);
  k.active = 1;
  k.until_ms = plat_now_ms() + static_cast<unsigned long long>(idle_ms);
  k.live = std::move(s.sess);
  // The session looks closed to every caller until a connect takes it up.
  g_session_clear(s);
}

void sftpc_kept_expire(sf_session &s) {
  if (!s.kept.active || plat_now_ms() < s.kept.until_ms) return;
  twsshc_disconnect(s.ssh.get());
  sftpc_kept_forget(s);
}

void sftpc_kept_forget(sf_session &s) { tw_reset(s.kept); }

bool sftpc_take_reused(sf_session &s) {
  bool r = s.reused;
  s.reused = false;
  return r;
}

bool sftpc_kept_for(const sf_session &s, const sf_settings &st) {
  if (!s.kept.active) return false;
  // The same defaults a connect gives port 0 and a time-out of 0.
  sf_settings_ptr next = sf_settings_new();
  if (!next) return false;
  sf_settings &n = next->get();
  n = st;
  if (n.port == 0) n.port = SF_DEFAULT_PORT;
  if (n.timeout_ms <= 0) n.timeout_ms = SF_DEFAULT_TIMEOUT_MS;
  wiped<unsigned char[32]> tag;
  settings_tag(n, s.kept.key, tag.data());
  return tw_ct_eq(tag.data(), s.kept.tag, sizeof s.kept.tag) == 1;
}
