// The server's side of a key exchange for the protocol tests, driven step
// by step through the packet reader (no socket): version line, KEXINIT,
// curve25519 and Diffie-Hellman replies signed with a fixed Ed25519 or an RSA
// fixture key, and the exchange hash computed independently of the client.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "crypto/crypto_ec.h"
#include "keys/keys.h"
#include "ssh_peer.h"
#include "test_files.h"

inline bytes wb_bytes(const wbuf& b) { return bytes(b.p, b.p + b.len); }

inline void put_str(wbuf* b, const bytes& v) { wb_str(b, v.data(), v.size()); }

struct kex_lists {
  std::string kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  std::string hostkeys = "ssh-ed25519";
  std::string enc_cs = "chacha20-poly1305@openssh.com", enc_sc = "chacha20-poly1305@openssh.com";
  std::string mac_cs = "hmac-sha2-256", mac_sc = "hmac-sha2-256";
  std::string comp_cs = "none", comp_sc = "none";
  bool follows = false;  // first_kex_packet_follows
};

// The server side of one connection, driven step by step by a test.
class script_server {
 public:
  std::string vs = "SSH-2.0-OpenSSH_9.9 scripted";
  peer_dir c2s, s2c;  // both unprotected until NEWKEYS
  bytes i_c, i_s, q_c, e_c;
  int kex_alg = KEX_CURVE25519;
  bytes ks;  // host-key blob
  bytes K;   // mpint encoding of the shared secret
  bytes H;
  bytes sid;
  // Group exchange: the sizes asked for, p and g as hashed before e.
  bytes gex_part;
  int hk = 1;  // 1 Ed25519, 2 RSA, 3 ECDSA (held in rsa, the fixture key record)
  uint8_t ed_pk[32], ed_sk[64];
  hostkey rsa{};
  std::string ecdsa_alg;  // the ECDSA key's type, its signature algorithm

