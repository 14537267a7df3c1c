// Opening, closing and reopening the SFTP session, from arguments or from the
// settings JSON, and the session JSON that describes it.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"
#include "base/wipe.h"
#include "ssh/twsshc.h"

namespace {

// Longest texts the SSH client hands out for the session JSON.
constexpr size_t k_neg_max = 383;
constexpr size_t k_fp_max = 79;
// Every byte of a string may be written as a six-byte \u00XX escape; the rest
// is the fixed keys, punctuation and numbers. The buffer holds the largest
// session JSON whole, so the text handed out is always complete JSON.
constexpr size_t k_session_json_cap = 6 * (TW_HOST_MAX + TW_USER_MAX + k_neg_max + k_fp_max) + 512;

char s_session_json[k_session_json_cap];

void end_session_for_connect() {
  if (G.mode == sf_mode::fake)
    g_session_clear();
  else
    sftpc_session_reset();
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
int ssh_session_open(int timeout_ms) {
  if (G.mode == sf_mode::fake) {
    G.sess.connected = 1;
    G.sess.chan = 1;
    return 0;
  }
  const sf_settings &st = G.settings.get();
  char e[SF_ERR_CAP];
  int r = twsshc_connect(st.host, st.port ? st.port : SF_DEFAULT_PORT, st.pin[0] ? st.pin : nullptr,
                         timeout_ms);
  if (r != 0) {
    sf_copy_cut(e, twsshc_last_error(), sizeof e - 1);
    if (r == TWSSHC_E_HOSTKEY) return fail(TWSFTPC_E_HOSTKEY, "%s", e);
    if (r == TWSSHC_E_AUTH) return fail(TWSFTPC_E_AUTH, "%s", e);
    if (r == TWSSHC_E_TIMEOUT) return fail(TWSFTPC_E_NETWORK, "%s", e);
    return fail(TWSFTPC_E_NETWORK, "ssh connect: %s", e);
  }
  if (sftpc_login(st) != 0) {
    keep_error keep;
    twsshc_disconnect();
    return sf_code();
  }
  // The version exchange's INIT goes out right behind the subsystem request.
  sf_buf init{};
  init_packet(&init);
  if (init.oom) {
    sf_buf_free(&init);
    twsshc_disconnect();
    return fail(TWSFTPC_E_OOM, "out of memory building a packet");
  }
  int ch = twsshc_subsystem_open_with("sftp", init.p, static_cast<int>(init.n));
  if (ch >= 0 && sftpc_hooks.capture) sf_buf_put(sftpc_hooks.capture, init.p, init.n);
  sf_buf_free(&init);
  if (ch >= 0) {
    G.sess.connected = 1;
    G.sess.chan = ch;
    sftpc_frames_inc();
    return 0;
  }
  sf_copy_cut(e, twsshc_last_error(), sizeof e - 1);
  twsshc_disconnect();
  // The SSH client reports a refused subsystem with its protocol-error code.
  if (ch == TWSSHC_E_PROTOCOL)
    return fail(TWSFTPC_E_UNSUPPORTED, "the server refused the sftp subsystem: %s", e);
  return fail(TWSFTPC_E_NETWORK, "subsystem sftp: %s", e);
}

// SFTP version exchange (filexfer-02 section 4): INIT carries our version and
// no request id; VERSION answers with the server's where the id would be.
// Over SSH the INIT went out with the subsystem request; in fake mode it is
// sent here.
int sftp_init(int timeout_ms) {
  if (G.mode == sf_mode::fake) {
    sf_buf b{};
    init_packet(&b);
    int rc = pkt_end_send(&b);
    if (rc != 0) return rc;
  }
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  int rc = rep_read(&r, timeout_ms);
  if (rc != 0) return rc;
  if (r.type == SSH_FXP_VERSION) {
    sf_reader rd(r.body.p, r.body.n, 5);
    unsigned v = rd.u32();
    if (!rd.ok()) return fail(TWSFTPC_E_PROTOCOL, "VERSION: short reply");
    if (v < SF_VERSION) return fail(TWSFTPC_E_UNSUPPORTED, "server speaks SFTP v%u, we need v3", v);
    G.sess.version = v;
    sftpc_version_exts(rd);
    return 0;
  }
  const char *name = "BAD_MESSAGE";
  if (r.type == SSH_FXP_STATUS) {
    sf_reader rd = r.rd;
    unsigned st = rd.u32();
    if (rd.ok()) name = twsftpc_status_name(st);
  }
  unsigned t = r.type;
  return fail(TWSFTPC_E_PROTOCOL, "INIT answered %u (%s)", t, name);
}

// Checks the connect arguments: 0, or the failure recorded.
int connect_args_check(const char *host, int port, const char *user, const char *pass,
                       const char *pinned, const char *keypem) {
  if (!host || !host[0] || strnlen(host, TW_HOST_MAX + 1) > TW_HOST_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "host is required");
  if (port < 1 || port > 65535)
    return fail(TWSFTPC_E_INVALID_ARG,
                "port out of range (1 to 65535)");
  if (!user || !user[0] || strnlen(user, TW_USER_MAX + 1) > TW_USER_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "UserName is required");
  if (pass && strnlen(pass, TW_SECRET_MAX + 1) > TW_SECRET_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "Password too long");
  if (pinned && pinned[0] && strncmp(pinned, "SHA256:", 7) != 0)
    return fail(TWSFTPC_E_INVALID_ARG, "pinned fingerprint must be SHA256:...");
  // A cut pin or key would be another pin or key: refused, as a long
  // password is.
  if (pinned && strnlen(pinned, TW_PIN_MAX + 1) > TW_PIN_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "pinned fingerprint too long");
  if (keypem && strnlen(keypem, TW_KEY_TEXT_MAX + 1) > TW_KEY_TEXT_MAX)
    return fail(TWSFTPC_E_INVALID_ARG, "PrivateKey too long");
  return 0;
}

// The settings a connect with these arguments saves.
void fill_settings(sf_settings *out, const char *host, int port, const char *user, const char *pass,
                   const char *pinned, const char *keypem, const char *keypass, int timeout_ms) {
  sf_copy_cut(out->host, host, TW_HOST_MAX);
  out->port = port;
  sf_copy_cut(out->user, user, TW_USER_MAX);
  sf_copy_cut(out->pass, pass, TW_SECRET_MAX);
  sf_copy_cut(out->keypem, keypem, TW_KEY_TEXT_MAX);
  sf_copy_cut(out->keypass, keypass, TW_SECRET_MAX);
  sf_copy_cut(out->pin, pinned, TW_PIN_MAX);
  out->timeout_ms = timeout_ms > 0 ? timeout_ms : SF_DEFAULT_TIMEOUT_MS;
}

unsigned long long now_ms() {
  using namespace std::chrono;
  return static_cast<unsigned long long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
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
bool take_kept(const sf_settings &next) {
  sf_kept &k = G.kept.get();
  if (!k.active) return false;
  wiped<unsigned char[32]> tag;
  settings_tag(next, k.key, tag.data());
  bool same = tw_ct_eq(tag.data(), k.tag, sizeof k.tag) == 1;
  if (!same || G.mode != sf_mode::ssh || !twsshc_session_alive(k.live.chan)) {
    twsshc_disconnect();
    sftpc_kept_forget();
    return false;
  }
  // The session goes on as it ended: its channel, version, server limits,
  // and the ids and owed answers of its requests, so that no late answer of
  // it can pass for an answer of the new one. Its frames count anew.
  g_session_clear();
  G.sess = std::move(k.live);
  G.sess.frames = 0;
  G.settings.get() = next;
  sftpc_kept_forget();
  return true;
}

bool s_reused = false;

int connect_common(const char *host, int port, const char *user, const char *pass,
                   const char *pinned, const char *keypem, const char *keypass, int timeout_ms) {
  g_init();
  s_reused = false;
  if (G.kept->active) {
    int p = port == 0 ? SF_DEFAULT_PORT : port;
    wiped<sf_settings> want;
    if (connect_args_check(host, p, user, pass, pinned, keypem) == 0) {
      fill_settings(want.data(), host, p, user, pass, pinned, keypem, keypass, timeout_ms);
      if (take_kept(want.get())) {
        s_reused = true;
        sf_set_code(0);
        return 0;
      }
    }
  }
  end_session_for_connect();
  if (port == 0) port = SF_DEFAULT_PORT;
  if (int rc = connect_args_check(host, port, user, pass, pinned, keypem)) return rc;

  wiped<sf_settings> next;
  fill_settings(next.data(), host, port, user, pass, pinned, keypem, keypass, timeout_ms);
  G.settings.get() = next.get();

  const sf_settings &st = G.settings.get();
  if (!st.pass[0] && !st.keypem[0] && !sftpc_has_login_callbacks())
    return fail(TWSFTPC_E_INVALID_ARG,
                "Password or key required");
  int rc = ssh_session_open(st.timeout_ms);
  if (rc != 0) return sf_code();
  rc = sftp_init(st.timeout_ms);
  if (rc != 0) {
    // Keep the version exchange's failure even if closing records another.
    {
      keep_error keep;
      sftpc_session_reset();
    }
    return sf_code();
  }
  return 0;
}

// Connects with a copy of `s` (the saved settings may be the source).
int connect_with(const sf_settings &s) {
  return connect_common(s.host, s.port, s.user, s.pass, s.pin[0] ? s.pin : nullptr,
                        s.keypem[0] ? s.keypem : nullptr, s.keypass, s.timeout_ms);
}

}  // namespace

int sftpc_connect_settings(const sf_settings &s) { return connect_with(s); }

int twsftpc_connect(const char *host, int port, const char *user, const char *pass,
                    const char *pinned, const char *keypem, int timeout_ms) {
  return connect_common(host, port, user, pass, pinned, keypem, nullptr, timeout_ms);
}

int twsftpc_connect_json(const char *settings) {
  if (!settings) return fail(TWSFTPC_E_INVALID_ARG, "settings: NULL");
  g_init();
  wiped<sf_settings> s;
  {
    settings_doc sd(settings);
    const tw_json::Document &doc = sd.doc;
    if (!sd.parsed) return fail(TWSFTPC_E_INVALID_ARG, "settings: not JSON");
    if (!doc.IsObject()) return fail(TWSFTPC_E_INVALID_ARG, "settings: not an object");
    char msg[SF_ERR_CAP];
    if (!settings_members_ok(doc, nullptr, 0, msg, sizeof msg)) return fail(TWSFTPC_E_INVALID_ARG, "%s", msg);
    settings_text(doc, "HostName", s->host, TW_HOST_MAX);
    if (!s->host[0]) return fail(TWSFTPC_E_INVALID_ARG, "settings: HostName is required");
    s->port = settings_port(doc, 0);
    settings_text(doc, "UserName", s->user, TW_USER_MAX);
    settings_text(doc, "Password", s->pass, TW_SECRET_MAX);
    settings_text(doc, "PrivateKey", s->keypem, TW_KEY_TEXT_MAX);
    settings_text(doc, "PrivateKeyPassphrase", s->keypass, TW_SECRET_MAX);
    settings_text(doc, "HostFingerprint", s->pin, TW_PIN_MAX);
    s->timeout_ms = settings_timeout(doc);
  }
  return connect_with(s.get());
}

void twsftpc_disconnect(void) {
  g_init();
  if (G.mode == sf_mode::fake) {
    g_session_clear();
    sf_set_code(0);
  } else {
    sftpc_session_reset();
  }
}

int twsftpc_is_connected(void) {
  if (G.inited) sftpc_kept_expire();
  return (G.inited && G.sess.connected) ? 1 : 0;
}

int twsftpc_reconnect(void) {
  g_init();
  sf_set_code(0);
  if (!G.settings->host[0])
    return fail(TWSFTPC_E_NO_SESSION, "reconnect: no previous connection");
  // The connect replaces the saved settings, so it works from a copy.
  wiped<sf_settings> s;
  s.get() = G.settings.get();
  end_session_for_connect();
  return connect_with(s.get());
}

const char *twsftpc_host_fingerprint(void) {
  g_init();
  if (G.mode == sf_mode::fake) return "SHA256:fake";
  const char *fp = twsshc_host_fingerprint();
  return fp ? fp : "";
}

const char *twsftpc_negotiated(void) {
  g_init();
  sf_set_code(0);
  if (G.mode == sf_mode::fake) return "kex=fake,hostkey=fake,c2s=none,s2c=none";
  const char *n = twsshc_negotiated();
  return n ? n : "";
}

const char *twsftpc_session_json(void) {
  g_init();
  const char *neg = twsftpc_negotiated();
  const char *fp = twsftpc_host_fingerprint();
  const sf_settings &st = G.settings.get();
  const char *auth = st.keypem[0] ? "publickey" : (st.pass[0] ? "password" : "none");
  if (G.sess.connected && G.sess.auth) auth = G.sess.auth;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  bool ok = w.StartObject();
  ok = ok && w.Key("connected") && w.Bool(G.sess.connected != 0);
  ok = ok && w.Key("host") && w.String(st.host);
  ok = ok && w.Key("port") && w.Int(st.port);
  ok = ok && w.Key("user") && w.String(st.user);
  ok = ok && w.Key("sftp_version") && w.Uint(G.sess.version);
  ok = ok && w.Key("auth") && w.String(auth);
  if (neg && neg[0]) ok = ok && w.Key("negotiated") && w.String(neg);
  if (fp && fp[0]) ok = ok && w.Key("fingerprint") && w.String(fp);
  ok = ok && w.Key("frames") && w.Int64(G.sess.frames);
  ok = ok && w.EndObject();
  if (!ok || sb.GetSize() >= sizeof s_session_json) {
    s_session_json[0] = '\0';
    return s_session_json;
  }
  memcpy(s_session_json, sb.GetString(), sb.GetSize());
  s_session_json[sb.GetSize()] = '\0';
  return s_session_json;
}

void sftpc_keep(int idle_ms) {
  g_init();
  if (idle_ms <= 0 || G.mode != sf_mode::ssh || !sftpc_session_open() || G.sess.nh > 0 || G.sess.lost[0] ||
      !twsshc_session_alive(G.sess.chan)) {
    twsftpc_disconnect();
    return;
  }
  sf_kept &k = G.kept.get();
  if (tw_random(k.key, sizeof k.key) != 0) {
    twsftpc_disconnect();
    return;
  }
  settings_tag(G.settings.get(), k.key, k.tag);
  k.active = 1;
  k.until_ms = now_ms() + static_cast<unsigned long long>(idle_ms);
  k.live = std::move(G.sess);
  // The session looks closed to every caller until a connect takes it up.
  g_session_clear();
}

void sftpc_kept_expire() {
  if (!G.kept->active || now_ms() < G.kept->until_ms) return;
  twsshc_disconnect();
  sftpc_kept_forget();
}

void sftpc_kept_forget() { G.kept.get() = sf_kept{}; }

bool sftpc_take_reused() {
  bool r = s_reused;
  s_reused = false;
  return r;
}
