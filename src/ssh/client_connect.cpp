// Connection set-up: version exchange (RFC 4253 section 4.2), KEXINIT and
// algorithm negotiation (RFC 4253 section 7.1), strict key exchange and
// extension negotiation markers (RFC 8308).  The TCP connection itself is
// client_addrs.cpp's.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ssh/client_state.h"

namespace {

// What the client offers comes from the algorithm tables (client_algs.h);
// the host-key algorithms from hostkey_offer, with the families of the keys
// the caller knows first.

constexpr char STRICT_S[] = "kex-strict-s-v00@openssh.com";
constexpr char EXT_INFO_S[] = "ext-info-s";

constexpr size_t VERSION_LINE_MAX = 255;  // longest line accepted before LF
constexpr int PRELINES_MAX = 32;

std::once_flag s_net_once;

// A borrowed view of one name-list in the KEXINIT payload: not NUL-terminated, not freed here, and
// of use only while that payload exists.
struct namelist {
  const uint8_t* p;
  size_t n;
};

// Sends our version line and our KEXINIT in one write, without waiting for
// the server's line: RFC 4253 section 4.2 lets either side send its version
// first, and nothing in our KEXINIT depends on the server's, so the
// negotiation starts one round trip earlier.  0, or -1 when the write failed.
int send_version_and_kexinit(client_state* c) {
  client_conn& k = c->conn;
  wb_put(&k.txq, CLIENT_VERSION, sizeof CLIENT_VERSION - 1);
  wb_put(&k.txq, "\r\n", 2);
  if (k.txq.oom) return -1;
  // The packet joins the line in the queue and the queue goes out whole.
  send_kexinit(c);
  conn_flush(c);
  return k.dead ? -1 : 0;
}

// RFC 4253 section 7.1: a guessed packet after a KEXINIT is ignored when the
// guess was wrong, that is when the server's first key-exchange or host-key
// algorithm is not the one negotiated.
bool guess_was_wrong(const namelist& kexes, const namelist& hostkeys, const char* kex_name, const char* hk_name) {
  auto first_is = [](const namelist& l, const char* name) {
    size_t n = std::strlen(name);
    return l.n >= n && std::memcmp(l.p, name, n) == 0 && (l.n == n || l.p[n] == ',');
  };
  return !first_is(kexes, kex_name) || !first_is(hostkeys, hk_name);
}

// Chooses one name by the rule of RFC 4253 section 7.1 (the client's order
// decides).  The server's list is bounded by its encoded length.
int pick(const char* ours, const uint8_t* theirs, size_t theirlen, char* out, size_t cap) {
  // Copied to gain the terminating NUL that the packet's text lacks. The copy fits only because
  // handle_kexinit() has already refused lists longer than NAMELIST_MAX; a new caller must check
  // that first.
  char srv[NAMELIST_MAX + 1];
  std::memcpy(srv, theirs, theirlen);
  srv[theirlen] = 0;
  return nl_pick(ours, std::strlen(ours), srv, out, cap);
}

// Longest part of each list a negotiation failure names: enough to show
// what a server offers, bounded so that both lists fit the reason.
constexpr size_t NEG_LIST_SHOWN = 150;

// Appends at most NEG_LIST_SHOWN bytes of a name-list to out, "..." marking
// a cut; bytes outside printable ASCII are shown as '?'.
void show_list(char* out, size_t cap, const char* list, size_t n) {
  size_t at = std::strlen(out);
  const size_t shown = n > NEG_LIST_SHOWN ? NEG_LIST_SHOWN - 3 : n;
  for (size_t i = 0; i < shown && at + 1 < cap; i++) {
    unsigned char ch = static_cast<unsigned char>(list[i]);
    out[at++] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
  }
  for (size_t i = 0; n > shown && i < 3 && at + 1 < cap; i++) out[at++] = '.';
  out[at] = 0;
}

// Ends the connection because no name of one kind is common, naming both
// sides' lists: "no common cipher (ours: ...; server's: ...)".
void no_common(client_state* c, uint32_t reason, const char* what, const char* ours, const uint8_t* theirs,
               size_t theirlen) {
  char msg[sizeof c->conn.why];
  snprintf(msg, sizeof msg, "no common %s (ours: ", what);
  show_list(msg, sizeof msg, ours, std::strlen(ours));
  size_t n = std::strlen(msg);
  snprintf(msg + n, sizeof msg - n, "; server's: ");
  show_list(msg, sizeof msg, reinterpret_cast<const char*>(theirs), theirlen);
  n = std::strlen(msg);
  snprintf(msg + n, sizeof msg - n, ")");
  conn_disconnect(c, reason, msg);
}

// Negotiates cipher, MAC and compression of one direction.
int negotiate_dir(client_state* c, int dir, const namelist& enc, const namelist& mac,
                  const namelist& comp) {
  char name[64];
  if (pick(CIPHER_OFFER.c_str(), enc.p, enc.n, name, sizeof name) != 0) {
    no_common(c, DC_KEX, "cipher", CIPHER_OFFER.c_str(), enc.p, enc.n);
    return -1;
  }
  const cipher_alg* ci = alg_by_name(CIPHER_ALGS, name);
  c->conn.neg_cipher[dir] = ci ? ci->id : CI_NONE;
  c->conn.neg_mac[dir] = MAC_NONE;
  // The AEAD ciphers authenticate by themselves; the MAC list is not read.
  if (ci && cipher_needs_mac(*ci)) {
    if (pick(MAC_OFFER.c_str(), mac.p, mac.n, name, sizeof name) != 0) {
      no_common(c, DC_KEX, "MAC", MAC_OFFER.c_str(), mac.p, mac.n);
      return -1;
    }
    const mac_alg* m = alg_by_name(MAC_ALGS, name);
    c->conn.neg_mac[dir] = m ? m->id : MAC_NONE;
  }
  if (!nl_contains(reinterpret_cast<const char*>(comp.p), comp.n, "none")) {
    conn_disconnect(c, DC_KEX, "no common compression (only none)");
    return -1;
  }
  return 0;
}

}  // namespace

