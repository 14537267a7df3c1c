// The server's side of the binary packet protocol, written out separately
// from the client's for the protocol tests: seals packets the client is to
// receive and opens the packets the client sent (RFC 4253 section 6 with the
// chacha20-poly1305@openssh.com, AES-GCM and AES-CTR + HMAC rules).
// Also the helpers that put the client into its no-server test state.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssh/client_state.h"
#include "ssh_record.h"

using bytes = std::vector<uint8_t>;

// One direction as the server sees it: keys and its sequence number.
struct peer_dir {
  dirkeys k{};
  uint32_t seq = 0;
};

struct peer_props {
  size_t block, tag;
  bool len_excluded;
};

// The MAC of a CTR direction, as the server computes it: its tag length and
// whether it is encrypt-then-MAC.
inline size_t peer_mac_len(const dirkeys& k) {
  switch (k.mac) {
    case MAC_HMAC512:
    case MAC_HMAC512_ETM:
      return 64;
    case MAC_HMAC1:
    case MAC_HMAC1_ETM:
      return 20;
    default:
      return 32;
  }
}
inline bool peer_etm(const dirkeys& k) {
  return k.mac == MAC_HMAC256_ETM || k.mac == MAC_HMAC512_ETM || k.mac == MAC_HMAC1_ETM;
}
inline bool peer_ctr(const dirkeys& k) {
  return k.cipher == CI_CTR128 || k.cipher == CI_CTR192 || k.cipher == CI_CTR256;
}

inline peer_props peer_props_of(const dirkeys& k) {
  if (peer_ctr(k)) return {16, peer_mac_len(k), peer_etm(k)};
  switch (k.cipher) {
    case CI_CHACHA:
      return {8, 16, true};
    case CI_GCM128:
    case CI_GCM256:
      return {16, 16, true};
    default:
      return {8, 0, false};
  }
}

inline void peer_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint32_t peer_get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The MAC over seq || data with an implementation other than the client's
// own packet MAC: libsodium for SHA-512, the one-shot HMAC-SHA-1.
inline void peer_hmac(const dirkeys& k, uint32_t seq, const uint8_t* d, size_t n, uint8_t* out) {
  uint8_t s[4];
  peer_be32(s, seq);
  switch (k.mac) {
    case MAC_HMAC512:
    case MAC_HMAC512_ETM: {
      crypto_auth_hmacsha512_state h;
      crypto_auth_hmacsha512_init(&h, k.mackey, 64);
      crypto_auth_hmacsha512_update(&h, s, 4);
      crypto_auth_hmacsha512_update(&h, d, n);
      crypto_auth_hmacsha512_final(&h, out);
      return;
    }
    case MAC_HMAC1:
    case MAC_HMAC1_ETM: {
      bytes m(s, s + 4);
      m.insert(m.end(), d, d + n);
      tw_hmac_sha1(k.mackey, 20, m.data(), m.size(), out);
      return;
    }
    default: {
      tw_hmac256_ctx h;
      tw_hmac256_init(&h, k.mackey, 32);
      tw_hmac256_update(&h, s, 4);
      tw_hmac256_update(&h, d, n);
      tw_hmac256_final(&h, out);
    }
  }
}

