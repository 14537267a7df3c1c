// Rebuilding a lost connection from the remembered destination and login,
// and the entry point of the cryptographic known-answer self-test.
#include <cstdlib>
#include <cstring>

#include "ssh/client_state.h"

namespace {

// A connection still marked up may have been dropped by the server without a
// word: a closed socket reads as end of stream, and pending packets (a
// DISCONNECT) are processed.  True when the connection is really gone.
bool dropped_silently(client_state* c) {
  if (plat_poll1(c->conn.s, PLAT_READ, 0) <= 0) return false;
  wait_end failure;
  return pump_once(c, &failure) != 0 || c->conn.dead;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int twsshc_reconnect(client_state* c, int timeout_ms) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  const client_login& lg = c->login;
  // Copies: the login calls below replace the remembered texts they are
  // given.
  char host[sizeof lg.host];
  char user[sizeof lg.user];
  char pin[sizeof lg.pin];
  wiped<char[sizeof lg.pass]> pass;
  wiped<char[sizeof lg.pem_pass]> pem_pass;
  secret_buf pem;
  std::memcpy(host, lg.host, sizeof host);
  std::memcpy(user, lg.user, sizeof user);
  std::memcpy(pin, lg.pin, sizeof pin);
  std::memcpy(pass.data(), lg.pass, sizeof lg.pass);
  std::memcpy(pem_pass.data(), lg.pem_pass, sizeof lg.pem_pass);
  host[sizeof host - 1] = user[sizeof user - 1] = pin[sizeof pin - 1] = 0;
  pass.get()[sizeof lg.pass - 1] = pem_pass.get()[sizeof lg.pem_pass - 1] = 0;
  const int port = lg.port;
  const int method = lg.auth_method;
  if (method == AUTH_KEY && !lg.pem.empty() && pem.assign(lg.pem.data(), lg.pem.size()) != 0) {
    set_err(c, "reconnect: out of memory");
    return TWSSHC_E_ARG;
  }
  if (!host[0]) {
    set_err(c, "reconnect: no previous connection");
    return TWSSHC_E_STATE;
  }
  if (conn_up(c) && !dropped_silently(c)) return 0;

  twsshc_disconnect(c);
  // A time-out <= 0 takes the connect default and leaves the later waits to
  // the settings' read time-out, as for a first connect.
  int r = twsshc_connect(c, host, port, pin[0] ? pin : nullptr, timeout_ms);
  if (r != 0) return r;

  switch (method) {
    case AUTH_KBDINT:
      r = twsshc_auth_keyboard_interactive(c, user, pass.data());
      break;
    case AUTH_KEY:
      r = twsshc_auth_key(c, user, pem.c_str(), pem_pass.get()[0] ? pem_pass.data() : nullptr);
      break;
    case AUTH_PASSWORD:
      r = twsshc_auth_password(c, user, pass.data());
      break;
    case AUTH_SIGNER:
      r = twsshc_auth_signer(c, user, lg.signer_blob, lg.signer_bloblen, lg.signer, lg.signer_ctx);
      break;
    default:
      return 0;  // connected, not logged in
  }
  if (r != 0) twsshc_disconnect(c);
  return r;
}

__attribute__((visibility("default"))) int twsshc_selftest(client_state* c) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  const char* failed = nullptr;
  if (tw_selftest_kats(&failed) == 0) return 0;
  if (failed) tw_selftest_set_err(c, failed);
  return TWSSHC_E_SELFTEST;
}

}  // extern "C"
