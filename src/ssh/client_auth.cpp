// User authentication on the "ssh-userauth" service (RFC 4252): password,
// keyboard-interactive (RFC 4256) with each prompt answered by the caller's
// answerer or else with one fixed answer, and public key (Ed25519, or RSA
// signing with rsa-sha2-256, RFC 8332) loaded from an OpenSSH private key
// text or held by the caller's signer (an agent).  A refused password is
// retried once as keyboard-interactive with the password as the answer.  One successful login
// per connection; the login data is remembered for reconnection.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "ssh/client_state.h"
#include "keys/keyload.h"
#include "keys/keys.h"

namespace {

constexpr size_t METHODS_READ_MAX = 255;   // longest name-list read from FAILURE
// The mark a banner longer than TW_BANNER_MAX ends with.
constexpr char BANNER_CUT_MARK[] = "\n[banner cut]\n";

// Keeps the server's banner (RFC 4252 section 5.4) for the caller: whole up
// to TW_BANNER_MAX bytes, else its start, cut at a UTF-8 character boundary,
// and the mark.  Never dropped: a long banner may be a legal notice.
void keep_banner(client_state* c, const uint8_t* s, size_t n) {
  char* out = c->results.banner;
  std::memset(out, 0, sizeof c->results.banner);
  if (n <= TW_BANNER_MAX) {
    std::memcpy(out, s, n);
    return;
  }
  size_t keep = TW_BANNER_MAX - (sizeof BANNER_CUT_MARK - 1);
  while (keep > 0 && (s[keep] & 0xC0) == 0x80) keep--;
  std::memcpy(out, s, keep);
  std::memcpy(out + keep, BANNER_CUT_MARK, sizeof BANNER_CUT_MARK - 1);
}
constexpr uint32_t PROMPTS_MAX = 16;
constexpr size_t PROMPT_TEXT_MAX = 1023;  // longest prompt handed to the answerer (longer: cut)
constexpr size_t KEY_ERR_LEN = 256;
constexpr size_t SIG_MAX = 2048;  // largest signature blob taken from a signer

// A loaded key, released (and wiped) on every path.
struct key_guard {
  hostkey k{};
  ~key_guard() { key_free(&k); }
};

int fail_msg(client_state* c, const char* msg) {
  conn_disconnect(c, DC_PROTOCOL, msg);
  return -1;
}

// check_user_pass: 1 to TW_USER_MAX bytes of user, a secret of at most
// TW_SECRET_MAX bytes.
bool check_user_pass(const char* user, const char* secret) {
  if (!user || !secret) return false;
  size_t ul = std::strlen(user);
  return ul >= 1 && ul <= TW_USER_MAX && std::strlen(secret) <= TW_SECRET_MAX;
}

// A user name of 1 to TW_USER_MAX bytes; else false with "<op>: bad user".
bool user_ok(client_state* c, const char* user, const char* op) {
  size_t ul = user ? std::strlen(user) : 0;
  if (ul >= 1 && ul <= TW_USER_MAX) return true;
  set_err(c, "%s: bad user", op);
  return false;
}

// refuse_post_auth: the common state check of every login (under the lock).
// 0 to go on, or TWSSHC_E_STATE with the message.
int refuse_post_auth(client_state* c, const char* not_connected) {
  if (!conn_up(c)) {
    set_err(c, "%s", not_connected);
    return TWSSHC_E_STATE;
  }
  if (c->conn.authed) {
    set_err(c, "already authenticated (disconnect + reconnect to re-auth)");
    return TWSSHC_E_STATE;
  }
  return 0;
}

void c_reset_kbd(client_state* c) { tw_wipe(c->conn.kbd_answer, sizeof c->conn.kbd_answer); }

// The wait of a login step: keepalives go out while it runs.
wait_op login_wait(const client_state* c, const char* op) {
  wait_op w{op, conn_wait_ms(c)};
  w.keepalive = true;
  return w;
}

// Asks for the "ssh-userauth" service.  The login request follows at once
// instead of a round trip later: the server takes its packets in order, so
// the request reaches the service it has just started, and a server that
// refuses the service disconnects, which the login's own wait reports.
int request_service_userauth(client_state* c) {
  // Once asked for on this connection, later logins pass at once (RFC 4253
  // section 10: the service is requested once).
  if (c->conn.svc_requested || c->conn.svc_userauth) return 0;
  wbuf_scope m;
  wb_u8(&m.b, MSG_SERVICE_REQUEST);
  wb_cstr(&m.b, "ssh-userauth");
  send_wbuf(c, &m.b);
  c->conn.svc_requested = 1;
  return 0;
}

// The wait of a login step of op.  The server answers the service request
// first, so while its accept has not come a time-out reads as it did when
// the accept was waited for on its own: "auth: timed out waiting for
// ssh-userauth".
template <class Check>
int login_step_wait(client_state* c, const char* op, Check check) {
  wait_op w = login_wait(c, op);
  auto settle = [&w, op](client_state* c) {
    bool accepted = c->conn.svc_userauth != 0;
    w.op = accepted ? op : "auth";
    w.timeout_text = accepted ? "timed out" : "timed out waiting for ssh-userauth";
  };
  settle(c);
  return wait_until(c, w, check, settle);
}

// Waits for USERAUTH_SUCCESS (0) or USERAUTH_FAILURE (TWSSHC_E_AUTH, no
// message of its own; the caller words the refusal).
int wait_auth_verdict(client_state* c) {
  c->conn.auth_methods[0] = 0;
  if (c->conn.authed) return 0;
  return login_step_wait(c, "auth", [](client_state* c) -> int {
    if (c->conn.authed) return 0;
    if (c->conn.auth_methods[0]) return TWSSHC_E_AUTH;
    return WAIT_PENDING;
  });
}

void userauth_head(wbuf* b, const char* user, const char* method) {
  wb_u8(b, MSG_USERAUTH_REQUEST);
  wb_cstr(b, user);
  wb_cstr(b, "ssh-connection");
  wb_cstr(b, method);
}

void send_userauth_request_password(client_state* c, const char* user, const char* password) {
  wbuf_scope m;
  userauth_head(&m.b, user, "password");
  wb_u8(&m.b, 0);
  wb_cstr(&m.b, password);
  c->conn.last_auth_req = AUTH_PASSWORD;
  send_wbuf(c, &m.b);
}

int auth_try_keyboard_interactive(client_state* c, const char* user, const char* answer) {
  tw_copy_text(c->conn.kbd_answer, sizeof c->conn.kbd_answer, answer ? answer : "");
  {
    wbuf_scope m;
    userauth_head(&m.b, user, "keyboard-interactive");
    wb_cstr(&m.b, "");  // language tag
    wb_cstr(&m.b, "");  // submethods
    c->conn.last_auth_req = AUTH_KBDINT;
    send_wbuf(c, &m.b);
  }
  int r = wait_auth_verdict(c);
  // The answer is only needed while prompts can come.
  c_reset_kbd(c);
  return r;
}

// What a public-key login signs with: a key loaded here, or the caller's
// signer with the key's public blob.
struct pk_source {
  const uint8_t* blob;
  size_t bloblen;
  const hostkey* key;  // null for a signer
  twsshc_sign_fn sign;
  void* ctx;
};

// The signature algorithm of a key: its own name for Ed25519 and ECDSA (each
// curve's type is its algorithm, RFC 5656 section 3.1.2); for an RSA key
// (whose blob names "ssh-rsa") rsa-sha2-512 when the server's
// server-sig-algs prefers it, else rsa-sha2-256 (RFC 8332 section 3.3).
const char* pk_alg(const client_state* c, const pk_source& s) {
  static constexpr const char* own_name[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                             "ecdsa-sha2-nistp521"};
  rbuf r;
  rb_init(&r, s.blob, s.bloblen);
  char type[32];
  if (rb_cstr(&r, type, sizeof type) == 0)
    for (const char* n : own_name)
      if (std::strcmp(type, n) == 0) return n;
  return c->conn.rsa_sha512 ? "rsa-sha2-512" : "rsa-sha2-256";
}

// Where a name stands in a name-list: its index, or -1.
int nl_index(const uint8_t* list, size_t n, const char* name) {
  const size_t len = std::strlen(name);
  int idx = 0;
  size_t at = 0;
  while (at <= n) {
    size_t end = at;
    while (end < n && list[end] != ',') end++;
    if (end - at == len && std::memcmp(list + at, name, len) == 0) return idx;
    idx++;
    at = end + 1;
  }
  return -1;
}

// Appends the signature blob of m to sig: 0, or -1.
int pk_sign(const pk_source& s, const char* alg, const uint8_t* m, size_t n, wbuf* sig) {
  if (s.key) return key_sign(s.key, alg, m, n, sig);
  wiped<uint8_t[SIG_MAX]> out;
  int len = s.sign(s.ctx, alg, m, n, out.data(), SIG_MAX);
  if (len <= 0 || static_cast<size_t>(len) > SIG_MAX) return -1;
  wb_put(sig, out.data(), static_cast<size_t>(len));
  return sig->oom ? -1 : 0;
}

// Sends the public-key query, or the signed login (RFC 4252 section 7).
// False when the signature cannot be made; then nothing is sent.
bool send_userauth_pk(client_state* c, const char* user, const pk_source& k, bool with_sig) {
  const char* alg = pk_alg(c, k);
  wbuf_scope sig;
  if (with_sig) {
    wbuf_scope data;
    wb_str(&data.b, c->conn.session_id, c->conn.sidlen);
    userauth_head(&data.b, user, "publickey");
    wb_u8(&data.b, 1);
    wb_cstr(&data.b, alg);
    wb_str(&data.b, k.blob, k.bloblen);
    if (data.b.oom || pk_sign(k, alg, data.b.p, data.b.len, &sig.b) != 0 || sig.b.oom) {
      set_err(c, "key sign failed");
      return false;
    }
  }
  wbuf_scope m;
  userauth_head(&m.b, user, "publickey");
  wb_u8(&m.b, with_sig ? 1 : 0);
  wb_cstr(&m.b, alg);
  wb_str(&m.b, k.blob, k.bloblen);
  if (with_sig) wb_str(&m.b, sig.b.p, sig.b.len);
  c->conn.last_auth_req = AUTH_KEY;
  send_wbuf(c, &m.b);
  return true;
}

// Reads one string into a text field of cap bytes, cut to fit; the bytes
// past the cut are skipped.  False when the string is not there.
bool read_text_cut(rbuf* r, char* out, size_t cap) {
  size_t n = 0;
  const uint8_t* p = rb_str(r, &n);
  if (r->err) return false;
  if (n >= cap) n = cap - 1;
  if (n) std::memcpy(out, p, n);
  out[n] = 0;
  return true;
}

// One prompt's answer into `answer`: the caller's answerer when there is
// one, else (or when it asks for it) the fixed answer.  The answerer giving
// up leaves the answer empty.
void answer_prompt(client_state* c, const char* name, const char* instruction, const char* prompt, int echo,
                   char* answer, size_t cap) {
  answer[0] = 0;
  const client_settings& st = c->settings;
  if (st.prompt_fn) {
    int r = st.prompt_fn(st.prompt_ctx, name, instruction, prompt, echo, answer, cap);
    if (r == 0) {
      answer[cap - 1] = 0;
      return;
    }
    tw_wipe(answer, cap);
    if (r < 0) return;
  }
  tw_copy_text(answer, cap, c->conn.kbd_answer);
}

// INFO_REQUEST (RFC 4256 section 3.2): each prompt gets its own answer, in
// order.  The prompts are read whole first, so that a malformed request
// gives its error before any answerer is asked.
int handle_info_request(client_state* c, rbuf* r) {
  char name[128], instruction[256], lang[64];
  rb_cstr(r, name, sizeof name);
  rb_cstr(r, instruction, sizeof instruction);
  rb_cstr(r, lang, sizeof lang);
  if (r->err) return fail_msg(c, "bad USERAUTH_INFO_REQUEST");
  uint32_t num = rb_u32(r);
  if (r->err || num > PROMPTS_MAX) return fail_msg(c, "bad INFO_REQUEST prompts");
  rbuf prompts = *r;
  for (uint32_t i = 0; i < num; i++) {
    size_t n = 0;
    rb_str(r, &n);
    rb_u8(r);  // echo flag
    if (r->err) return fail_msg(c, "bad prompt");
  }
  wbuf_scope m;
  wb_u8(&m.b, MSG_USERAUTH_INFO_RESPONSE);
  wb_u32(&m.b, num);
  for (uint32_t i = 0; i < num; i++) {
    char prompt[PROMPT_TEXT_MAX + 1];
    read_text_cut(&prompts, prompt, sizeof prompt);
    int echo = rb_u8(&prompts) != 0;
    wiped<char[TW_SECRET_MAX + 1]> answer;
    answer_prompt(c, name, instruction, prompt, echo, answer.data(), sizeof answer.get());
    wb_cstr(&m.b, answer.data());
  }
  send_wbuf(c, &m.b);
  return 0;
}

}  // namespace