// Frames and protects payload; padding is the smallest valid one plus
// extra_blocks whole blocks.
inline bytes peer_seal(peer_dir& d, const bytes& payload, size_t extra_blocks = 0) {
  peer_props pp = peer_props_of(d.k);
  size_t a = pp.len_excluded ? 0 : 4;
  size_t P = pp.block - ((a + payload.size() + 1) % pp.block);
  if (P < 4) P += pp.block;
  P += extra_blocks * pp.block;
  uint32_t L = uint32_t(payload.size() + 1 + P);
  bytes pkt(4 + L);
  peer_be32(pkt.data(), L);
  pkt[4] = uint8_t(P);
  if (!payload.empty()) std::memcpy(pkt.data() + 5, payload.data(), payload.size());
  for (size_t i = 0; i < P; i++) pkt[5 + payload.size() + i] = uint8_t(0xA0 + i);  // any padding
  uint8_t tag[64];
  if (peer_ctr(d.k)) {
    if (peer_etm(d.k)) {
      tw_aesctr_xor(&d.k.ctr, pkt.data() + 4, L);
      peer_hmac(d.k, d.seq, pkt.data(), pkt.size(), tag);
    } else {
      peer_hmac(d.k, d.seq, pkt.data(), pkt.size(), tag);
      tw_aesctr_xor(&d.k.ctr, pkt.data(), pkt.size());
    }
    pkt.insert(pkt.end(), tag, tag + pp.tag);
    d.seq++;
    return pkt;
  }
  switch (d.k.cipher) {
    case CI_CHACHA: {
      uint8_t nonce[8] = {0}, pk[32] = {0};
      peer_be32(nonce + 4, d.seq);
      crypto_stream_chacha20_xor_ic(pkt.data(), pkt.data(), 4, nonce, 0, d.k.k1);
      crypto_stream_chacha20_xor_ic(pkt.data() + 4, pkt.data() + 4, L, nonce, 1, d.k.k2);
      crypto_stream_chacha20_xor_ic(pk, pk, 32, nonce, 0, d.k.k2);
      crypto_onetimeauth_poly1305(tag, pkt.data(), pkt.size(), pk);
      pkt.insert(pkt.end(), tag, tag + 16);
      break;
    }
    case CI_GCM128:
    case CI_GCM256:
      tw_gcm_seal(&d.k.gcm, pkt.data(), 4, pkt.data() + 4, L, tag);
      pkt.insert(pkt.end(), tag, tag + 16);
      break;
    default:
      break;
  }
  d.seq++;
  return pkt;
}

// What peer_open found in one packet.
struct peer_packet {
  uint32_t L = 0;
  uint8_t P = 0;
  bytes payload;
  bytes padding;
  size_t wire = 0;  // bytes used, tag included
};

// Opens the packet at the front of buf (n bytes). false when it is cut
// short or fails authentication.
inline bool peer_open(peer_dir& d, const uint8_t* buf, size_t n, peer_packet* out) {
  peer_props pp = peer_props_of(d.k);
  if (n < 4) return false;
  bytes pkt(buf, buf + n);
  uint32_t L;
  uint8_t nonce[8] = {0};
  peer_be32(nonce + 4, d.seq);
  bool mte = peer_ctr(d.k) && !peer_etm(d.k);
  dirkeys save = d.k;
  if (d.k.cipher == CI_CHACHA) {
    uint8_t lb[4];
    std::memcpy(lb, pkt.data(), 4);
    crypto_stream_chacha20_xor_ic(lb, lb, 4, nonce, 0, d.k.k1);
    L = peer_get32(lb);
  } else if (mte) {
    if (n < 16) return false;
    tw_aesctr_xor(&d.k.ctr, pkt.data(), 16);
    L = peer_get32(pkt.data());
  } else {
    L = peer_get32(pkt.data());
  }
  if (L > PACKET_MAX || 4 + L + pp.tag > n || L < 5) {
    d.k = save;
    return false;
  }
  pkt.resize(4 + L + pp.tag);
  uint8_t tag[64];
  bool ok = true;
  switch (peer_ctr(d.k) ? CI_CTR128 : d.k.cipher) {
    case CI_CHACHA: {
      uint8_t pk[32] = {0};
      crypto_stream_chacha20_xor_ic(pk, pk, 32, nonce, 0, d.k.k2);
      crypto_onetimeauth_poly1305(tag, pkt.data(), 4 + L, pk);
      ok = std::memcmp(tag, pkt.data() + 4 + L, 16) == 0;
      peer_be32(pkt.data(), L);
      crypto_stream_chacha20_xor_ic(pkt.data() + 4, pkt.data() + 4, L, nonce, 1, d.k.k2);
      break;
    }
    case CI_GCM128:
    case CI_GCM256:
      ok = tw_gcm_open(&d.k.gcm, pkt.data(), 4, pkt.data() + 4, L, pkt.data() + 4 + L) == 0;
      break;
    case CI_CTR128:
    case CI_CTR256:
      if (!mte) {
        peer_hmac(d.k, d.seq, pkt.data(), 4 + L, tag);
        ok = std::memcmp(tag, pkt.data() + 4 + L, pp.tag) == 0;
        tw_aesctr_xor(&d.k.ctr, pkt.data() + 4, L);
      } else {
        tw_aesctr_xor(&d.k.ctr, pkt.data() + 16, 4 + L - 16);
        peer_hmac(d.k, d.seq, pkt.data(), 4 + L, tag);
        ok = std::memcmp(tag, pkt.data() + 4 + L, pp.tag) == 0;
      }
      break;
    default:
      break;
  }
  if (!ok) {
    d.k = save;
    return false;
  }
  out->L = L;
  out->P = pkt[4];
  if (out->P >= L) return false;
  out->payload.assign(pkt.begin() + 5, pkt.begin() + 5 + (L - out->P - 1));
  out->padding.assign(pkt.begin() + 5 + (L - out->P - 1), pkt.begin() + 4 + L);
  out->wire = 4 + L + pp.tag;
  d.seq++;
  return true;
}