int feed_version(client_state* c) {
  for (;;) {
    if (c->conn.in.len == 0) return 0;
    const uint8_t* p = c->conn.in.p;
    const void* lf = std::memchr(p, '\n', c->conn.in.len);
    if (!lf) {
      if (c->conn.in.len > VERSION_LINE_MAX) {
        conn_disconnect(c, DC_PROTOCOL, "version line too long");
        return -1;
      }
      return 0;
    }
    size_t linelen = static_cast<size_t>(static_cast<const uint8_t*>(lf) - p);
    if (linelen > VERSION_LINE_MAX) {
      conn_disconnect(c, DC_PROTOCOL, "version line too long");
      return -1;
    }
    if (linelen < 4 || std::memcmp(p, "SSH-", 4) != 0) {
      // RFC 4253 section 4.2: the server may send other lines first.
      if (++c->conn.prelines > PRELINES_MAX) {
        conn_disconnect(c, DC_PROTOCOL, "too many lines before version");
        return -1;
      }
      wb_consume(&c->conn.in, linelen + 1);
      continue;
    }
    size_t vlen = linelen;
    if (vlen > 0 && p[vlen - 1] == '\r') vlen--;
    // RFC 4253 section 5.1: a server announcing 1.99 speaks 2.0 as well.
    const bool v20 = vlen >= 8 && std::memcmp(p, "SSH-2.0-", 8) == 0;
    const bool v199 = vlen >= 9 && std::memcmp(p, "SSH-1.99-", 9) == 0;
    if ((!v20 && !v199) || std::memchr(p, 0, vlen)) {
      c->conn.got_version = 1;
      conn_disconnect(c, DC_VERSION, "only SSH-2.0 is supported");
      return -1;
    }
    std::memcpy(c->conn.vc, p, vlen);
    c->conn.vc[vlen] = 0;
    wb_consume(&c->conn.in, linelen + 1);
    c->conn.got_version = 1;
    if (!kex_now(c).ours_sent) send_kexinit(c);
    return c->conn.dead ? -1 : 1;
  }
}

void send_kexinit(client_state* c) {
  uint8_t cookie[16];
  if (tw_random(cookie, sizeof cookie) != 0) {
    conn_disconnect(c, DC_KEX, "random source failed");
    return;
  }
  wbuf& b = c->conn.i_c;
  wb_free(&b);
  wb_init(&b, 0);
  wb_u8(&b, MSG_KEXINIT);
  wb_put(&b, cookie, sizeof cookie);
  wb_cstr(&b, KEX_OFFER.c_str());
  char hostkeys[HOSTKEY_OFFER_MAX];
  hostkey_offer(c, hostkeys, sizeof hostkeys);
  wb_cstr(&b, hostkeys);
  wb_cstr(&b, CIPHER_OFFER.c_str());
  wb_cstr(&b, CIPHER_OFFER.c_str());
  wb_cstr(&b, MAC_OFFER.c_str());
  wb_cstr(&b, MAC_OFFER.c_str());
  wb_cstr(&b, "none");
  wb_cstr(&b, "none");
  wb_cstr(&b, "");
  wb_cstr(&b, "");
  wb_bool(&b, 0);
  wb_u32(&b, 0);
  send_wbuf(c, &b);
  kex_advance(c, kex_event::kexinit_sent);
}