int handle_userauth_reply(client_state* c, uint8_t t, rbuf* r) {
  switch (t) {
    case MSG_USERAUTH_FAILURE: {
      char list[METHODS_READ_MAX + 1];
      rb_cstr(r, list, sizeof list);
      int partial = rb_u8(r);
      if (r->err) return fail_msg(c, "bad USERAUTH_FAILURE");
      // An empty list is still a refusal; keep a visible word so the waits
      // see it instead of running into their time-out.
      tw_copy_text(c->conn.auth_methods, sizeof c->conn.auth_methods, list[0] ? list : "(none)");
      c->conn.auth_partial = partial;
      return 0;
    }
    case MSG_USERAUTH_SUCCESS:
      c->conn.authed = 1;
      return 0;
    case MSG_USERAUTH_BANNER: {
      size_t n = 0;
      const uint8_t* s = rb_str(r, &n);
      if (s && !r->err) keep_banner(c, s, n);
      return 0;
    }
    case MSG_USERAUTH_PK_OK:  // also MSG_USERAUTH_INFO_REQUEST
      if (c->conn.last_auth_req == AUTH_KBDINT) return handle_info_request(c, r);
      c->conn.pk_ok = 1;
      return 0;
    default:
      return fail_msg(c, "unexpected userauth message");
  }
}

