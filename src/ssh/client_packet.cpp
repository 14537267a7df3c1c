// Binary packet protocol (RFC 4253 section 6): framing, padding, protection
// and sending of outgoing payloads; reassembly, authentication, decryption
// and dispatch of incoming packets.  Protections: none,
// chacha20-poly1305@openssh.com, aes128/256-gcm@openssh.com (RFC 5647 as used
// by OpenSSH), aes128/192/256-ctr (RFC 4344) with hmac-sha2-256/512 (RFC
// 6668), hmac-sha1 (RFC 4253 section 6.4) or their -etm@openssh.com forms.
#include <errno.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "ssh/client_state.h"

namespace {

// Properties of one protection, by cipher and MAC, read from their rows.
struct prot_props {
  const cipher_alg* ci;
  size_t block;
  size_t tag;
  bool len_excluded;  // the length field is not part of the aligned length
  bool mte;           // MAC-then-encrypt: the length is encrypted too
};

prot_props props_of(int cipher, int mac) {
  const cipher_alg& ci = cipher_of(cipher);
  // An AEAD cipher leaves the length out of the alignment and tags it.
  if (!cipher_needs_mac(ci)) return {&ci, ci.block, ci.tag_len, ci.tag_len > 0, false};
  const mac_alg& m = mac_of(mac);
  return {&ci, ci.block, m.mac_len, m.etm, !m.etm};
}

// Room for the longest tag of any row.
constexpr size_t TAG_MAX = 64;
static_assert([] {
  for (const cipher_alg& r : CIPHER_ALGS)
    if (r.tag_len > TAG_MAX) return false;
  for (const mac_alg& r : MAC_ALGS)
    if (r.mac_len > TAG_MAX) return false;
  return true;
}());

// The big-endian uint32 at p (four bytes the caller has).
uint32_t read_u32(const uint8_t* p) {
  rbuf r;
  rb_init(&r, p, 4);
  return rb_u32(&r);
}

// Zero bytes for padding and for the room of a tag written in place.
constexpr uint8_t ZEROS[TAG_MAX] = {};

// chacha20-poly1305@openssh.com nonce: the sequence number as a 64-bit
// big-endian value.
void chacha_nonce(uint32_t seq, uint8_t nonce[8]) {
  std::memset(nonce, 0, 4);
  wb_store_u32(nonce + 4, seq);
}

// The Poly1305 one-time key: the first 32 keystream bytes of the main key at
// block counter 0.
void chacha_poly_key(const dirkeys* k, const uint8_t nonce[8], uint8_t polykey[32]) {
  std::memset(polykey, 0, 32);
  crypto_stream_chacha20_xor_ic(polykey, polykey, 32, nonce, 0, k->k2);
}

// The direction's HMAC over uint32 seq || data (RFC 4253 section 6.4); out
// gets the MAC's mac_len bytes.
void hmac_seq(const dirkeys* k, uint32_t seq, const uint8_t* d, size_t n, uint8_t* out) {
  const mac_alg& m = mac_of(k->mac);
  tw_hmac_ctx h;
  uint8_t sb[4];
  wb_store_u32(sb, seq);
  tw_hmac_init(&h, m.hash, k->mackey, m.key_len);
  tw_hmac_update(&h, sb, 4);
  tw_hmac_update(&h, d, n);
  tw_hmac_final(&h, out);
}

// Protects the framed packet at b (plen = 4 + L bytes) in place and writes
// the tag right behind it.
void protect(client_state* c, uint8_t* b, size_t plen) {
  dirkeys* k = &c->conn.tx;
  uint8_t* tag = b + plen;
  switch (cipher_of(k->cipher).setup) {
    case cipher_setup::gcm:
      tw_gcm_seal(&k->gcm, b, 4, b + 4, plen - 4, tag);
      break;
    case cipher_setup::chacha: {
      uint8_t nonce[8];
      wiped<uint8_t[32]> polykey;
      chacha_nonce(c->conn.sseq, nonce);
      crypto_stream_chacha20_xor_ic(b, b, 4, nonce, 0, k->k1);
      crypto_stream_chacha20_xor_ic(b + 4, b + 4, plen - 4, nonce, 1, k->k2);
      chacha_poly_key(k, nonce, polykey.data());
      crypto_onetimeauth_poly1305(tag, b, plen, polykey.data());
      break;
    }
    case cipher_setup::ctr:
      if (mac_of(k->mac).etm) {
        tw_aesctr_xor(&k->ctr, b + 4, plen - 4);
        hmac_seq(k, c->conn.sseq, b, plen, tag);
      } else {
        hmac_seq(k, c->conn.sseq, b, plen, tag);
        tw_aesctr_xor(&k->ctr, b, plen);
      }
      break;
    case cipher_setup::none:
      break;
  }
}

// The receive side of one packet, step by step.  The packet lies at p in
// `in`; `have` bytes of it have arrived.
struct rx_packet {
  dirkeys* k;
  prot_props pp;     // pp.mte: the length is encrypted
  uint8_t* p;
  size_t have;
  uint32_t L = 0;    // packet_length
  uint8_t nonce[8] = {};
};

// Reads packet_length: 1 when known, 0 when more bytes are needed.
// MAC-then-encrypt hides the length: the first block is decrypted once, even
// when the packet arrives in pieces.
int rx_read_length(client_state* c, rx_packet& x) {
  if (x.pp.mte) {
    if (x.have < 16) return 0;
    if (c->conn.rx_dec < 16) {
      tw_aesctr_xor(&x.k->ctr, x.p, 16);
      c->conn.rx_dec = 16;
    }
    x.L = read_u32(x.p);
  } else if (x.pp.ci->setup == cipher_setup::chacha) {
    if (x.have < 4) return 0;
    uint8_t lb[4];
    std::memcpy(lb, x.p, 4);
    chacha_nonce(c->conn.rseq, x.nonce);
    crypto_stream_chacha20_xor_ic(lb, lb, 4, x.nonce, 0, x.k->k1);
    x.L = read_u32(lb);
  } else {
    if (x.have < 4) return 0;
    x.L = read_u32(x.p);
  }
  return 1;
}

// The length rules of RFC 4253 section 6: 0, or -1 after conn_disconnect.
int rx_check_length(client_state* c, const rx_packet& x) {
  if (x.L < 5 || x.L > PACKET_MAX) {
    conn_disconnect(c, DC_PROTOCOL, "bad packet length");
    return -1;
  }
  size_t aligned = x.pp.len_excluded ? x.L : x.L + 4;
  if (aligned % x.pp.block != 0) {
    conn_disconnect(c, DC_PROTOCOL, "packet length not a multiple of the block size");
    return -1;
  }
  return 0;
}

// Authenticates and decrypts the whole packet where it lies (authenticating
// before decrypting wherever the protection allows).  False on a bad tag.
bool rx_open(client_state* c, rx_packet& x) {
  dirkeys* k = x.k;
  uint8_t* p = x.p;
  const uint32_t L = x.L;
  const size_t taglen = x.pp.tag;
  uint8_t tag[TAG_MAX];
  switch (x.pp.ci->setup) {
    case cipher_setup::gcm:
      return tw_gcm_open(&k->gcm, p, 4, p + 4, L, p + 4 + L) == 0;
    case cipher_setup::chacha: {
      wiped<uint8_t[32]> polykey;
      chacha_poly_key(k, x.nonce, polykey.data());
      crypto_onetimeauth_poly1305(tag, p, 4 + L, polykey.data());
      if (tw_ct_eq(tag, p + 4 + L, taglen) != 1) return false;
      crypto_stream_chacha20_xor_ic(p + 4, p + 4, L, x.nonce, 1, k->k2);
      return true;
    }
    case cipher_setup::ctr: {
      if (!x.pp.mte) {
        hmac_seq(k, c->conn.rseq, p, 4 + L, tag);
        if (tw_ct_eq(tag, p + 4 + L, taglen) != 1) return false;
        tw_aesctr_xor(&k->ctr, p + 4, L);
        return true;
      }
      tw_aesctr_xor(&k->ctr, p + 16, 4 + L - 16);
      hmac_seq(k, c->conn.rseq, p, 4 + L, tag);
      return tw_ct_eq(tag, p + 4 + L, taglen) == 1;
    }
    case cipher_setup::none:
      break;
  }
  return true;  // unprotected
}

// Counts an opened packet: the padding rule, the sequence number (with the
// strict key exchange's wrap rule) and the rekey byte count.  0, or -1 after
// conn_disconnect.
int rx_count(client_state* c, const rx_packet& x) {
  client_conn& k = c->conn;
  uint32_t P = x.p[4];
  if (P < 4 || P >= x.L) {
    conn_disconnect(c, DC_PROTOCOL, "bad padding length");
    return -1;
  }
  k.rseq++;
  if (k.rseq == 0 && k.kex_count == 0 && k.strict) {
    // Strict key exchange forbids the counter from wrapping before the
    // first NEWKEYS (it would let a peer replay the initial sequence).
    conn_disconnect(c, DC_PROTOCOL, "sequence wrapped during initial KEX");
    return -1;
  }
  k.kex_bytes += 4 + static_cast<int64_t>(x.L);
  return 0;
}

// One packet from the unread part of `in` (from in_off): 1 when one was
// dispatched, 0 when more bytes are needed, -1 when the connection must end.
// The packet is authenticated and decrypted where it lies and handed to
// dispatch from there; its plaintext is wiped once dispatch returns.
int feed_packet(client_state* c) {
  client_conn& k = c->conn;
  dirkeys none{};
  rx_packet x;
  x.k = c->test.test_skip_kex ? &none : &k.rx;
  x.pp = props_of(x.k->cipher, x.k->mac);
  const size_t at = k.in_off;
  x.p = k.in.p + at;
  x.have = k.in.len - at;

  if (rx_read_length(c, x) == 0) return 0;
  if (rx_check_length(c, x) != 0) return -1;
  const size_t total = 4 + static_cast<size_t>(x.L) + x.pp.tag;
  if (x.have < total) return 0;
  if (!rx_open(c, x)) {
    conn_disconnect(c, DC_MAC, "MAC error");
    return -1;
  }
  k.rx_dec = 0;
  if (rx_count(c, x) != 0) return -1;

  size_t n = x.L - x.p[4] - 1;
  // The packet counts as consumed before it is handled, as the next one
  // starts behind it.
  k.in_off = at + total;
  const uint8_t* in_base = k.in.p;
  int r = dispatch(c, x.p + 5, n, k.rseq - 1);
  // Padding length, payload and padding are plaintext now.  Nothing that
  // dispatch reaches touches `in`; should it ever be replaced meanwhile, its
  // old storage was wiped when it was released.
  if (k.in.p == in_base && k.in.len >= at + total) tw_wipe(x.p + 4, x.L);
  if (r < 0 || k.dead) return -1;
  kex_start_if_due(c);
  return k.dead ? -1 : 1;
}

// Frames and protects one payload at the end of dst (RFC 4253 section 6):
// the packet's bytes, its tag written in place behind them.  False when dst
// could not take it.
bool frame_packet(client_state* c, wbuf* dst, const uint8_t* payload, size_t n) {
  prot_props pp = props_of(c->conn.tx.cipher, c->conn.tx.mac);
  size_t a = pp.len_excluded ? 0 : 4;
  size_t P = pp.block - ((a + n + 1) % pp.block);
  if (P < 4) P += pp.block;
  const size_t start = dst->len;
  const size_t plen = 4 + 1 + n + P;
  if (wb_reserve(dst, plen + pp.tag) != 0) return false;
  wb_u32(dst, static_cast<uint32_t>(n + 1 + P));
  wb_u8(dst, static_cast<uint8_t>(P));
  wb_put(dst, payload, n);
  wb_put(dst, ZEROS, P);
  // CTR with HMAC encrypts the padding as data, so it is random (RFC 4253
  // section 6) rather than known plaintext. Should the system's generator
  // fail, the zeros stay: they are still valid padding.
  if (pp.ci->setup == cipher_setup::ctr)
    (void)tw_random(dst->p + dst->len - P, P);
  wb_put(dst, ZEROS, pp.tag);
  protect(c, dst->p + start, plen);
  return true;
}

// Empties the write queue, wiping what it held (unprotected packets carry
// plaintext).
void txq_drop(client_conn& k) {
  if (k.txq.len) tw_wipe(k.txq.p, k.txq.len);
  k.txq.len = 0;
}

}  // namespace