int handle_kexinit(client_state* c, const uint8_t* pl, size_t n) {
  rbuf r;
  rb_init(&r, pl, n);
  rb_u8(&r);
  rb_raw(&r, 16);
  namelist lists[10];
  bool oversize = false;
  for (namelist& l : lists) {
    l.p = rb_str(&r, &l.n);
    if (l.n > NAMELIST_MAX) oversize = true;
  }
  int follows = rb_bool(&r);
  rb_u32(&r);  // reserved
  if (r.err || oversize) {
    conn_disconnect(c, DC_PROTOCOL, "bad KEXINIT");
    return -1;
  }
  // One KEXINIT per exchange.
  if (kex_now(c).theirs_in) {
    conn_disconnect(c, DC_PROTOCOL, "duplicate KEXINIT");
    return -1;
  }
  const char* kex = reinterpret_cast<const char*>(lists[0].p);
  // Strict mode is decided once, by the server's first KEXINIT.
  if (c->conn.kex_count == 0) c->conn.strict = nl_contains(kex, lists[0].n, STRICT_S);
  c->conn.ext_info_s = nl_contains(kex, lists[0].n, EXT_INFO_S);

  wb_free(&c->conn.i_s);
  wb_init(&c->conn.i_s, 0);
  wb_put(&c->conn.i_s, pl, n);

  // A key exchange started by the server: answer with our KEXINIT before
  // anything else goes out.
  if (!kex_now(c).ours_sent) {
    send_kexinit(c);
    if (c->conn.dead) return -1;
  }
  kex_advance(c, kex_event::kexinit_in);

  char name[64];
  if (pick(KEX_METHOD_OFFER.c_str(), lists[0].p, lists[0].n, name, sizeof name) != 0) {
    no_common(c, DC_KEX, "kex algorithm", KEX_METHOD_OFFER.c_str(), lists[0].p, lists[0].n);
    return -1;
  }
  c->conn.kex_alg = kex_kind_of(name);
  snprintf(c->conn.kex_method, sizeof c->conn.kex_method, "%s", name);

  c->conn.srv_hk_mask = hostkey_families(lists[1].p, lists[1].n);
  char hostkeys[HOSTKEY_OFFER_MAX];
  hostkey_offer(c, hostkeys, sizeof hostkeys);
  if (pick(hostkeys, lists[1].p, lists[1].n, c->conn.hk_alg, sizeof c->conn.hk_alg) != 0) {
    no_common(c, DC_HOSTKEY, "host key algorithm", hostkeys, lists[1].p, lists[1].n);
    return -1;
  }
  if (negotiate_dir(c, 0, lists[2], lists[4], lists[6]) != 0) return -1;
  if (negotiate_dir(c, 1, lists[3], lists[5], lists[7]) != 0) return -1;
  // We never guess ourselves (our flag is always false).
  if (follows && guess_was_wrong(lists[0], lists[1], c->conn.kex_method, c->conn.hk_alg))
    kex_advance(c, kex_event::guess_wrong);

  send_kex_init(c);
  return c->conn.dead ? -1 : 0;
}

namespace {

// One connection attempt up to the host-key decision, asking for host-key
// family `first` first (HK_NONE: the caller's order).  0 when connected;
// else a negative code.  *srv_mask gets the families the server offered,
// *got the family of the key it presented.
int connect_once(client_state* c, const char* host, int port, const char* pin, int timeout_ms,
                 int caller_timeout_ms, int first, int* srv_mask, int* got) {
  c_clear_connection(c);
  *srv_mask = 0;
  *got = HK_NONE;
  sock_t s = -1;
  int rc = tcp_connect(c, host, port, timeout_ms, &s);
  if (rc != 0) return rc;
  c->conn.s = s;
  c->conn.wait_ms = caller_timeout_ms > 0 ? caller_timeout_ms : 0;
  c->conn.hk_first = first;
  client_login& lg = c->login;
  std::memcpy(lg.host, host, sizeof lg.host);
  lg.port = port;
  std::memcpy(lg.pin, pin, sizeof lg.pin);

  if (send_version_and_kexinit(c) != 0) {
    set_err(c, "connect: failed to send banner");
    conn_release(c);
    return TWSSHC_E_GONE;
  }

  // Versions, KEXINIT and the first key exchange, up to the server's NEWKEYS.
  wait_op w{"connect", timeout_ms};
  w.dead_dflt = "protocol error";
  w.timeout_code = TWSSHC_E_GONE;
  w.failed_code = TWSSHC_E_GONE;
  rc = wait_until(c, w, [](client_state* c) { return kex_now(c).newkeys_in ? 0 : WAIT_PENDING; });
  *srv_mask = c->conn.srv_hk_mask;
  *got = hostkey_family_of(c->conn.hk_alg);
  const char* fp = c->results.fp;
  if (rc != 0) {
    if (lg.pin[0] && fp[0] && std::strcmp(lg.pin, fp) != 0) rc = TWSSHC_E_HOSTKEY;
    conn_release(c);
    return rc;
  }
  // The host key is settled here, before any login can send a secret.
  rc = hostkey_decide(c);
  if (rc != 0) {
    conn_release(c);
    c->conn.dead = 1;
    snprintf(c->conn.why, sizeof c->conn.why, "host key changed");
    return rc;
  }
  c->conn.connected = 1;
  c->conn.dead = 0;
  return 0;
}

}  // namespace