namespace {

// Remembers the login data for a reconnect (the old secret is wiped by
// being overwritten).
void remember_login(client_state* c, const char* user, const char* secret) {
  tw_copy_text(c->login.user, sizeof c->login.user, user);
  tw_copy_text(c->login.pass, sizeof c->login.pass, secret);
}

// Waits for the server's answer to the public-key query (RFC 4252 section 7).
int wait_pk_ok(client_state* c, const char* op) {
  c->conn.auth_methods[0] = 0;
  c->conn.pk_ok = 0;
  return login_step_wait(c, op, [op](client_state* c) -> int {
    if (c->conn.pk_ok) return 0;
    if (c->conn.auth_methods[0]) {
      set_err(c, "%s: server refused key (%s)", op, c->conn.auth_methods);
      return TWSSHC_E_AUTH;
    }
    return WAIT_PENDING;
  });
}

// True when a USERAUTH_FAILURE's list of methods names "publickey".
bool offers_publickey(const char* methods) { return nl_contains(methods, std::strlen(methods), "publickey"); }

// The public-key login of op ("auth_key", "auth_signer"), RFC 4252 section 7.
// A key held here is signed in the first request: the section lets a client
// sign without asking whether the key is acceptable, and that saves the
// round trip of the query.  When the server refuses it while still offering
// "publickey" (and no partial success), the query follows and a key the
// server then takes is signed once more; a refusal that no longer offers
// "publickey" ends the login at once.  A signer's key is asked about first,
// as before: its signature may cost the user a confirmation or a touch of a
// token, which a key the server refuses must never ask for.
int pk_login_with(client_state* c, const char* op, const char* user, const pk_source& k) {
  int r = 0;
  if (k.key) {
    // Waiting for a verdict on a request never sent would only run into the
    // time-out; the key is unusable, so say so at once.
    if (!send_userauth_pk(c, user, k, true)) return TWSSHC_E_KEY;
    r = wait_auth_verdict(c);
    if (r != TWSSHC_E_AUTH) return r;
    if (c->conn.auth_partial) {
      set_err(c, "%s: server refused the signature (server offers: %s)", op, c->conn.auth_methods);
      return r;
    }
    if (!offers_publickey(c->conn.auth_methods)) {
      set_err(c, "%s: server refused key (%s)", op, c->conn.auth_methods);
      return r;
    }
  }
  send_userauth_pk(c, user, k, false);
  r = wait_pk_ok(c, op);
  if (r < 0) return r;
  if (!send_userauth_pk(c, user, k, true)) return TWSSHC_E_KEY;
  r = wait_auth_verdict(c);
  if (r == TWSSHC_E_AUTH)
    set_err(c, "%s: server refused the signature (server offers: %s)", op, c->conn.auth_methods);
  return r;
}

int pk_login(client_state* c, const char* op, const char* user, const pk_source& k) {
  int r = request_service_userauth(c);
  if (r < 0) return r;
  const bool rsa = std::strncmp(pk_alg(c, k), "rsa-sha2-", 9) == 0;
  // An RSA key's algorithm depends on the server's server-sig-algs, sent
  // right after its first NEWKEYS when it announced ext-info-s (RFC 8308
  // section 2.4), ahead of its service accept; it is taken before signing.
  if (rsa && c->conn.ext_info_s && !c->conn.ext_info_in) {
    r = login_step_wait(c, op, [](client_state* c) -> int {
      return c->conn.ext_info_in || c->conn.svc_userauth ? 0 : WAIT_PENDING;
    });
    if (r < 0) return r;
  }
  r = pk_login_with(c, op, user, k);
  // server-sig-algs says what the server knows, not what it accepts (a
  // server may list both RSA algorithms and take one): a key refused under
  // one is offered once under the other the server names, as long as the
  // server still offers public keys.
  const int other = c->conn.rsa_sha512 ? 1 : 2;
  if (r != TWSSHC_E_AUTH || !rsa || c->conn.auth_partial || !offers_publickey(c->conn.auth_methods) ||
      !(c->conn.srv_rsa_algs & other))
    return r;
  c->conn.rsa_sha512 ^= 1;
  r = pk_login_with(c, op, user, k);
  if (r != 0) c->conn.rsa_sha512 ^= 1;
  return r;
}

// Loads an Ed25519, RSA or ECDSA private key in any format read: 0, or
// TWSSHC_E_KEY with the message (and whether the key can never be used as
// given).
int load_key(client_state* c, const char* pem, const char* passphrase, hostkey* out) {
  char err[KEY_ERR_LEN] = {0};
  int why = 0;
  if (key_load(pem, passphrase, out, err, sizeof err, &why) == 0) return 0;
  c->texts.key_unusable = why == KEY_WHY_UNSUPPORTED || why == KEY_WHY_NEED_PASSPHRASE;
  // The check values of a decrypted key differ when the passphrase is wrong
  // (a corrupt file is the rarer cause).
  if (std::strstr(err, "check ints differ"))
    set_err(c, "auth_key: wrong passphrase (or a corrupt key: %s)", err);
  else
    set_err(c, "auth_key: %s", err);
  return TWSSHC_E_KEY;
}

}  // namespace