// Opens every packet the client has put into `out` and empties it.
inline std::vector<peer_packet> peer_take_out(peer_dir& d) {
  std::vector<peer_packet> v;
  size_t off = 0;
  while (off < C.conn.out.len) {
    peer_packet p;
    if (!peer_open(d, C.conn.out.p + off, C.conn.out.len - off, &p)) {
      ADD_FAILURE() << "client packet at offset " << off << " does not open";
      break;
    }
    off += p.wire;
    v.push_back(std::move(p));
  }
  wb_reset(&C.conn.out);
  return v;
}

// A fresh, unconnected client record with the test switches off.
inline void client_fresh() {
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0;
  C.test.test_skip_kex = 0;
  C.conn.dead = 0;
}

// The fixed seed of the protection tests.
inline const uint8_t* test_seed() {
  static uint8_t s[64];
  for (int i = 0; i < 64; i++) s[i] = uint8_t(i * 7 + 3);
  return s;
}

// The established no-server state with `cipher`/`mac` in both directions.
// The client reads incoming packets with that protection too unless
// rx_plain is set (the hook's own behaviour). c2s and s2c receive the
// server's matching, unused states.
inline void client_test_state(int cipher, int mac, peer_dir* c2s, peer_dir* s2c, bool rx_plain = false) {
  client_fresh();
  twsshc_test_set_keys(&C, cipher, mac, test_seed());
  twsshc_test_skip_kex(&C, 1, "tester");
  if (!rx_plain) C.test.test_skip_kex = 0;
  if (c2s) *c2s = peer_dir{C.conn.tx, C.conn.sseq};
  if (s2c) {
    *s2c = peer_dir{C.conn.rx, C.conn.rseq};
    if (rx_plain) s2c->k = dirkeys{};
  }
}

inline bytes msg(std::initializer_list<uint8_t> b) { return bytes(b); }

// Sends a payload through the client's packet layer.
inline void client_send(const bytes& payload) { send_raw_packet(&C, payload.data(), payload.size()); }

inline int client_feed(const bytes& b) { return conn_feed(&C, b.data(), b.size()); }

struct protection {
  const char* name;
  int cipher;
  int mac;
};

inline const protection kProtections[] = {
    {"none", CI_NONE, MAC_NONE},
    {"chacha20_poly1305", CI_CHACHA, MAC_NONE},
    {"aes128_gcm", CI_GCM128, MAC_NONE},
    {"aes256_gcm", CI_GCM256, MAC_NONE},
    {"aes128_ctr_hmac_etm", CI_CTR128, MAC_HMAC256_ETM},
    {"aes128_ctr_hmac", CI_CTR128, MAC_HMAC256},
    {"aes256_ctr_hmac_etm", CI_CTR256, MAC_HMAC256_ETM},
    {"aes256_ctr_hmac", CI_CTR256, MAC_HMAC256},
    {"aes192_ctr_hmac512_etm", CI_CTR192, MAC_HMAC512_ETM},
    {"aes128_ctr_hmac512", CI_CTR128, MAC_HMAC512},
    {"aes256_ctr_hmac1_etm", CI_CTR256, MAC_HMAC1_ETM},
    {"aes192_ctr_hmac1", CI_CTR192, MAC_HMAC1},
};
