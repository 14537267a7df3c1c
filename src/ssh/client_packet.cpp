// Binary packet protocol (RFC 4253 section 6): framing, padding, protection
// and sending of outgoing payloads; reassembly, authentication, decryption
// and dispatch of incoming packets.  Protections: none,
// chacha20-poly1305@openssh.com, aes128/256-gcm@openssh.com (RFC 5647 as used
// by OpenSSH), aes128/256-ctr (RFC 4344) with hmac-sha2-256 or
// hmac-sha2-256-etm@openssh.com.
#include <errno.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "ssh/client_state.h"

namespace {

constexpr size_t CHACHA_TAG = 16;
constexpr size_t GCM_TAG = 16;
constexpr size_t HMAC_TAG = 32;

// Owns a wbuf for a scope and wipes it on release.
class scoped_wbuf {
 public:
  scoped_wbuf() { wb_init(&b_, 0); }
  ~scoped_wbuf() { wb_free(&b_); }
  scoped_wbuf(const scoped_wbuf&) = delete;
  scoped_wbuf& operator=(const scoped_wbuf&) = delete;
  wbuf* get() { return &b_; }
  wbuf* operator->() { return &b_; }

 private:
  wbuf b_;
};

// Properties of one protection, by cipher and MAC.
struct prot_props {
  size_t block;
  size_t tag;
  bool len_excluded;  // the length field is not part of the aligned length
};

prot_props props_of(int cipher, int mac) {
  switch (cipher) {
    case CI_CHACHA:
      return {8, CHACHA_TAG, true};
    case CI_GCM128:
    case CI_GCM256:
      return {16, GCM_TAG, true};
    case CI_CTR128:
    case CI_CTR256:
      return {16, HMAC_TAG, mac == MAC_HMAC256_ETM};
    default:
      return {8, 0, false};
  }
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// chacha20-poly1305@openssh.com nonce: the sequence number as a 64-bit
// big-endian value.
void chacha_nonce(uint32_t seq, uint8_t nonce[8]) {
  std::memset(nonce, 0, 4);
  put_be32(nonce + 4, seq);
}

// The Poly1305 one-time key: the first 32 keystream bytes of the main key at
// block counter 0.
void chacha_poly_key(const dirkeys* k, const uint8_t nonce[8], uint8_t polykey[32]) {
  std::memset(polykey, 0, 32);
  crypto_stream_chacha20_xor_ic(polykey, polykey, 32, nonce, 0, k->k2);
}

// HMAC-SHA-256 over uint32 seq || data (RFC 4253 section 6.4).
void hmac_seq(const dirkeys* k, uint32_t seq, const uint8_t* d, size_t n, uint8_t out[32]) {
  tw_hmac256_ctx h;
  uint8_t sb[4];
  put_be32(sb, seq);
  tw_hmac256_init(&h, k->mackey, sizeof k->mackey);
  tw_hmac256_update(&h, sb, 4);
  tw_hmac256_update(&h, d, n);
  tw_hmac256_final(&h, out);
}

// Writes all n bytes to the socket, waiting for room (polling only when the
// socket has none); 0, or -1 on failure.
int sock_send_all(client_state* c, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(c->s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int pr = plat_poll1(c->s, PLAT_WRITE, c->read_timeout_ms);
      if (pr <= 0) return -1;
      continue;
    }
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Protects the framed packet at b (plen = 4 + L bytes) in place and writes
// the tag right behind it.
void protect(client_state* c, uint8_t* b, size_t plen) {
  dirkeys* k = &c->tx;
  uint8_t* tag = b + plen;
  switch (k->cipher) {
    case CI_GCM128:
    case CI_GCM256:
      tw_gcm_seal(&k->gcm, b, 4, b + 4, plen - 4, tag);
      break;
    case CI_CHACHA: {
      uint8_t nonce[8], polykey[32];
      wipe_guard g(polykey, sizeof polykey);
      chacha_nonce(c->sseq, nonce);
      crypto_stream_chacha20_xor_ic(b, b, 4, nonce, 0, k->k1);
      crypto_stream_chacha20_xor_ic(b + 4, b + 4, plen - 4, nonce, 1, k->k2);
      chacha_poly_key(k, nonce, polykey);
      crypto_onetimeauth_poly1305(tag, b, plen, polykey);
      break;
    }
    case CI_CTR128:
    case CI_CTR256:
      if (k->mac == MAC_HMAC256_ETM) {
        tw_aesctr_xor(&k->ctr, b + 4, plen - 4);
        hmac_seq(k, c->sseq, b, plen, tag);
      } else {
        hmac_seq(k, c->sseq, b, plen, tag);
        tw_aesctr_xor(&k->ctr, b, plen);
      }
      break;
    default:
      break;
  }
}

// One packet from the unread part of `in` (from in_off): 1 when one was
// dispatched, 0 when more bytes are needed, -1 when the connection must end.
// The packet is authenticated and decrypted where it lies and handed to
// dispatch from there; its plaintext is wiped once dispatch returns.
int feed_packet(client_state* c) {
  dirkeys none{};
  dirkeys* k = c->test_skip_kex ? &none : &c->rx;
  prot_props pp = props_of(k->cipher, k->mac);
  const size_t at = c->in_off;
  uint8_t* p = c->in.p + at;
  size_t have = c->in.len - at;
  const bool ctr_mte = (k->cipher == CI_CTR128 || k->cipher == CI_CTR256) && k->mac != MAC_HMAC256_ETM;

  uint32_t L;
  uint8_t nonce[8] = {0};
  if (ctr_mte) {
    // MAC-then-encrypt hides the length: decrypt the first block once, even
    // when the packet arrives in pieces.
    if (have < 16) return 0;
    if (c->rx_dec < 16) {
      tw_aesctr_xor(&k->ctr, p, 16);
      c->rx_dec = 16;
    }
    L = get_be32(p);
  } else if (k->cipher == CI_CHACHA) {
    if (have < 4) return 0;
    uint8_t lb[4];
    std::memcpy(lb, p, 4);
    chacha_nonce(c->rseq, nonce);
    crypto_stream_chacha20_xor_ic(lb, lb, 4, nonce, 0, k->k1);
    L = get_be32(lb);
  } else {
    if (have < 4) return 0;
    L = get_be32(p);
  }

  if (L < 5 || L > PACKET_MAX) {
    conn_disconnect(c, DC_PROTOCOL, "bad packet length");
    return -1;
  }
  size_t aligned = pp.len_excluded ? L : L + 4;
  if (aligned % pp.block != 0) {
    conn_disconnect(c, DC_PROTOCOL, "packet length not a multiple of the block size");
    return -1;
  }
  size_t total = 4 + static_cast<size_t>(L) + pp.tag;
  if (have < total) return 0;

  bool ok = true;
  switch (k->cipher) {
    case CI_GCM128:
    case CI_GCM256:
      ok = tw_gcm_open(&k->gcm, p, 4, p + 4, L, p + 4 + L) == 0;
      break;
    case CI_CHACHA: {
      uint8_t polykey[32], tag[CHACHA_TAG];
      wipe_guard g(polykey, sizeof polykey);
      chacha_poly_key(k, nonce, polykey);
      crypto_onetimeauth_poly1305(tag, p, 4 + L, polykey);
      ok = tw_ct_eq(tag, p + 4 + L, CHACHA_TAG) == 1;
      if (ok) {
        put_be32(p, L);
        crypto_stream_chacha20_xor_ic(p + 4, p + 4, L, nonce, 1, k->k2);
      }
      break;
    }
    case CI_CTR128:
    case CI_CTR256: {
      uint8_t tag[HMAC_TAG];
      if (!ctr_mte) {
        // Encrypt-then-MAC: authenticate before decrypting.
        hmac_seq(k, c->rseq, p, 4 + L, tag);
        ok = tw_ct_eq(tag, p + 4 + L, HMAC_TAG) == 1;
        if (ok) tw_aesctr_xor(&k->ctr, p + 4, L);
      } else {
        tw_aesctr_xor(&k->ctr, p + 16, 4 + L - 16);
        hmac_seq(k, c->rseq, p, 4 + L, tag);
        ok = tw_ct_eq(tag, p + 4 + L, HMAC_TAG) == 1;
      }
      break;
    }
    default:
      break;
  }
  if (!ok) {
    conn_disconnect(c, DC_MAC, "MAC error");
    return -1;
  }
  c->rx_dec = 0;

  uint32_t P = p[4];
  if (P < 4 || P >= L) {
    conn_disconnect(c, DC_PROTOCOL, "bad padding length");
    return -1;
  }
  c->rseq++;
  if (c->rseq == 0 && c->kex_count == 0 && c->strict) {
    // Strict key exchange forbids the counter from wrapping before the
    // first NEWKEYS (it would let a peer replay the initial sequence).
    conn_disconnect(c, DC_PROTOCOL, "sequence wrapped during initial KEX");
    return -1;
  }
  c->kex_bytes += 4 + static_cast<int64_t>(L);

  size_t n = L - P - 1;
  // The packet counts as consumed before it is handled, as the next one
  // starts behind it.
  c->in_off = at + total;
  const uint8_t* in_base = c->in.p;
  int r = dispatch(c, p + 5, n, c->rseq - 1);
  // Padding length, payload and padding are plaintext now.  Nothing that
  // dispatch reaches touches `in`; should it ever be replaced meanwhile, its
  // old storage was wiped when it was released.
  if (c->in.p == in_base && c->in.len >= at + total) tw_wipe(p + 4, L);
  if (r < 0 || c->dead) return -1;
  return 1;
}

}  // namespace

int is_kex_msg(uint8_t t) { return (t >= 1 && t <= 4) || t == 20 || t == 21 || (t >= 30 && t <= 49); }

int dk_blocksize(const dirkeys* k) { return static_cast<int>(props_of(k->cipher, k->mac).block); }
int dk_taglen(const dirkeys* k) { return static_cast<int>(props_of(k->cipher, k->mac).tag); }

void send_raw_packet(client_state* c, const uint8_t* payload, size_t n) {
  // Between our KEXINIT and our NEWKEYS only transport messages may go out
  // (RFC 4253 section 7.1); the rest waits for the new keys.
  if (c->our_kexinit_sent && !c->newkeys_sent && n >= 1 && !is_kex_msg(payload[0])) {
    wb_u32(&c->hold, static_cast<uint32_t>(n));
    wb_put(&c->hold, payload, n);
    return;
  }
  prot_props pp = props_of(c->tx.cipher, c->tx.mac);
  size_t a = pp.len_excluded ? 0 : 4;
  size_t P = pp.block - ((a + n + 1) % pp.block);
  if (P < 4) P += pp.block;

  // Requests, window adjustments and other short messages are framed on the
  // stack; only long payloads need heap storage.  Either is wiped on release.
  const size_t plen = 4 + 1 + n + P;
  const size_t total = plen + pp.tag;
  uint8_t small[2048];
  wipe_guard small_g(small, 0);
  scoped_wbuf big;
  uint8_t* pkt = small;
  if (total > sizeof small) {
    if (wb_reserve(big.get(), total) != 0) {
      c->dead = 1;
      return;
    }
    pkt = big->p;
  } else {
    small_g.reset(small, total);
  }
  put_be32(pkt, static_cast<uint32_t>(n + 1 + P));
  pkt[4] = static_cast<uint8_t>(P);
  if (n) std::memcpy(pkt + 5, payload, n);
  std::memset(pkt + 5 + n, 0, P);
  protect(c, pkt, plen);

  if (c->fuzz) {
    wb_put(&c->out, pkt, total);
  } else if (c->s < 0) {
    c->dead = 1;
  } else if (sock_send_all(c, pkt, total) != 0) {
    c->dead = 1;
  }
  c->sseq++;
  c->kex_bytes += static_cast<int64_t>(total);
}

void send_wbuf(client_state* c, const wbuf* b) {
  if (b->oom) {
    c->dead = 1;
    return;
  }
  send_raw_packet(c, b->p, b->len);
}

void in_compact(client_state* c) {
  wbuf* b = &c->in;
  if (c->in_off >= b->len) {
    b->len = 0;
  } else if (c->in_off > 0) {
    std::memmove(b->p, b->p + c->in_off, b->len - c->in_off);
    b->len -= c->in_off;
  }
  c->in_off = 0;
}

int conn_feed(client_state* c, const uint8_t* d, size_t n) {
  if (c->dead) return -1;
  if (n > 0) {
    // The size limit holds for the bytes not yet dispatched.
    if (c->in_off > 0) in_compact(c);
    wb_put(&c->in, d, n);
  }
  if (c->in.oom) {
    conn_disconnect(c, DC_PROTOCOL, "input buffer overflow");
    return -1;
  }
  if (!c->got_version) {
    if (c->in_off > 0) in_compact(c);
    int v = feed_version(c);
    if (v <= 0) return v;
  }
  int rc = 0;
  while (c->in_off < c->in.len) {
    int r = feed_packet(c);
    if (r < 0) {
      rc = -1;
      break;
    }
    if (r == 0) break;
  }
  // Everything dispatched: start over at the front without moving anything.
  if (c->in_off >= c->in.len) {
    c->in.len = 0;
    c->in_off = 0;
  }
  return rc;
}

void setup_dir(client_state* c, dirkeys* k, int dir) {
  std::memset(k, 0, sizeof *k);
  k->cipher = c->neg_cipher[dir];
  k->mac = c->neg_mac[dir];
  uint8_t iv[16], key[64], mk[32];
  wipe_guard g1(iv, sizeof iv), g2(key, sizeof key), g3(mk, sizeof mk);
  derive(c, dir == 0 ? 'A' : 'B', iv, sizeof iv);
  derive(c, dir == 0 ? 'C' : 'D', key, sizeof key);
  switch (k->cipher) {
    case CI_CHACHA:
      std::memcpy(k->k2, key, 32);
      std::memcpy(k->k1, key + 32, 32);
      break;
    case CI_GCM128:
      tw_gcm_init(&k->gcm, key, 128, iv);
      break;
    case CI_GCM256:
      tw_gcm_init(&k->gcm, key, 256, iv);
      break;
    case CI_CTR128:
      tw_aesctr_init(&k->ctr, key, 128, iv);
      break;
    case CI_CTR256:
      tw_aesctr_init(&k->ctr, key, 256, iv);
      break;
    default:
      break;
  }
  if (k->mac != MAC_NONE) {
    derive(c, dir == 0 ? 'E' : 'F', mk, sizeof mk);
    std::memcpy(k->mackey, mk, sizeof mk);
  }
}

void flush_held(client_state* c) {
  // Take the queue first: what is sent now must not land in it again.
  wbuf q = c->hold;
  wb_init(&c->hold, 0);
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