int handle_ext_info(client_state* c, rbuf* r) {
  // Bounded by the packet; a count beyond what the packet can hold ends the
  // loop through the reader's sticky error.
  constexpr uint32_t EXTENSIONS_MAX = 64;
  c->conn.ext_info_in = 1;
  uint32_t count = rb_u32(r);
  for (uint32_t i = 0; i < count && i < EXTENSIONS_MAX && !r->err; i++) {
    static constexpr char SIG_ALGS[] = "server-sig-algs";
    size_t namelen = 0, n = 0;
    const uint8_t* name = rb_str(r, &namelen);
    const uint8_t* v = rb_str(r, &n);
    if (r->err) return 0;
    if (namelen != sizeof SIG_ALGS - 1 || std::memcmp(name, SIG_ALGS, namelen) != 0) continue;
    int at512 = nl_index(v, n, "rsa-sha2-512");
    int at256 = nl_index(v, n, "rsa-sha2-256");
    c->conn.rsa_sha512 = at512 >= 0 && (at256 < 0 || at512 < at256) ? 1 : 0;
    c->conn.srv_rsa_algs = (at256 >= 0 ? 1 : 0) | (at512 >= 0 ? 2 : 0);
  }
  return 0;
}

extern "C" {

__attribute__((visibility("default"))) int twsshc_auth_password(client_state* c, const char* user,
                                                                 const char* password) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!check_user_pass(user, password)) {
    set_err(c, "auth_password: bad user or password");
    return TWSSHC_E_ARG;
  }
  int r = refuse_post_auth(c, "auth_password: not connected");
  if (r < 0) return r;
  remember_login(c, user, password);
  r = request_service_userauth(c);
  if (r < 0) return r;
  send_userauth_request_password(c, user, password);
  r = wait_auth_verdict(c);
  int used = AUTH_PASSWORD;
  if (r == TWSSHC_E_AUTH) {
    // Servers that do passwords through PAM offer only keyboard-interactive.
    r = auth_try_keyboard_interactive(c, user, password);
    used = AUTH_KBDINT;
  }
  if (r == TWSSHC_E_AUTH) set_err(c, "auth failed (server offers: %s)", c->conn.auth_methods);
  if (r != 0) return r;
  c->login.auth_method = AUTH_PASSWORD;
  c->login.auth_used = used;
  return 0;
}

