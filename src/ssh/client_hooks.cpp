// Test hooks: drive the protocol code without a server.  After
// twsshc_test_skip_kex the client is established and unprotected; outgoing
// packets collect in `out` and a harness hands in the server's bytes with
// conn_feed.  twsshc_test_set_keys installs a chosen protection.
#include <cstdio>
#include <cstring>

#include "ssh/client_state.h"

extern "C" void twsshc_test_skip_kex(client_state* c, int authed, const char* user) {
  if (!c) return;
  client_guard g(c);
  c->test.fuzz = 1;
  c->test.test_skip_kex = 1;
  c->conn.got_version = 1;
  c->conn.kex_count = 1;
  c->conn.kex_done_ms = plat_now_ms();
  c->conn.strict = 1;
  c->conn.kex = kex_phase::done;
  c->conn.connected = 1;
  c->conn.dead = 0;
  c->conn.why[0] = 0;
  c->conn.svc_userauth = 1;
  c->conn.authed = authed ? 1 : 0;
  if (user && user[0]) snprintf(c->login.user, sizeof c->login.user, "%s", user);
  c->conn.kex_alg = KEX_CURVE25519;
  snprintf(c->conn.hk_alg, sizeof c->conn.hk_alg, "ssh-ed25519");
  c->conn.neg_cipher[0] = c->conn.neg_cipher[1] = CI_NONE;
  c->conn.neg_mac[0] = c->conn.neg_mac[1] = MAC_NONE;
  // A new test connection, as a connect would: no server stderr yet.
  c->results.server_stderr_len = 0;
  c->results.server_stderr_dropped = 0;
  snprintf(c->results.neg, sizeof c->results.neg, "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none");
}

extern "C" void twsshc_test_set_keys(client_state* c, int cipher, int mac, const uint8_t* seed) {
  if (!c) return;
  client_guard g(c);
  dirkeys k;
  uint8_t mk[MAC_KEY_MAX];
  for (size_t i = 0; i < sizeof mk; i++) mk[i] = seed[(16 + i) % 64];
  dir_install(&k, cipher, mac, seed, seed + 48, mk);
  tw_wipe(mk, sizeof mk);
  c->conn.tx = k;
  c->conn.rx = k;
  c->conn.rx_dec = 0;
  tw_wipe(&k, sizeof k);
}
