// Rebuilding a lost connection from the remembered destination and login,
// and the entry point of the cryptographic known-answer self-test.
#include <cstdlib>
#include <cstring>

#include "ssh/client_state.h"

namespace {

// A heap copy of a secret text, wiped and released on every path.
struct secret_copy {
  char* p = nullptr;
  size_t n = 0;
  ~secret_copy() {
    if (p) {
      tw_wipe(p, n);
      std::free(p);
    }
  }
  bool assign(const char* s) {
    n = std::strlen(s) + 1;
    p = static_cast<char*>(std::malloc(n));
    if (!p) return false;
    std::memcpy(p, s, n);
    return true;
  }
};

// A connection still marked up may have been dropped by the server without a
// word: a closed socket reads as end of stream, and pending packets (a
// DISCONNECT) are processed.  True when the connection is really gone.
bool dropped_silently(client_state* c) {
  if (plat_poll1(c->s, PLAT_READ, 0) <= 0) return false;
  if (sock_read_some(c) < 0) return true;
  return conn_feed(c, nullptr, 0) < 0 || c->dead;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int twsshc_reconnect(int timeout_ms) {
  ensure_init();
  client_state* c = &C;
  char host[sizeof c->host];
  char user[sizeof c->user];
  char pin[sizeof c->pin];
  wiped<char[sizeof c->pass]> pass;
  wiped<char[sizeof c->pem_pass]> pem_pass;
  secret_copy pem;
  int port, method;
  bool up;
  {
    client_guard g;
    std::memcpy(host, c->host, sizeof host);
    std::memcpy(user, c->user, sizeof user);
    std::memcpy(pin, c->pin, sizeof pin);
    std::memcpy(pass.data(), c->pass, sizeof c->pass);
    std::memcpy(pem_pass.data(), c->pem_pass, sizeof c->pem_pass);
    host[sizeof host - 1] = user[sizeof user - 1] = pin[sizeof pin - 1] = 0;
    pass.get()[sizeof c->pass - 1] = pem_pass.get()[sizeof c->pem_pass - 1] = 0;
    port = c->port;
    method = c->auth_method;
    up = c->connected && !c->dead;
    if (method == AUTH_KEY && c->pem && !pem.assign(c->pem)) {
      set_err("reconnect: out of memory");
      return -1;
    }
  }
  if (!host[0]) {
    set_err("reconnect: no previous connection");
    return -2;
  }
  if (up && !dropped_silently(c)) return 0;

  twsshc_disconnect();
  int r = twsshc_connect(host, port, pin[0] ? pin : nullptr,
                         timeout_ms > 0 ? timeout_ms : c->conn_timeout_ms);
  if (r != 0) return r;

  switch (method) {
    case AUTH_KBDINT:
      r = twsshc_auth_keyboard_interactive(user, pass.data());
      break;
    case AUTH_KEY:
      r = twsshc_auth_key(user, pem.p ? pem.p : "", pem_pass.get()[0] ? pem_pass.data() : nullptr);
      break;
    case AUTH_PASSWORD:
      r = twsshc_auth_password(user, pass.data());
      break;
    default:
      return 0;  // connected, not logged in
  }
  if (r != 0) twsshc_disconnect();
  return r;
}

__attribute__((visibility("default"))) int twsshc_selftest(void) {
  ensure_init();
  return tw_selftest_kats();
}

}  // extern "C"