__attribute__((visibility("default"))) int twsshc_auth_keyboard_interactive(client_state* c, const char* user,
                                                                             const char* answer) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!check_user_pass(user, answer)) {
    set_err(c, "auth_kbdint: bad user or answer");
    return TWSSHC_E_ARG;
  }
  int r = refuse_post_auth(c, "auth_kbdint: not connected");
  if (r < 0) return r;
  remember_login(c, user, answer);
  r = request_service_userauth(c);
  if (r < 0) return r;
  c_reset_kbd(c);
  r = auth_try_keyboard_interactive(c, user, answer);
  if (r == TWSSHC_E_AUTH) set_err(c, "auth_kbdint: refused (server offers: %s)", c->conn.auth_methods);
  if (r != 0) return r;
  c->login.auth_method = AUTH_KBDINT;
  c->login.auth_used = AUTH_KBDINT;
  return 0;
}

__attribute__((visibility("default"))) int twsshc_auth_key(client_state* c, const char* user,
                                                            const char* privkey_pem,
                                                            const char* passphrase) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  c->texts.key_unusable = 0;
  if (!user_ok(c, user, "auth_key")) return TWSSHC_E_ARG;
  if (!privkey_pem || !privkey_pem[0]) {
    set_err(c, "auth_key: empty private key");
    return TWSSHC_E_ARG;
  }
  int r = refuse_post_auth(c, "auth_key: not connected");
  if (r < 0) return r;

  key_guard key;
  r = load_key(c, privkey_pem, passphrase, &key.k);
  if (r < 0) return r;
  r = pk_login(c, "auth_key", user, pk_source{key.k.blob, key.k.bloblen, &key.k, nullptr, nullptr});
  if (r != 0) return r;

  client_login& lg = c->login;
  lg.auth_method = AUTH_KEY;
  lg.auth_used = AUTH_KEY;
  // The user is remembered with the key so that a reconnect logs in as the
  // same user.
  tw_copy_text(lg.user, sizeof lg.user, user);
  secret_buf copy;
  if (copy.assign(privkey_pem, std::strlen(privkey_pem)) == 0) lg.pem = std::move(copy);
  tw_copy_text(lg.pem_pass, sizeof lg.pem_pass, passphrase ? passphrase : "");
  return 0;
}