  script_server() {
    tw_sodium_ready();
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i + 1);
    crypto_sign_ed25519_seed_keypair(ed_pk, ed_sk, seed);
    use_ed25519();
  }
  ~script_server() { key_free(&rsa); }

  void use_ed25519() {
    hk = 1;
    wbuf b;
    wb_init(&b, 0);
    wb_cstr(&b, "ssh-ed25519");
    wb_str(&b, ed_pk, 32);
    ks = wb_bytes(b);
    wb_free(&b);
  }

  bool use_rsa() { return use_fixture_key("rsa2048", 2); }
  // An ECDSA host key: fixture "ecdsa256", "ecdsa384" or "ecdsa521".
  bool use_ecdsa(const char* name) { return use_fixture_key(name, 3); }

  bool use_fixture_key(const char* name, int type) {
    key_free(&rsa);
    std::string pem = tw_test::key_fixture(name);
    char err[160];
    if (key_parse_private(pem.c_str(), nullptr, nullptr, &rsa, err, sizeof err) != 0) return false;
    hk = type;
    if (type == 3) ecdsa_alg.assign(reinterpret_cast<const char*>(rsa.blob + 4), rsa.blob[3]);
    ks.assign(rsa.blob, rsa.blob + rsa.bloblen);
    return true;
  }

  // A fresh client in its connecting state, with the version line fed.
  int begin(const std::string& line = "") {
    client_fresh();
    C.test.fuzz = 1;
    c2s = peer_dir{};
    s2c = peer_dir{};
    std::string l = line.empty() ? vs + "\r\n" : line;
    return feed_raw(bytes(l.begin(), l.end()));
  }

  int feed_raw(const bytes& b) { return client_feed(b); }
  int feed(const bytes& payload) { return client_feed(peer_seal(s2c, payload)); }

  std::vector<peer_packet> take() { return peer_take_out(c2s); }

  // Takes the client's KEXINIT from its output.
  bool take_client_kexinit() {
    auto out = take();
    for (auto& p : out)
      if (!p.payload.empty() && p.payload[0] == MSG_KEXINIT) {
        i_c = p.payload;
        return true;
      }
    return false;
  }

  bytes kexinit(const kex_lists& l) {
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, MSG_KEXINIT);
    uint8_t cookie[16];
    for (int i = 0; i < 16; i++) cookie[i] = uint8_t(0x40 + i);
    wb_put(&b, cookie, 16);
    for (const std::string* s : {&l.kex, &l.hostkeys, &l.enc_cs, &l.enc_sc, &l.mac_cs, &l.mac_sc, &l.comp_cs,
                                 &l.comp_sc})
      wb_cstr(&b, s->c_str());
    wb_cstr(&b, "");
    wb_cstr(&b, "");
    wb_bool(&b, l.follows ? 1 : 0);
    wb_u32(&b, 0);
    bytes out = wb_bytes(b);
    wb_free(&b);
    return out;
  }

  int send_kexinit(const kex_lists& l) {
    i_s = kexinit(l);
    return feed(i_s);
  }

  // Takes the client's KEX_INIT (Q_C or e).
  bool take_kex_init() {
    for (auto& p : take()) {
      if (p.payload.empty() || p.payload[0] != MSG_KEX_INIT) continue;
      rbuf r;
      rb_init(&r, p.payload.data() + 1, p.payload.size() - 1);
      size_t n;
      const uint8_t* v = rb_str(&r, &n);
      if (!v) return false;
      kex_alg = C.conn.kex_alg;
      if (kex_alg == KEX_CURVE25519 || nist_curve() != TW_EC_NONE) {
        q_c.assign(v, v + n);
      } else {
        e_c.assign(p.payload.begin() + 1, p.payload.end());  // mpint encoding
      }
      return true;
    }
    return false;
  }

  void hash_h(const bytes& server_value_string) {
    tw_hash_ctx h;
    int is512 = kex_alg == KEX_DH16 || kex_alg == KEX_DH18 || kex_alg == KEX_ECDH_P521 ? 1
                : kex_alg == KEX_ECDH_P384                                             ? TW_HASH_SEL_SHA384
                                                                                       : 0;
    tw_hash_init(&h, is512);
    auto str = [&](const void* d, size_t n) { hash_str(&h, d, n); };
    auto raw = [&](const bytes& v) {
      if (!v.empty()) tw_hash_update(&h, v.data(), v.size());
    };
    str("SSH-2.0-twsshc_1.0", 18);
    str(vs.data(), vs.size());
    str(i_c.data(), i_c.size());
    str(i_s.data(), i_s.size());
    str(ks.data(), ks.size());
    if (kex_alg == KEX_CURVE25519 || nist_curve() != TW_EC_NONE) {
      str(q_c.data(), q_c.size());
      str(server_value_string.data(), server_value_string.size());
    } else {
      raw(gex_part);
      raw(e_c);
      str(server_value_string.data(), server_value_string.size());
    }
    raw(K);
    H.resize(tw_hash_len(is512));
    tw_hash_final(&h, H.data());
  }

  bytes sign(const char* alg, const bytes& m) {
    wbuf b;
    wb_init(&b, 0);
    if (hk == 1) {
      uint8_t sig[64];
      crypto_sign_ed25519_detached(sig, nullptr, m.data(), m.size(), ed_sk);
      wb_cstr(&b, "ssh-ed25519");
      wb_str(&b, sig, 64);
    } else {
      // An ECDSA key signs under its own type, whatever was asked.
      EXPECT_EQ(key_sign(&rsa, hk == 3 ? ecdsa_alg.c_str() : alg, m.data(), m.size(), &b), 0);
    }
    bytes out = wb_bytes(b);
    wb_free(&b);
    return out;
  }

  bytes kex_reply(const bytes& value, const bytes& sig) {
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, MSG_KEX_REPLY);
    put_str(&b, ks);
    put_str(&b, value);
    put_str(&b, sig);
    bytes out = wb_bytes(b);
    wb_free(&b);
    return out;
  }

  // A correct curve25519 reply; q_s overrides the server's public value.
  bytes curve_reply(const bytes* q_s = nullptr, const char* sigalg = "rsa-sha2-512") {
    uint8_t y[32], qs[32], shared[32];
    for (int i = 0; i < 32; i++) y[i] = uint8_t(0x99 ^ i);
    crypto_scalarmult_curve25519_base(qs, y);
    bytes qsv = q_s ? *q_s : bytes(qs, qs + 32);
    if (crypto_scalarmult_curve25519(shared, y, q_c.data()) != 0) ADD_FAILURE();
    wbuf kb;
    wb_init(&kb, 0);
    wb_mpint(&kb, shared, 32);
    K = wb_bytes(kb);
    wb_free(&kb);
    hash_h(qsv);
    return kex_reply(qsv, sign(sigalg, H));
  }

  // After a re-exchange's reply: the client's NEWKEYS, under the old keys,
  // and the packet behind it, under the new ones (its number 0 when strict),
  // from what the client sent.  ok is false when either cannot be opened.
  struct newkeys_and_next {
    bool ok = false;
    peer_packet newkeys, next;
  };
  newkeys_and_next open_newkeys_and_next() {
    newkeys_and_next r;
    if (!peer_open(c2s, C.conn.out.p, C.conn.out.len, &r.newkeys)) return r;
    dirkeys newc2s;
    setup_dir(&C, &newc2s, 0);
    peer_dir nd{newc2s, 0};
    r.ok = peer_open(nd, C.conn.out.p + r.newkeys.wire, C.conn.out.len - r.newkeys.wire, &r.next);
    return r;
  }

  // The curve of a NIST ECDH exchange, TW_EC_NONE for the others.
  tw_ec_curve nist_curve() const {
    return kex_alg == KEX_ECDH_P256   ? TW_EC_P256
           : kex_alg == KEX_ECDH_P384 ? TW_EC_P384
           : kex_alg == KEX_ECDH_P521 ? TW_EC_P521
                                      : TW_EC_NONE;
  }

  // A correct ECDH reply over the negotiated NIST curve; q_s overrides the
  // server's point (K is then left empty: no secret can be agreed).
  bytes nist_reply(const bytes* q_s = nullptr, const char* sigalg = "rsa-sha2-512") {
    const tw_ec_curve cv = nist_curve();
    uint8_t y[TW_EC_BYTES_MAX], qs[TW_EC_POINT_MAX], x[TW_EC_BYTES_MAX];
    EXPECT_EQ(tw_ec_keygen(cv, y, qs), 0);
    bytes qsv = q_s ? *q_s : bytes(qs, qs + tw_ec_point_len(cv));
    K.clear();
    if (!q_s) {
      EXPECT_EQ(tw_ecdh(cv, y, tw_ec_bytes(cv), q_c.data(), q_c.size(), x), 0);
      wbuf kb;
      wb_init(&kb, 0);
      wb_mpint(&kb, x, tw_ec_bytes(cv));
      K = wb_bytes(kb);
      wb_free(&kb);
    }
    hash_h(qsv);
    return kex_reply(qsv, sign(sigalg, H));
  }

  // A DH reply with server value f (big-endian bytes, sent as an mpint
  // string body exactly as given). K is computed from the client's secret
  // exponent so the signature can be right whatever f is.
  bytes dh_reply(const bytes& f_be, const bytes& p_be) {
    tw_bn f{}, x = C.conn.dh_x, p{}, k{};
    tw_bn_from_bytes(&f, f_be.data(), f_be.size());
    tw_bn_from_bytes(&p, p_be.data(), p_be.size());
    K.clear();
    if (tw_bn_cmp(&f, &p) < 0 && !tw_bn_is_zero(&f) && tw_bn_modexp(&k, &f, &x, &p) == 0) {
      bytes kb(tw_bn_bytes(&k));
      tw_bn_to_bytes(&k, kb.data(), kb.size());
      wbuf w;
      wb_init(&w, 0);
      wb_mpint(&w, kb.data(), kb.size());
      K = wb_bytes(w);
      wb_free(&w);
    }
    hash_h(f_be);
    return kex_reply(f_be, sign("rsa-sha2-512", H));
  }
};

