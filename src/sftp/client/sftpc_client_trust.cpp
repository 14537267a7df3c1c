// The caller's part in trust and login: the host-key decision, the host-key
// types asked for first, keyboard-interactive prompts, keys held by a signer
// (an agent), the login order of a connect, and the server's banner made
// harmless to show.
#include <climits>
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "ssh/twsshc.h"

namespace {

// Keys tried from a signer in one login; more would only collect refusals
// (sshd counts each against MaxAuthTries).
constexpr int k_signer_keys_max = 16;

// Copies server text into out (cap bytes, cut to fit) so that a terminal
// shows it as text: every C0 control but newline and tab, DEL and the C1
// controls (UTF-8 C2 80..C2 9F) become '?'; CR before LF is dropped, so
// CRLF lines read as lines.
// n bytes of server text (any bytes, NUL included) into out, terminated
// and cut to cap.
void neutralise_n(const uint8_t *p, size_t n, char *out, size_t cap) {
  size_t o = 0;
  const uint8_t *end = p + n;
  while (p < end && o + 1 < cap) {
    unsigned char b = *p;
    const bool two = end - p >= 2;
    if (b == '\r' && two && p[1] == '\n') {
      p++;
      continue;
    }
    if (b == 0xC2 && two && p[1] >= 0x80 && p[1] <= 0x9F) {
      out[o++] = '?';
      p += 2;
      continue;
    }
    bool ctl = (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
    out[o++] = ctl ? '?' : static_cast<char>(b);
    p++;
  }
  if (cap) out[o] = 0;
}

void neutralise(const char *in, char *out, size_t cap) {
  const char *s = in ? in : "";
  neutralise_n(reinterpret_cast<const uint8_t *>(s), std::strlen(s), out, cap);
}

// The SSH client hands back the session as the callbacks' context.
int hostkey_tramp(void *ctx, const char *host, int port, const char *key_type, const char *fp,
                  const uint8_t *blob, size_t bloblen) {
  const sf_trust_hooks &t = static_cast<sf_session *>(ctx)->trust;
  if (!t.hostkey) return 0;
  return t.hostkey(t.hostkey_ctx, host, port, key_type, fp, blob, static_cast<int>(bloblen));
}

int prompt_tramp(void *ctx, const char *name, const char *instruction, const char *prompt, int echo,
                 char *answer, size_t cap) {
  const sf_trust_hooks &t = static_cast<sf_session *>(ctx)->trust;
  if (!t.prompt) return 1;
  int icap = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
  return t.prompt(t.prompt_ctx, name, instruction, prompt, echo, answer, icap);
}

// The signer's key a login is trying is the session's signer_index.
int sign_tramp(void *ctx, const char *alg, const uint8_t *data, size_t len, uint8_t *sig, size_t cap) {
  const sf_session &s = *static_cast<const sf_session *>(ctx);
  if (!s.trust.sign || len > INT_MAX) return -1;
  int icap = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
  return s.trust.sign(s.trust.sign_ctx, s.signer_index, alg, data, static_cast<int>(len), sig, icap);
}

// Records a login failure: -3 for a refusal or an unusable key, else -1.
// `skipped` names a key passed over on the way, as ssh tells of it.
int login_fail(sf_session &s, int r, const char *skipped = "") {
  char e[SF_ERR_CAP];
  tw_copy_text(e, sizeof e, twsshc_last_error(s.ssh.get()));
  bool refused = r == TWSSHC_E_AUTH || r == TWSSHC_E_KEY;
  if (skipped[0])
    return sf_fail(s, refused ? TWSFTPC_E_AUTH : TWSFTPC_E_NETWORK, "ssh auth: %s (key skipped: %s)", e, skipped);
  return sf_fail(s, refused ? TWSFTPC_E_AUTH : TWSFTPC_E_NETWORK, "ssh auth: %s", e);
}

// Tries each of the signer's keys: 0 logged in, TWSSHC_E_AUTH when every
// key was refused (or none was usable), another code for a failed
// connection.
int login_signer(sf_session &s, const char *user) {
  int r = TWSSHC_E_AUTH;
  for (int i = 0; i < k_signer_keys_max; i++) {
    const unsigned char *blob = nullptr;
    int len = 0;
    if (s.trust.keys(s.trust.sign_ctx, i, &blob, &len) != 0) break;
    if (!blob || len <= 0 || len > TWSSHC_SIGNER_BLOB_MAX) continue;
    s.signer_index = i;
    r = twsshc_auth_signer(s.ssh.get(), user, blob, static_cast<size_t>(len), sign_tramp, &s);
    if (r == 0) return 0;
    // A key the agent will not sign with is skipped like a refused one.
    if (r != TWSSHC_E_AUTH && r != TWSSHC_E_KEY) return r;
    r = TWSSHC_E_AUTH;
  }
  return r;
}

}  // namespace

bool sftpc_has_login_callbacks(const sf_session &s) { return (s.trust.keys && s.trust.sign) || s.trust.prompt; }

int sftpc_login(sf_session &s, const sf_settings &st) {
  s.sess.auth = nullptr;
  int r = TWSSHC_E_AUTH;
  // As ssh does: the key first, a refused key falls through to the next
  // method on the same connection, and so does a key that can never be used
  // as given (a type or format not read, no passphrase for an encrypted
  // one) when another method remains; its reason is kept for the error
  // text.  A corrupt key or a wrong passphrase ends the login: it is the
  // settings that are wrong.
  char skipped[SF_ERR_CAP / 2] = "";
  const bool other_method = (s.trust.keys && s.trust.sign) || st.pass[0] || s.trust.prompt;
  if (st.keypem[0]) {
    r = twsshc_auth_key(s.ssh.get(), st.user, st.keypem, st.keypass[0] ? st.keypass : nullptr);
    if (r == 0) {
      s.sess.auth = "publickey";
      return 0;
    }
    if (r == TWSSHC_E_KEY && other_method && twsshc_key_unusable(s.ssh.get())) {
      const char *e = twsshc_last_error(s.ssh.get());
      tw_copy_text(skipped, sizeof skipped, std::strncmp(e, "auth_key: ", 10) == 0 ? e + 10 : e);
      r = TWSSHC_E_AUTH;
    }
    if (r != TWSSHC_E_AUTH) return login_fail(s, r);
  }
  if (s.trust.keys && s.trust.sign) {
    r = login_signer(s, st.user);
    if (r == 0) {
      s.sess.auth = "publickey";
      return 0;
    }
    if (r != TWSSHC_E_AUTH) return login_fail(s, r, skipped);
  }
  if (st.pass[0]) {
    r = twsshc_auth_password(s.ssh.get(), st.user, st.pass);
    if (r == 0) {
      // The method that logged in, which may be keyboard-interactive.
      s.sess.auth = twsshc_auth_used(s.ssh.get()) == AUTH_KBDINT ? "keyboard-interactive" : "password";
      return 0;
    }
  } else if (s.trust.prompt) {
    r = twsshc_auth_keyboard_interactive(s.ssh.get(), st.user, "");
    if (r == 0) {
      s.sess.auth = "keyboard-interactive";
      return 0;
    }
  }
  return login_fail(s, r, skipped);
}

void sftpc_set_hostkey_callback(sf_session &s, twsftpc_hostkey_cb cb, void *ctx) {
  s.trust.hostkey = cb;
  s.trust.hostkey_ctx = cb ? ctx : nullptr;
  twsshc_set_hostkey_check(s.ssh.get(), cb ? hostkey_tramp : nullptr, cb ? &s : nullptr);
}

int sftpc_set_hostkey_types(sf_session &s, const char *key_types) {
  g_init(s);
  if (twsshc_set_hostkey_order(s.ssh.get(), key_types) != 0)
    return sf_fail(s, TWSFTPC_E_INVALID_ARG, "hostkey types: %s", twsshc_last_error(s.ssh.get()));
  sf_set_code(s, 0);
  return 0;
}

void sftpc_set_prompt_callback(sf_session &s, twsftpc_prompt_cb cb, void *ctx) {
  s.trust.prompt = cb;
  s.trust.prompt_ctx = cb ? ctx : nullptr;
  twsshc_set_prompt(s.ssh.get(), cb ? prompt_tramp : nullptr, cb ? &s : nullptr);
}

void sftpc_set_signer(sf_session &s, twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx) {
  s.trust.keys = keys;
  s.trust.sign = sign;
  s.trust.sign_ctx = (keys || sign) ? ctx : nullptr;
}

const char *sftpc_banner(sf_session &s) {
  g_init(s);
  if (s.mode == sf_mode::fake) return "";
  neutralise(twsshc_banner(s.ssh.get()), s.banner, sizeof s.banner);
  return s.banner;
}

void sftpc_trust_follow(sf_session &to, const sf_session &from) {
  const sf_trust_hooks &t = from.trust;
  to.trust = t;
  twsshc_set_hostkey_check(to.ssh.get(), t.hostkey ? hostkey_tramp : nullptr, t.hostkey ? &to : nullptr);
  twsshc_set_prompt(to.ssh.get(), t.prompt ? prompt_tramp : nullptr, t.prompt ? &to : nullptr);
}

const char *sftpc_server_stderr(sf_session &s) {
  g_init(s);
  s.server_stderr[0] = 0;
  if (s.mode == sf_mode::fake) return s.server_stderr;
  size_t n = 0;
  uint64_t dropped = 0;
  const uint8_t *d = twsshc_server_stderr(s.ssh.get(), &n, &dropped);
  neutralise_n(d, n, s.server_stderr, SF_STDERR_TEXT_CAP);
  if (dropped) {
    size_t at = std::strlen(s.server_stderr);
    snprintf(s.server_stderr + at, sizeof s.server_stderr - at, "%s[%llu more bytes not kept]\n",
             at && s.server_stderr[at - 1] != '\n' ? "\n" : "", static_cast<unsigned long long>(dropped));
  }
  return s.server_stderr;
}
