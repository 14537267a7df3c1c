// Opening, closing and reopening the SFTP session, from arguments or from the
// settings JSON, and the session JSON that describes it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"
#include "ssh/twsshc.h"

namespace {

constexpr size_t k_host_cap = sizeof(sf_session::host);
constexpr size_t k_user_cap = sizeof(sf_session::user);
constexpr size_t k_pass_cap = sizeof(sf_session::pass);
constexpr size_t k_key_cap = sizeof(sf_session::keypem);
constexpr size_t k_pin_cap = sizeof(sf_session::pin);
constexpr int k_default_timeout = 15000;

// Longest texts the SSH client hands out for the session JSON.
constexpr size_t k_neg_max = 383;
constexpr size_t k_fp_max = 79;
// Every byte of a string may be written as a six-byte \u00XX escape; the rest
// is the fixed keys, punctuation and numbers. The buffer holds the largest
// session JSON whole, so the text handed out is always complete JSON.
constexpr size_t k_session_json_cap =
    6 * ((k_host_cap - 1) + (k_user_cap - 1) + k_neg_max + k_fp_max) + 512;

char s_session_json[k_session_json_cap];

// Copies at most `max` bytes of `s` (a C string) into `out` and terminates it.
void copy_cut(char *out, const char *s, size_t max) {
  size_t n = s ? strnlen(s, max) : 0;
  if (n) memcpy(out, s, n);
  out[n] = '\0';
}

// The record's copy of the saved settings, wiped when it leaves scope.
struct saved_settings {
  char host[k_host_cap];
  int port;
  char user[k_user_cap];
  char pass[k_pass_cap];
  char keypem[k_key_cap];
  char pin[k_pin_cap];
  int timeout_ms;
  saved_settings() { memset(this, 0, sizeof *this); }
  ~saved_settings() { tw_wipe(this, sizeof *this); }
  saved_settings(const saved_settings &) = delete;
  saved_settings &operator=(const saved_settings &) = delete;
};

void end_session_for_connect() {
  if (G.mode == 1)
    g_session_clear();
  else
    sftpc_session_reset();
}

int ssh_session_open(int timeout_ms) {
  if (G.mode == 1) {
    G.connected = 1;
    G.chan = 1;
    return 0;
  }
  char e[SF_ERR_CAP];
  int r = twsshc_connect(G.host, G.port ? G.port : 22, G.pin[0] ? G.pin : nullptr, timeout_ms);
  if (r != 0) {
    copy_cut(e, twsshc_last_error(), sizeof e - 1);
    if (r == -4) return fail(-2, "%s", e);
    if (r == -5) return fail(-3, "%s", e);
    if (r == -10) return fail(-1, "%s", e);
    return fail(-1, "ssh connect: %s", e);
  }
  if (G.pass[0])
    r = twsshc_auth_password(G.user, G.pass);
  else
    r = twsshc_auth_key(G.user, G.keypem, "");
  if (r != 0) {
    copy_cut(e, twsshc_last_error(), sizeof e - 1);
    twsshc_disconnect();
    return fail((r == -5 || r == -8) ? -3 : -1, "ssh auth: %s", e);
  }
  int ch = twsshc_subsystem_open("sftp");
  if (ch >= 0) {
    G.connected = 1;
    G.chan = ch;
    return 0;
  }
  copy_cut(e, twsshc_last_error(), sizeof e - 1);
  twsshc_disconnect();
  if (ch == -6) return fail(-10, "the server refused the sftp subsystem: %s", e);
  return fail(-1, "subsystem sftp: %s", e);
}

// SFTP version exchange (filexfer-02 section 4): INIT carries our version and
// no request id; VERSION answers with the server's.
int sftp_init(int timeout_ms) {
  sf_buf b{};
  sf_buf_u32(&b, 0);
  sf_buf_u8(&b, SSH_FXP_INIT);
  sf_buf_u32(&b, 3);
  int rc = pkt_end_send(&b);
  if (rc != 0) return rc;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  rc = rep_read(&r, timeout_ms);
  if (rc != 0) return rc;
  if (r.type == SSH_FXP_VERSION) {
    if (r.body.n < 9) {
      return fail(-4, "VERSION: short reply");
    }
    unsigned v = sf_r32(r.body.p + 5);
    if (v <= 2) return fail(-10, "server speaks SFTP v%u, we need v3", v);
    G.version = v;
    return 0;
  }
  const char *name = "BAD_MESSAGE";
  if (r.type == SSH_FXP_STATUS && r.body.n >= 13) name = twsftpc_status_name(sf_r32(r.body.p + 9));
  unsigned t = r.type;
  return fail(-4, "INIT answered %u (%s)", t, name);
}

int connect_common(const char *host, int port, const char *user, const char *pass,
                   const char *pinned, const char *keypem, int timeout_ms) {
  g_init();
  end_session_for_connect();
  if (!host || !host[0] || strnlen(host, k_host_cap) >= k_host_cap)
    return fail(-8, "host is required");
  if (port == 0) port = 22;
  if (port < 1 || port > 65535)
    return fail(-8, "port out of range (the legacy off-by-one is NOT copied: 65535 is valid)");
  if (!user || !user[0] || strnlen(user, k_user_cap) >= k_user_cap)
    return fail(-8, "UserName is required");
  if (pass && strnlen(pass, k_pass_cap) >= k_pass_cap) return fail(-8, "Password too long");
  if (pinned && pinned[0] && strncmp(pinned, "SHA256:", 7) != 0)
    return fail(-8, "pinned fingerprint must be SHA256:...");

  copy_cut(G.host, host, k_host_cap - 1);
  G.port = port;
  copy_cut(G.user, user, k_user_cap - 1);
  tw_wipe(G.pass, sizeof G.pass);
  tw_wipe(G.keypem, sizeof G.keypem);
  copy_cut(G.pass, pass, k_pass_cap - 1);
  copy_cut(G.keypem, keypem, k_key_cap - 1);
  copy_cut(G.pin, pinned, k_pin_cap - 1);
  G.timeout_ms = timeout_ms > 0 ? timeout_ms : k_default_timeout;

  if (!G.pass[0] && !G.keypem[0])
    return fail(-8,
                "Password or key required (the legacy sends PasswordAuthenticationMethod always)");
  int rc = ssh_session_open(G.timeout_ms);
  if (rc != 0) return sf_code();
  rc = sftp_init(G.timeout_ms);
  if (rc != 0) {
    // Keep the version exchange's failure even if closing records another.
    int code = sf_code();
    char msg[SF_ERR_CAP];
    copy_cut(msg, sf_error(), sizeof msg - 1);
    sftpc_session_reset();
    return sf_fail(code, "%s", msg);
  }
  return 0;
}

// Copies a JSON string member into `out` (at most `max` bytes) when present
// and a string; otherwise leaves `out` empty.
void json_str(const tw_json::Value &o, const char *key, char *out, size_t max) {
  out[0] = '\0';
  const tw_json::Value *v = tw_json::member(o, key);
  if (!v || !v->IsString()) return;
  size_t n = v->GetStringLength();
  if (n > max) n = max;
  memcpy(out, v->GetString(), n);
  out[n] = '\0';
}

int json_port(const tw_json::Value &o) {
  const tw_json::Value *v = tw_json::member(o, "ServerPort");
  if (!v) return 0;
  if (v->IsInt64()) {
    long long p = v->GetInt64();
    return (p < INT_MIN || p > INT_MAX) ? -1 : static_cast<int>(p);
  }
  if (v->IsUint64()) return -1;  // above the int64 range: never a port
  if (v->IsString()) {
    // A leading decimal integer: optional blanks and sign, then digits.
    const char *s = v->GetString();
    errno = 0;
    char *end = nullptr;
    long p = strtol(s, &end, 10);
    if (end == s) return 0;
    if (errno == ERANGE || p < INT_MIN || p > INT_MAX) return -1;
    return static_cast<int>(p);
  }
  return 0;
}

// Overwrites the secret strings held by a parsed settings document before it
// is released (its strings are copies in the document's own memory).
void wipe_secrets(tw_json::Document &doc) {
  if (!doc.IsObject()) return;
  for (auto &m : doc.GetObject()) {
    if (!m.value.IsString()) continue;
    const char *k = m.name.GetString();
    if (strcmp(k, "Password") == 0 || strcmp(k, "PrivateKey") == 0)
      tw_wipe(const_cast<char *>(m.value.GetString()), m.value.GetStringLength());
  }
}

// Wipes the document's secrets on every way out of the settings reader.
struct doc_wiper {
  tw_json::Document &doc;
  ~doc_wiper() { wipe_secrets(doc); }
};

int json_timeout(const tw_json::Value &o) {
  const tw_json::Value *v = tw_json::member(o, "TimeoutMs");
  if (!v) return k_default_timeout;
  if (v->IsInt64()) {
    long long t = v->GetInt64();
    if (t <= 0) return k_default_timeout;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }
  if (v->IsUint64()) return INT_MAX;
  return k_default_timeout;
}

}  // namespace