__attribute__((visibility("default"))) int twsshc_key_unusable(client_state* c) {
  if (!c) return 0;
  client_guard g(c);
  return c->texts.key_unusable;
}

__attribute__((visibility("default"))) int twsshc_auth_signer(client_state* c, const char* user, const uint8_t* blob,
                                                               size_t bloblen, twsshc_sign_fn sign,
                                                               void* ctx) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!user_ok(c, user, "auth_signer")) return TWSSHC_E_ARG;
  if (!blob || bloblen == 0 || bloblen > TWSSHC_SIGNER_BLOB_MAX || !sign) {
    set_err(c, "auth_signer: bad key or signer");
    return TWSSHC_E_ARG;
  }
  int r = refuse_post_auth(c, "auth_signer: not connected");
  if (r < 0) return r;
  // The blob may be the remembered one (a reconnect): copy it first.
  uint8_t copy[TWSSHC_SIGNER_BLOB_MAX];
  std::memcpy(copy, blob, bloblen);
  r = pk_login(c, "auth_signer", user, pk_source{copy, bloblen, nullptr, sign, ctx});
  if (r != 0) return r;
  client_login& lg = c->login;
  lg.auth_method = AUTH_SIGNER;
  lg.auth_used = AUTH_SIGNER;
  tw_copy_text(lg.user, sizeof lg.user, user);
  std::memcpy(lg.signer_blob, copy, bloblen);
  lg.signer_bloblen = bloblen;
  lg.signer = sign;
  lg.signer_ctx = ctx;
  return 0;
}

__attribute__((visibility("default"))) void twsshc_set_prompt(client_state* c, twsshc_prompt_fn fn, void* ctx) {
  if (!c) return;
  client_guard g(c);
  c->settings.prompt_fn = fn;
  c->settings.prompt_ctx = fn ? ctx : nullptr;
}

__attribute__((visibility("default"))) const char* twsshc_banner(client_state* c) {
  if (!c) return "";
  client_guard g(c);
  return c->results.banner;
}

__attribute__((visibility("default"))) int twsshc_auth_used(client_state* c) {
  if (!c) return AUTH_NONE;
  client_guard g(c);
  return c->login.auth_used;
}

__attribute__((visibility("default"))) const uint8_t* twsshc_server_stderr(client_state* c, size_t* out_len,
                                                                           uint64_t* out_dropped) {
  static const uint8_t none[1] = {0};
  if (out_len) *out_len = 0;
  if (out_dropped) *out_dropped = 0;
  if (!c) return none;
  client_guard g(c);
  if (out_len) *out_len = c->results.server_stderr_len;
  if (out_dropped) *out_dropped = c->results.server_stderr_dropped;
  return c->results.server_stderr;
}

}  // extern "C"