extern "C" int twsshc_connect(client_state* c, const char* host, int port, const char* pinned_fp, int timeout_ms) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!host || !host[0]) {
    set_err(c, "connect: empty host");
    return TWSSHC_E_ARG;
  }
  if (port < 1 || port > 65535) {
    set_err(c, "connect: port %d out of range 1..65535", port);
    return TWSSHC_E_ARG;
  }
  const int caller_timeout_ms = timeout_ms;
  if (timeout_ms <= 0) timeout_ms = c->settings.conn_timeout_ms;
  if (std::strlen(host) > TW_HOST_MAX) {
    set_err(c, "connect: host too long");
    return TWSSHC_E_ARG;
  }
  bool have_pin = pinned_fp && pinned_fp[0];
  if (have_pin && std::strncmp(pinned_fp, "SHA256:", 7) != 0) {
    set_err(c, "connect: pin must be \"SHA256:...\" (got %.12s)", pinned_fp);
    return TWSSHC_E_ARG;
  }
  if (conn_up(c)) {
    set_err(c, "connect: already connected");
    return TWSSHC_E_STATE;
  }
  twsshc_disconnect(c);
  std::call_once(s_net_once, [] { plat_net_init(); });
  // Keep the caller's texts: they may point into the record's own fields
  // (a reconnect passes the remembered destination).
  char hostcopy[sizeof c->login.host];
  char pincopy[sizeof c->login.pin];
  snprintf(hostcopy, sizeof hostcopy, "%s", host);
  snprintf(pincopy, sizeof pincopy, "%s", have_pin ? pinned_fp : "");
  // A pin may carry the base64 padding of its 32-byte hash ("SHA256:" and
  // 43 characters and '='); fingerprints are compared unpadded.
  if (size_t pl = std::strlen(pincopy); pl == 7 + 44 && std::strncmp(pincopy, "SHA256:", 7) == 0 && pincopy[pl - 1] == '=')
    pincopy[pl - 1] = 0;

  int srv_mask = 0, got = HK_NONE;
  int rc = connect_once(c, hostcopy, port, pincopy, timeout_ms, caller_timeout_ms, HK_NONE, &srv_mask, &got);
  if (rc != TWSSHC_E_HOSTKEY || !have_pin || got == HK_NONE) return rc;
  // A pin names no key type.  A server with keys of several types presents
  // the one we asked for first; when that one is not the pinned key, ask
  // once for each other type the server offers before calling it changed.
  char first_err[512];
  snprintf(first_err, sizeof first_err, "%s", twsshc_last_error(c));
  int tried = 1 << got;
  for (int f = HK_NONE + 1; f <= HK_FAMILY_COUNT; f++) {
    if ((tried & (1 << f)) || !(srv_mask & (1 << f))) continue;
    tried |= 1 << f;
    int mask2 = 0;
    rc = connect_once(c, hostcopy, port, pincopy, timeout_ms, caller_timeout_ms, f, &mask2, &got);
    // A server may list an algorithm it holds no key for and drop the
    // connection when it is asked for (Dropbear with only an ECDSA key
    // lists RSA): such a retry proves nothing, and the pin mismatch of the
    // first attempt stays the answer.
    if (rc != TWSSHC_E_HOSTKEY && rc != TWSSHC_E_GONE) return rc;
  }
  set_err(c, "%s", first_err);
  return TWSSHC_E_HOSTKEY;
}

extern "C" int twsshc_ended_by_fault(const client_state* c) { return c && c->conn.fault ? 1 : 0; }

extern "C" int twsshc_session_alive(client_state* c, int ch) {
  if (!c) return 0;
  client_guard g(c);
  // Takes what arrived while the connection sat idle (the server's
  // DISCONNECT or close, a keepalive request) without waiting for more.
  constexpr int TAKE_MAX = 16;
  for (int i = 0; i < TAKE_MAX && conn_up(c) && plat_poll1(c->conn.s, PLAT_READ, 0) > 0; i++) {
    if (sock_read_some(c) < 0) {
      snprintf(c->conn.why, sizeof c->conn.why, "connection closed by peer");
      c->conn.dead = 1;
      break;
    }
    conn_feed(c, nullptr, 0);
    conn_flush(c);
  }
  if (!conn_up(c) || ch < 0 || ch >= CHAN_MAX) return 0;
  const chan_state& h = c->conn.ch[ch];
  return h.used && h.open && !h.peer_eof && !h.peer_closed && !h.want_close && !h.close_sent ? 1 : 0;
}
