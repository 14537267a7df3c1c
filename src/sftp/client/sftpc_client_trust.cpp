// The caller's part in trust and login: the host-key decision, the host-key
// types asked for first, keyboard-interactive prompts, keys held by a signer
// (an agent), the login order of a connect, and the server's banner made
// harmless to show.
#include <climits>
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "ssh/twsshc.h"

namespace {

// The caller's callbacks, kept until replaced.
struct sf_trust_hooks {
  twsftpc_hostkey_cb hostkey = nullptr;
  void *hostkey_ctx = nullptr;
  twsftpc_prompt_cb prompt = nullptr;
  void *prompt_ctx = nullptr;
  twsftpc_key_cb keys = nullptr;
  twsftpc_sign_cb sign = nullptr;
  void *sign_ctx = nullptr;
};
sf_trust_hooks s_hooks;

// Keys tried from a signer in one login; more would only collect refusals
// (sshd counts each against MaxAuthTries).
constexpr int k_signer_keys_max = 16;
// The banner kept by the SSH client is at most 511 bytes.
constexpr size_t k_banner_cap = 512;
char s_banner[k_banner_cap];

// Copies server text into out (cap bytes, cut to fit) so that a terminal
// shows it as text: every C0 control but newline and tab, DEL and the C1
// controls (UTF-8 C2 80..C2 9F) become '?'; CR before LF is dropped, so
// CRLF lines read as lines.
void neutralise(const char *in, char *out, size_t cap) {
  size_t o = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(in ? in : "");
  while (*p && o + 1 < cap) {
    unsigned char b = *p;
    if (b == '\r' && p[1] == '\n') {
      p++;
      continue;
    }
    if (b == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
      out[o++] = '?';
      p += 2;
      continue;
    }
    bool ctl = (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
    out[o++] = ctl ? '?' : static_cast<char>(b);
    p++;
  }
  out[o] = 0;
}

int hostkey_tramp(void *, const char *host, int port, const char *key_type, const char *fp,
                  const uint8_t *blob, size_t bloblen) {
  if (!s_hooks.hostkey) return 0;
  return s_hooks.hostkey(s_hooks.hostkey_ctx, host, port, key_type, fp, blob, static_cast<int>(bloblen));
}

int prompt_tramp(void *, const char *name, const char *instruction, const char *prompt, int echo,
                 char *answer, size_t cap) {
  if (!s_hooks.prompt) return 1;
  int icap = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
  return s_hooks.prompt(s_hooks.prompt_ctx, name, instruction, prompt, echo, answer, icap);
}

// The signer's key a login is trying: its index is the context the SSH
// client hands back.
struct signer_slot {
  int index;
};
signer_slot s_slot;

int sign_tramp(void *ctx, const char *alg, const uint8_t *data, size_t len, uint8_t *sig, size_t cap) {
  const signer_slot *slot = static_cast<const signer_slot *>(ctx);
  if (!s_hooks.sign || len > INT_MAX) return -1;
  int icap = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
  return s_hooks.sign(s_hooks.sign_ctx, slot->index, alg, data, static_cast<int>(len), sig, icap);
}

// Records a login failure: -3 for a refusal or an unusable key, else -1.
int login_fail(int r) {
  char e[SF_ERR_CAP];
  sf_copy_cut(e, twsshc_last_error(sftpc_ssh()), sizeof e - 1);
  bool refused = r == TWSSHC_E_AUTH || r == TWSSHC_E_KEY;
  return fail(refused ? TWSFTPC_E_AUTH : TWSFTPC_E_NETWORK, "ssh auth: %s", e);
}

// Tries each of the signer's keys: 0 logged in, TWSSHC_E_AUTH when every
// key was refused (or none was usable), another code for a failed
// connection.
int login_signer(const char *user) {
  int r = TWSSHC_E_AUTH;
  for (int i = 0; i < k_signer_keys_max; i++) {
    const unsigned char *blob = nullptr;
    int len = 0;
    if (s_hooks.keys(s_hooks.sign_ctx, i, &blob, &len) != 0) break;
    if (!blob || len <= 0 || len > TWSSHC_SIGNER_BLOB_MAX) continue;
    s_slot.index = i;
    r = twsshc_auth_signer(sftpc_ssh(), user, blob, static_cast<size_t>(len), sign_tramp, &s_slot);
    if (r == 0) return 0;
    // A key the agent will not sign with is skipped like a refused one.
    if (r != TWSSHC_E_AUTH && r != TWSSHC_E_KEY) return r;
    r = TWSSHC_E_AUTH;
  }
  return r;
}

}  // namespace

bool sftpc_has_login_callbacks() { return (s_hooks.keys && s_hooks.sign) || s_hooks.prompt; }

int sftpc_login(const sf_settings &st) {
  G.sess.auth = nullptr;
  int r = TWSSHC_E_AUTH;
  // As ssh does: the key first, a refused key falls through to the next
  // method on the same connection.  A key that cannot be opened (a wrong or
  // missing passphrase) ends the login: it is the settings that are wrong.
  if (st.keypem[0]) {
    r = twsshc_auth_key(sftpc_ssh(), st.user, st.keypem, st.keypass[0] ? st.keypass : nullptr);
    if (r == 0) {
      G.sess.auth = "publickey";
      return 0;
    }
    if (r != TWSSHC_E_AUTH) return login_fail(r);
  }
  if (s_hooks.keys && s_hooks.sign) {
    r = login_signer(st.user);
    if (r == 0) {
      G.sess.auth = "publickey";
      return 0;
    }
    if (r != TWSSHC_E_AUTH) return login_fail(r);
  }
  if (st.pass[0]) {
    r = twsshc_auth_password(sftpc_ssh(), st.user, st.pass);
    if (r == 0) {
      G.sess.auth = "password";
      return 0;
    }
  } else if (s_hooks.prompt) {
    r = twsshc_auth_keyboard_interactive(sftpc_ssh(), st.user, "");
    if (r == 0) {
      G.sess.auth = "keyboard-interactive";
      return 0;
    }
  }
  return login_fail(r);
}

void twsftpc_set_hostkey_callback(twsftpc_hostkey_cb cb, void *ctx) {
  s_hooks.hostkey = cb;
  s_hooks.hostkey_ctx = cb ? ctx : nullptr;
  twsshc_set_hostkey_check(sftpc_ssh(), cb ? hostkey_tramp : nullptr, nullptr);
}

int twsftpc_set_hostkey_types(const char *key_types) {
  g_init();
  if (twsshc_set_hostkey_order(sftpc_ssh(), key_types) != 0)
    return fail(TWSFTPC_E_INVALID_ARG, "hostkey types: %s", twsshc_last_error(sftpc_ssh()));
  sf_set_code(0);
  return 0;
}

void twsftpc_set_prompt_callback(twsftpc_prompt_cb cb, void *ctx) {
  s_hooks.prompt = cb;
  s_hooks.prompt_ctx = cb ? ctx : nullptr;
  twsshc_set_prompt(sftpc_ssh(), cb ? prompt_tramp : nullptr, nullptr);
}

void twsftpc_set_signer(twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx) {
  s_hooks.keys = keys;
  s_hooks.sign = sign;
  s_hooks.sign_ctx = (keys || sign) ? ctx : nullptr;
}

const char *twsftpc_banner(void) {
  g_init();
  if (G.mode == sf_mode::fake) return "";
  neutralise(twsshc_banner(sftpc_ssh()), s_banner, sizeof s_banner);
  return s_banner;
}