int twsftpc_connect(const char *host, int port, const char *user, const char *pass,
                    const char *pinned, const char *keypem, int timeout_ms) {
  return connect_common(host, port, user, pass, pinned, keypem, timeout_ms);
}

int twsftpc_connect_json(const char *settings) {
  if (!settings) return fail(-8, "settings: NULL");
  g_init();
  saved_settings s;
  {
    tw_json::Document doc;
    doc_wiper wiper{doc};
    if (!tw_json::parse(settings, doc, true)) return fail(-8, "settings: not JSON");
    if (!doc.IsObject()) return fail(-8, "settings: not an object");
    json_str(doc, "HostName", s.host, k_host_cap - 1);
    if (!s.host[0]) return fail(-8, "settings: HostName is required");
    s.port = json_port(doc);
    json_str(doc, "UserName", s.user, k_user_cap - 1);
    json_str(doc, "Password", s.pass, k_pass_cap - 1);
    json_str(doc, "PrivateKey", s.keypem, k_key_cap - 1);
    json_str(doc, "HostFingerprint", s.pin, k_pin_cap - 1);
    s.timeout_ms = json_timeout(doc);
  }
  return connect_common(s.host, s.port, s.user, s.pass, s.pin[0] ? s.pin : nullptr,
                        s.keypem[0] ? s.keypem : nullptr, s.timeout_ms);
}