int is_kex_msg(uint8_t t) {
  return (t >= MSG_DISCONNECT && t <= MSG_DEBUG) || t == MSG_KEXINIT || t == MSG_NEWKEYS ||
         (t >= MSG_KEX_METHOD_FIRST && t <= MSG_KEX_METHOD_LAST);
}

int sock_send_all(client_state* c, const uint8_t* p, size_t n, int timeout_ms) {
  while (n > 0) {
    ssize_t w = send(c->conn.s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int pr = plat_poll1(c->conn.s, PLAT_WRITE, timeout_ms);
      if (pr == 0) errno = ETIMEDOUT;
      if (pr <= 0) return -1;
      continue;
    }
    if (w == 0) errno = EPIPE;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void conn_flush(client_state* c) {
  client_conn& k = c->conn;
  if (k.txq.len == 0) return;
  if (k.s < 0) {
    k.dead = 1;
  } else if (sock_send_all(c, k.txq.p, k.txq.len, conn_wait_ms(c)) != 0) {
    if (!k.why[0]) {
      snprintf(k.why, sizeof k.why, "send failed: %s", strerror(errno));
      k.send_failed = 1;
    }
    k.dead = 1;
  }
  txq_drop(k);
}

void send_raw_packet(client_state* c, const uint8_t* payload, size_t n) {
  client_conn& k = c->conn;
  if (n >= 1 && !is_kex_msg(payload[0])) kex_start_if_due(c);
  // Between our KEXINIT and our NEWKEYS only transport messages may go out
  // (RFC 4253 section 7.1); the rest waits for the new keys.
  if (kex_now(c).holds_output && n >= 1 && !is_kex_msg(payload[0])) {
    wb_u32(&k.hold, static_cast<uint32_t>(n));
    wb_put(&k.hold, payload, n);
    // A packet that cannot be held would be lost from the middle of the
    // stream: the connection ends instead.
    if (k.hold.oom || n > HOLD_UNIT_MAX) conn_disconnect(c, DC_PROTOCOL, "too much to hold during key exchange");
    return;
  }
  const size_t before = c->test.fuzz ? k.out.len : k.txq.len;
  if (!frame_packet(c, c->test.fuzz ? &k.out : &k.txq, payload, n)) {
    k.dead = 1;
    return;
  }
  k.sseq++;
  k.kex_bytes += static_cast<int64_t>((c->test.fuzz ? k.out.len : k.txq.len) - before);
  if (c->test.fuzz) return;
  if (k.s < 0) {
    txq_drop(k);
    k.dead = 1;
  } else if (!k.receiving) {
    conn_flush(c);
  }
}

void send_wbuf(client_state* c, const wbuf* b) {
  if (b->oom) {
    c->conn.dead = 1;
    return;
  }
  send_raw_packet(c, b->p, b->len);
}

void in_compact(client_state* c) {
  client_conn& k = c->conn;
  wbuf* b = &k.in;
  if (k.in_off >= b->len) {
    b->len = 0;
  } else if (k.in_off > 0) {
    std::memmove(b->p, b->p + k.in_off, b->len - k.in_off);
    b->len -= k.in_off;
  }
  k.in_off = 0;
}

namespace {

// Marks the record as receiving for a scope: what is sent meanwhile is
// queued for the wait loop instead of being written from inside dispatch.
class receiving_scope {
 public:
  explicit receiving_scope(client_conn& k) : k_(k), was_(k.receiving) { k_.receiving = 1; }
  ~receiving_scope() { k_.receiving = was_; }
  receiving_scope(const receiving_scope&) = delete;
  receiving_scope& operator=(const receiving_scope&) = delete;

 private:
  client_conn& k_;
  int was_;
};

}  // namespace

int conn_feed(client_state* c, const uint8_t* d, size_t n) {
  client_conn& k = c->conn;
  if (k.dead) return -1;
  if (n > 0) {
    // The size limit holds for the bytes not yet dispatched.
    if (k.in_off > 0) in_compact(c);
    wb_put(&k.in, d, n);
  }
  receiving_scope rs(k);
  if (k.in.oom) {
    conn_disconnect(c, DC_PROTOCOL, "input buffer overflow");
    return -1;
  }
  if (!k.got_version) {
    if (k.in_off > 0) in_compact(c);
    int v = feed_version(c);
    if (v <= 0) return v;
  }
  int rc = 0;
  while (k.in_off < k.in.len) {
    int r = feed_packet(c);
    if (r < 0) {
      rc = -1;
      break;
    }
    if (r == 0) break;
  }
  // Everything dispatched: start over at the front without moving anything.
  if (k.in_off >= k.in.len) {
    k.in.len = 0;
    k.in_off = 0;
  }
  return rc;
}

void dir_install(dirkeys* k, int cipher, int mac, const uint8_t* key, const uint8_t* iv, const uint8_t* mackey) {
  std::memset(k, 0, sizeof *k);
  const cipher_alg& ci = cipher_of(cipher);
  k->cipher = cipher;
  k->mac = ci.tag_len > 0 ? MAC_NONE : mac;
  const int bits = static_cast<int>(ci.key_len * 8);
  switch (ci.setup) {
    case cipher_setup::chacha:
      std::memcpy(k->k2, key, sizeof k->k2);
      std::memcpy(k->k1, key + sizeof k->k2, sizeof k->k1);
      break;
    case cipher_setup::gcm:
      tw_gcm_init(&k->gcm, key, bits, iv);
      break;
    case cipher_setup::ctr:
      tw_aesctr_init(&k->ctr, key, bits, iv);
      break;
    case cipher_setup::none:
      break;
  }
  if (k->mac != MAC_NONE) std::memcpy(k->mackey, mackey, mac_of(k->mac).key_len);
}

void setup_dir(client_state* c, dirkeys* k, int dir) {
  const int cipher = c->conn.neg_cipher[dir];
  const int mac = c->conn.neg_mac[dir];
  const cipher_alg& ci = cipher_of(cipher);
  wiped<uint8_t[CIPHER_IV_MAX]> iv;
  wiped<uint8_t[CIPHER_KEY_MAX]> key;
  wiped<uint8_t[MAC_KEY_MAX]> mk;
  // RFC 4253 section 7.2: IVs from 'A' / 'B', keys from 'C' / 'D', MAC keys
  // from 'E' / 'F', client to server first.
  derive(c, dir == 0 ? 'A' : 'B', iv.data(), ci.iv_len);
  derive(c, dir == 0 ? 'C' : 'D', key.data(), ci.key_len);
  if (mac != MAC_NONE) derive(c, dir == 0 ? 'E' : 'F', mk.data(), mac_of(mac).key_len);
  dir_install(k, cipher, mac, key.data(), iv.data(), mk.data());
}

void flush_held(client_state* c) {
  // Take the queue first: what is sent now must not land in it again.
  wbuf q = c->conn.hold;
  wb_init(&c->conn.hold, 0);
  rbuf r;
  rb_init(&r, q.p, q.len);
  while (rb_left(&r) >= 4) {
    uint32_t n = rb_u32(&r);
    if (n > HOLD_UNIT_MAX) break;
    const uint8_t* pl = rb_raw(&r, n);
    if (!pl) break;
    send_raw_packet(c, pl, n);
  }
  wb_free(&q);
}