void twsftpc_disconnect(void) {
  g_init();
  if (G.mode == 1) {
    g_session_clear();
    sf_set_code(0);
  } else {
    sftpc_session_reset();
  }
}

int twsftpc_is_connected(void) { return (G.inited && G.connected) ? 1 : 0; }

int twsftpc_reconnect(void) {
  g_init();
  sf_set_code(0);
  if (!G.host[0]) return fail(-7, "reconnect: no previous connection (the legacy just threw)");
  saved_settings s;
  memcpy(s.host, G.host, sizeof s.host);
  s.port = G.port;
  memcpy(s.user, G.user, sizeof s.user);
  memcpy(s.pass, G.pass, sizeof s.pass);
  memcpy(s.pin, G.pin, sizeof s.pin);
  memcpy(s.keypem, G.keypem, sizeof s.keypem);
  s.timeout_ms = G.timeout_ms;
  end_session_for_connect();
  return connect_common(s.host, s.port, s.user, s.pass, s.pin[0] ? s.pin : nullptr,
                        s.keypem[0] ? s.keypem : nullptr, s.timeout_ms);
}

const char *twsftpc_host_fingerprint(void) {
  g_init();
  if (G.mode == 1) return "SHA256:fake";
  const char *fp = twsshc_host_fingerprint();
  return fp ? fp : "";
}

const char *twsftpc_negotiated(void) {
  g_init();
  sf_set_code(0);
  if (G.mode == 1) return "kex=fake,hostkey=fake,c2s=none,s2c=none";
  const char *n = twsshc_negotiated();
  return n ? n : "";
}

const char *twsftpc_session_json(void) {
  g_init();
  const char *neg = twsftpc_negotiated();
  const char *fp = twsftpc_host_fingerprint();
  const char *auth = G.keypem[0] ? "publickey" : (G.pass[0] ? "password" : "none");
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  bool ok = w.StartObject();
  ok = ok && w.Key("connected") && w.Bool(G.connected != 0);
  ok = ok && w.Key("host") && w.String(G.host);
  ok = ok && w.Key("port") && w.Int(G.port);
  ok = ok && w.Key("user") && w.String(G.user);
  ok = ok && w.Key("sftp_version") && w.Uint(G.version);
  ok = ok && w.Key("auth") && w.String(auth);
  if (neg && neg[0]) ok = ok && w.Key("negotiated") && w.String(neg);
  if (fp && fp[0]) ok = ok && w.Key("fingerprint") && w.String(fp);
  ok = ok && w.Key("frames") && w.Int64(G.frames);
  ok = ok && w.EndObject();
  if (!ok || sb.GetSize() >= sizeof s_session_json) {
    s_session_json[0] = '\0';
    return s_session_json;
  }
  memcpy(s_session_json, sb.GetString(), sb.GetSize());
  s_session_json[sb.GetSize()] = '\0';
  return s_session_json;
}
