// Version exchange, negotiation and key exchange against a scripted server
// that speaks through the packet reader (no socket): the misbehaviour a
// real server never shows — bad public values, bad signatures, no common
// algorithms, odd version lines — and the strict-mode sequence resets of the
// first exchange and of a rekey.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "kex_peer.h"

namespace {

// The group 14 modulus, for building server values around it.
bytes group14_p() {
  const char* hex = modp_group14_hex;
  bytes out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

class Kex : public ::testing::Test {
 protected:
  void TearDown() override {
    client_fresh();
    C.test.fuzz = 0;
  }
  script_server srv;

  // Version, both KEXINITs and the client's KEX_INIT.
  void start(const kex_lists& l) {
    ASSERT_EQ(srv.begin(), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_client_kexinit());
    ASSERT_EQ(srv.send_kexinit(l), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_kex_init());
  }

  // The reply is refused with this text and DISCONNECT reason.
  void expect_refused(const bytes& reply, const char* why, uint32_t reason) {
    EXPECT_EQ(srv.feed(reply), -1);
    EXPECT_STREQ(C.conn.why, why);
    auto out = srv.take();
    ASSERT_FALSE(out.empty());
    rbuf r;
    rb_init(&r, out.back().payload.data(), out.back().payload.size());
    EXPECT_EQ(rb_u8(&r), MSG_DISCONNECT);
    EXPECT_EQ(rb_u32(&r), reason);
    EXPECT_EQ(kex_now(&C).newkeys_sent, 0);
  }
};

TEST_F(Kex, Curve25519CompletesWithStrictResets) {
  kex_lists l;
  start(l);
  ASSERT_EQ(srv.q_c.size(), 32u);
  // Earlier packets moved the counters: KEXINIT and KEX_INIT out, the
  // server's KEXINIT in.
  EXPECT_EQ(C.conn.sseq, 2u);
  ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
  EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
  // Strict mode: our next packet after NEWKEYS is number 0.
  EXPECT_EQ(C.conn.sseq, 0u);
  auto out = srv.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, msg({MSG_NEWKEYS}));
  EXPECT_EQ(C.conn.hlen, 32u);
  EXPECT_EQ(C.conn.sidlen, 32u);
  EXPECT_EQ(bytes(C.conn.H, C.conn.H + 32), srv.H);
  char fp[80];
  key_fingerprint(srv.ks.data(), srv.ks.size(), fp, sizeof fp);
  EXPECT_STREQ(C.results.fp, fp);

  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_EQ(C.conn.rseq, 0u);
  EXPECT_EQ(kex_now(&C).newkeys_in, 1);
  EXPECT_EQ(C.conn.kex_count, 1);
  EXPECT_EQ(C.conn.kex_bytes, 0);
  EXPECT_STREQ(C.results.neg, "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=chacha20-poly1305@openssh.com,"
                      "s2c=chacha20-poly1305@openssh.com");
  EXPECT_EQ(C.conn.strict, 1);
}

TEST_F(Kex, ReplyFieldsRefused) {
  struct {
    const char* label;
    bytes qs;
    const char* why;
  } cases[] = {
      {"short", bytes(31, 9), "bad server curve25519 public key"},
      {"long", bytes(33, 9), "bad server curve25519 public key"},
      {"empty", bytes{}, "bad server curve25519 public key"},
      // The zero point has low order: X25519 with it is all zero.
      {"zero_point", bytes(32, 0), "curve25519 shared secret is zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start(kex_lists{});
    bytes qs = c.qs;
    // Any signature will do: the value is refused first.
    expect_refused(srv.kex_reply(qs, bytes(10, 1)), c.why, DC_KEX);
  }
  start(kex_lists{});
  expect_refused(msg({MSG_KEX_REPLY, 0, 0, 0, 5, 1}), "bad KEX_REPLY", DC_PROTOCOL);
}

// ECDH over each NIST curve, signed by an ECDSA host key of each size: the
// exchange hash takes the curve's hash, and a server point that is not on
// the curve, compressed, of the wrong length or of another curve is refused
// before anything is signed or derived.
TEST_F(Kex, NistEcdhWithEcdsaHostKeys) {
  const struct {
    const char* kex;
    const char* key;
    const char* hk_alg;
    size_t hlen, point_len;
  } curves[] = {
      {"ecdh-sha2-nistp256", "ecdsa256", "ecdsa-sha2-nistp256", 32, 65},
      {"ecdh-sha2-nistp384", "ecdsa384", "ecdsa-sha2-nistp384", 48, 97},
      {"ecdh-sha2-nistp521", "ecdsa521", "ecdsa-sha2-nistp521", 64, 133},
  };
  for (const auto& cv : curves) {
    SCOPED_TRACE(cv.kex);
    ASSERT_TRUE(srv.use_ecdsa(cv.key));
    kex_lists l;
    l.kex = std::string(cv.kex) + ",kex-strict-s-v00@openssh.com";
    l.hostkeys = cv.hk_alg;
    start(l);
    ASSERT_EQ(srv.q_c.size(), cv.point_len);
    EXPECT_EQ(tw_ec_point_check(srv.nist_curve(), srv.q_c.data(), srv.q_c.size()), 0);
    ASSERT_EQ(srv.feed(srv.nist_reply()), 0) << C.conn.why;
    EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
    EXPECT_EQ(C.conn.hlen, cv.hlen);
    EXPECT_EQ(bytes(C.conn.H, C.conn.H + C.conn.hlen), srv.H);
    EXPECT_STREQ(C.conn.hk_alg, cv.hk_alg);
    // The ephemeral scalar is gone once the secret is agreed.
    EXPECT_EQ(bytes(C.conn.ec_sec, C.conn.ec_sec + sizeof C.conn.ec_sec), bytes(sizeof C.conn.ec_sec, 0));
    ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    EXPECT_EQ(std::string(C.results.neg).rfind(std::string("kex=") + cv.kex + ",hostkey=" + cv.hk_alg + ",", 0), 0u)
        << C.results.neg;

    bytes off = srv.q_c;
    off.back() ^= 1;
    bytes compressed(srv.q_c.begin(), srv.q_c.begin() + 1 + (cv.point_len - 1) / 2);
    compressed[0] = 0x02;
    bytes longer = srv.q_c;
    longer.push_back(0);
    uint8_t d[TW_EC_BYTES_MAX], other[TW_EC_POINT_MAX];
    const tw_ec_curve another = srv.nist_curve() == TW_EC_P256 ? TW_EC_P384 : TW_EC_P256;
    ASSERT_EQ(tw_ec_keygen(another, d, other), 0);
    const bytes foreign(other, other + tw_ec_point_len(another));
    for (const bytes& bad : {off, compressed, longer, bytes{}, bytes{0}, foreign}) {
      start(l);
      expect_refused(srv.nist_reply(&bad), "bad server ECDH public key", DC_KEX);
    }
  }
}

TEST_F(Kex, BadHostKeySignatureRefused) {
  start(kex_lists{});
  bytes reply = srv.curve_reply();
  reply[reply.size() - 5] ^= 0x40;  // inside the Ed25519 signature
  expect_refused(reply, "host key signature invalid", DC_HOSTKEY);
}

TEST_F(Kex, RsaSignatureMustNameNegotiatedAlgorithm) {
  ASSERT_TRUE(srv.use_rsa());
  kex_lists l;
  l.hostkeys = "rsa-sha2-512";
  start(l);
  ASSERT_STREQ(C.conn.hk_alg, "rsa-sha2-512");
  expect_refused(srv.curve_reply(nullptr, "rsa-sha2-256"), "host key signature invalid", DC_HOSTKEY);

  start(l);
  ASSERT_EQ(srv.feed(srv.curve_reply(nullptr, "rsa-sha2-512")), 0) << C.conn.why;
  EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
  EXPECT_STREQ(C.conn.hk_alg, "rsa-sha2-512");
}

TEST_F(Kex, DhServerValueBounds) {
  bytes p = group14_p();
  bytes pm1 = p;
  pm1.back() -= 1;
  bytes p_plus = p;
  p_plus.insert(p_plus.begin(), 0x01);
  struct {
    const char* label;
    bytes f;
    bool ok;
  } cases[] = {
      {"zero", bytes{}, false},
      {"zero_byte", bytes{0}, false},
      {"p", p, false},
      {"above_p", p_plus, false},
      {"too_long", bytes(1041, 0x11), false},
      {"p_minus_1", pm1, true},
      {"two", bytes{2}, true},
  };
  kex_lists l;
  l.kex = "diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    start(l);
    ASSERT_EQ(C.conn.kex_alg, KEX_DH14);
    ASSERT_FALSE(srv.e_c.empty());
    bytes reply = srv.dh_reply(c.f, p);
    if (c.ok) {
      ASSERT_EQ(srv.feed(reply), 0) << C.conn.why;
      EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
      EXPECT_EQ(C.conn.hlen, 32u);
    } else {
      expect_refused(reply, "bad DH f", DC_KEX);
    }
  }
}

TEST_F(Kex, Group16HashIs64Bytes) {
  kex_lists l;
  l.kex = "diffie-hellman-group16-sha512";
  start(l);
  ASSERT_EQ(C.conn.kex_alg, KEX_DH16);
  // With f = 2 the shared secret 2^x mod p is the client's own e.
  srv.kex_alg = KEX_DH16;
  srv.K = bytes(C.conn.dh_e.p, C.conn.dh_e.p + C.conn.dh_e.len);
  srv.hash_h(bytes{2});
  ASSERT_EQ(srv.feed(srv.kex_reply(bytes{2}, srv.sign("", srv.H))), 0) << C.conn.why;
  EXPECT_EQ(C.conn.hlen, 64u);
  EXPECT_EQ(C.conn.sidlen, 64u);
  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_STREQ(C.results.neg, "kex=diffie-hellman-group16-sha512,hostkey=ssh-ed25519,c2s=chacha20-poly1305@openssh.com,"
                      "s2c=chacha20-poly1305@openssh.com");
}

struct neg_case {
  const char* label;
  kex_lists lists;
  const char* why;  // nullptr: negotiates
  uint32_t reason;
  int kex_alg = 0, c2s = 0, s2c = 0, mac_cs = 0, mac_sc = 0;
};

kex_lists with(std::function<void(kex_lists&)> f) {
  kex_lists l;
  f(l);
  return l;
}

class Negotiation : public Kex, public ::testing::WithParamInterface<neg_case> {};

TEST_P(Negotiation, PicksOrRefuses) {
  const neg_case& c = GetParam();
  ASSERT_EQ(srv.begin(), 0);
  ASSERT_TRUE(srv.take_client_kexinit());
  int r = srv.send_kexinit(c.lists);
  if (c.why) {
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(C.conn.why, c.why);
    auto out = srv.take();
    ASSERT_FALSE(out.empty());
    rbuf rb;
    rb_init(&rb, out.back().payload.data(), out.back().payload.size());
    EXPECT_EQ(rb_u8(&rb), MSG_DISCONNECT);
    EXPECT_EQ(rb_u32(&rb), c.reason);
    return;
  }
  ASSERT_EQ(r, 0) << C.conn.why;
  EXPECT_EQ(C.conn.kex_alg, c.kex_alg);
  EXPECT_EQ(C.conn.neg_cipher[0], c.c2s);
  EXPECT_EQ(C.conn.neg_cipher[1], c.s2c);
  EXPECT_EQ(C.conn.neg_mac[0], c.mac_cs);
  EXPECT_EQ(C.conn.neg_mac[1], c.mac_sc);
}

const neg_case kNeg[] = {
    {"defaults", kex_lists{}, nullptr, 0, 1, CI_CHACHA, CI_CHACHA, MAC_NONE, MAC_NONE},
    {"client_order_decides",
     with([](kex_lists& l) { l.kex = "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256"; }), nullptr, 0, 2,
     CI_CHACHA, CI_CHACHA, MAC_NONE, MAC_NONE},
    {"libssh_name", with([](kex_lists& l) { l.kex = "curve25519-sha256@libssh.org"; }), nullptr, 0, 1, CI_CHACHA,
     CI_CHACHA, MAC_NONE, MAC_NONE},
    {"ctr256_hmac",
     with([](kex_lists& l) {
       l.enc_cs = l.enc_sc = "aes256-ctr";
       l.mac_cs = l.mac_sc = "hmac-sha2-256";
     }),
     nullptr, 0, 1, CI_CTR256, CI_CTR256, MAC_HMAC256, MAC_HMAC256},
    {"mixed_directions",
     with([](kex_lists& l) {
       l.enc_cs = "aes128-ctr";
       l.enc_sc = "aes256-gcm@openssh.com";
       l.mac_cs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
       l.mac_sc = "umac-64@openssh.com";  // not consulted for GCM
     }),
     nullptr, 0, 1, CI_CTR128, CI_GCM256, MAC_HMAC256_ETM, MAC_NONE},
    {"marker_is_no_method", with([](kex_lists& l) { l.kex = "ext-info-c,kex-strict-c-v00@openssh.com"; }),
     "no common kex algorithm", DC_KEX, 0, 0, 0, 0, 0},
    {"no_kex", with([](kex_lists& l) { l.kex = "diffie-hellman-group1-sha1,sntrup761x25519-sha512@openssh.com"; }),
     "no common kex algorithm", DC_KEX, 0, 0, 0, 0, 0},
    {"no_hostkey", with([](kex_lists& l) { l.hostkeys = "ssh-rsa,ssh-dss,ecdsa-sha2-nistp256-cert-v01@openssh.com"; }),
     "no common host key algorithm", DC_HOSTKEY, 0, 0, 0, 0, 0},
    {"no_cipher_c2s", with([](kex_lists& l) { l.enc_cs = "aes128-cbc"; }), "no common cipher", DC_KEX, 0, 0, 0, 0, 0},
    {"no_cipher_s2c", with([](kex_lists& l) { l.enc_sc = "3des-cbc"; }), "no common cipher", DC_KEX, 0, 0, 0, 0, 0},
    {"no_mac_c2s",
     with([](kex_lists& l) {
       l.enc_cs = "aes128-ctr";
       l.mac_cs = "hmac-sha1";
     }),
     "no common MAC", DC_KEX, 0, 0, 0, 0, 0},
    {"no_mac_s2c",
     with([](kex_lists& l) {
       l.enc_sc = "aes256-ctr";
       l.mac_sc = "hmac-sha2-512";
     }),
     "no common MAC", DC_KEX, 0, 0, 0, 0, 0},
    {"zlib_only_c2s", with([](kex_lists& l) { l.comp_cs = "zlib@openssh.com,zlib"; }),
     "no common compression (only none)", DC_KEX, 0, 0, 0, 0, 0},
    {"zlib_only_s2c", with([](kex_lists& l) { l.comp_sc = "zlib"; }), "no common compression (only none)", DC_KEX, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(All, Negotiation, ::testing::ValuesIn(kNeg),
                         [](const ::testing::TestParamInfo<neg_case>& i) { return std::string(i.param.label); });

TEST_F(Kex, OversizeNameListIsBadKexinit) {
  ASSERT_EQ(srv.begin(), 0);
  kex_lists l;
  l.kex = "curve25519-sha256," + std::string(4096, 'a');
  EXPECT_EQ(srv.send_kexinit(l), -1);
  EXPECT_STREQ(C.conn.why, "bad KEXINIT");
}

TEST_F(Kex, StrictDecidedByFirstKexinitOnly) {
  kex_lists l;
  l.kex = "curve25519-sha256,ext-info-s";
  start(l);
  EXPECT_EQ(C.conn.strict, 0);
  EXPECT_EQ(C.conn.ext_info_s, 1);
}

// RFC 4253 section 7.1: after a KEXINIT that says a guessed packet follows,
// that packet is ignored when the guess was wrong (the server's first
// key-exchange or host-key algorithm is not the one negotiated) and taken
// when it was right.
TEST_F(Kex, ServerGuessIgnoredOnlyWhenWrong) {
  struct {
    const char* label;
    std::string kex, hostkeys;
    bool ignored;
  } cases[] = {
      {"right guess", "curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519", false},
      {"kex guessed wrong", "diffie-hellman-group14-sha256,curve25519-sha256,kex-strict-s-v00@openssh.com",
       "ssh-ed25519", true},
      {"host key guessed wrong", "curve25519-sha256,kex-strict-s-v00@openssh.com", "rsa-sha2-512,ssh-ed25519",
       true},
      {"prefix is no match", "curve25519-sha256@libssh.org,curve25519-sha256", "ssh-ed25519", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kex_lists l;
    l.kex = c.kex;
    l.hostkeys = c.hostkeys;
    l.follows = true;
    start(l);
    EXPECT_EQ(C.conn.kex == kex_phase::wrong_guess, c.ignored);
    if (c.ignored) {
      // The wrong guess is dropped unread; the real answer then completes.
      EXPECT_EQ(srv.feed(msg({MSG_KEX_REPLY, 0, 0})), 0) << C.conn.why;
      EXPECT_EQ(kex_now(&C).newkeys_sent, 0);
    }
    ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
    EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
    EXPECT_NE(C.conn.kex, kex_phase::wrong_guess);
  }
}

struct version_case {
  const char* label;
  std::string input;
  const char* why;  // nullptr: accepted
  std::string vc;
};

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "hello " + std::to_string(i) + "\r\n";
  return s;
}

class Version : public Kex, public ::testing::WithParamInterface<version_case> {};

TEST_P(Version, AcceptsOrRefuses) {
  const version_case& c = GetParam();
  // Whole, then byte by byte.
  for (int mode = 0; mode < 2; mode++) {
    client_fresh();
    C.test.fuzz = 1;
    int r = 0;
    if (mode == 0) {
      r = client_feed(bytes(c.input.begin(), c.input.end()));
    } else {
      for (size_t i = 0; i < c.input.size() && r == 0; i++) r = conn_feed(&C, (const uint8_t*)&c.input[i], 1);
    }
    if (c.why) {
      EXPECT_EQ(r, -1);
      EXPECT_STREQ(C.conn.why, c.why);
    } else {
      EXPECT_EQ(r, 0) << C.conn.why;
      EXPECT_EQ(C.conn.got_version, 1);
      EXPECT_EQ(std::string(C.conn.vc), c.vc);
      EXPECT_EQ(kex_now(&C).ours_sent, 1);
    }
  }
}

const std::string v255 = "SSH-2.0-" + std::string(255 - 8 - 1, 'v') + "\r";  // 255 bytes before LF
const std::string v256 = "SSH-2.0-" + std::string(256 - 8, 'v');

const version_case kVersions[] = {
    {"crlf", "SSH-2.0-OpenSSH_9.2\r\n", nullptr, "SSH-2.0-OpenSSH_9.2"},
    {"lf", "SSH-2.0-OpenSSH_9.2\n", nullptr, "SSH-2.0-OpenSSH_9.2"},
    {"two_lines_first", "welcome\r\nto here\r\nSSH-2.0-x\r\n", nullptr, "SSH-2.0-x"},
    {"32_lines_first", lines(32) + "SSH-2.0-x\r\n", nullptr, "SSH-2.0-x"},
    {"33_lines_first", lines(33) + "SSH-2.0-x\r\n", "too many lines before version", ""},
    {"ssh_1_99", "SSH-1.99-OpenSSH_3.0\r\n", "only SSH-2.0 is supported", ""},
    {"ssh_1_5", "SSH-1.5-old\n", "only SSH-2.0 is supported", ""},
    {"seven_bytes", "SSH-2.0\r\n", "only SSH-2.0 is supported", ""},
    {"nul_inside", std::string("SSH-2.0-a\0b\r\n", 13), "only SSH-2.0 is supported", ""},
    {"line_255", v255 + "\n", nullptr, v255.substr(0, 254)},
    {"line_256", v256 + "\n", "version line too long", ""},
    {"no_lf_256", std::string(256, 'g'), "version line too long", ""},
    {"long_preline", std::string(300, 'g') + "\n", "version line too long", ""},
};

INSTANTIATE_TEST_SUITE_P(All, Version, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<version_case>& i) { return std::string(i.param.label); });

// A server-initiated second exchange: our KEXINIT answers before our
// KEX_INIT, data sent meanwhile is held and goes out after NEWKEYS under
// the new keys with sequence number 0 (strict), the session identifier
// stays, and the incoming counter restarts at the server's NEWKEYS.
TEST_F(Kex, ServerRekeyHoldsDataAndResetsSequences) {
  kex_lists l;
  start(l);
  ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
  srv.take();
  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  bytes sid(C.conn.session_id, C.conn.session_id + C.conn.sidlen);
  // Both sides switch: the server's view of each direction.
  srv.s2c = peer_dir{C.conn.rx, 0};
  srv.c2s = peer_dir{C.conn.tx, 0};
  C.conn.connected = 1;
  // Traffic under the first keys.
  ASSERT_EQ(srv.feed(msg({MSG_IGNORE})), 0) << C.conn.why;
  client_send(msg({MSG_IGNORE, 7}));
  ASSERT_EQ(srv.take().size(), 1u);

  bytes old_ic = srv.i_c;
  ASSERT_EQ(srv.send_kexinit(l), 0) << C.conn.why;
  auto out = srv.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.at(0), MSG_KEXINIT);
  EXPECT_EQ(out[1].payload.at(0), MSG_KEX_INIT);
  EXPECT_EQ(bytes(C.conn.i_c.p, C.conn.i_c.p + C.conn.i_c.len), out[0].payload);
  EXPECT_NE(out[0].payload, old_ic);
  srv.i_c = out[0].payload;
  srv.q_c.assign(out[1].payload.begin() + 5, out[1].payload.end());

  // Channel data during the exchange is held.
  bytes data = {MSG_CHANNEL_DATA, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  client_send(data);
  EXPECT_EQ(C.conn.out.len, 0u);

  ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
  peer_packet nk, held;
  ASSERT_TRUE(peer_open(srv.c2s, C.conn.out.p, C.conn.out.len, &nk));
  EXPECT_EQ(nk.payload, msg({MSG_NEWKEYS}));
  dirkeys newc2s;
  setup_dir(&C, &newc2s, 0);
  peer_dir nd{newc2s, 0};
  ASSERT_TRUE(peer_open(nd, C.conn.out.p + nk.wire, C.conn.out.len - nk.wire, &held))
      << "the held packet goes out under the new keys as number 0";
  EXPECT_EQ(held.payload, data);
  EXPECT_EQ(nk.wire + held.wire, C.conn.out.len);
  wb_reset(&C.conn.out);
  EXPECT_EQ(C.conn.sseq, 1u);
  EXPECT_EQ(C.conn.hold.len, 0u);

  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_EQ(C.conn.rseq, 0u);
  EXPECT_EQ(C.conn.kex_count, 2);
  EXPECT_EQ(bytes(C.conn.session_id, C.conn.session_id + C.conn.sidlen), sid);
  EXPECT_NE(bytes(C.conn.H, C.conn.H + C.conn.hlen), sid);
  // Incoming traffic under the second keys.
  srv.s2c = peer_dir{C.conn.rx, 0};
  ASSERT_EQ(srv.feed(msg({MSG_IGNORE})), 0) << C.conn.why;
  EXPECT_EQ(C.conn.rseq, 1u);
}

// The host-key algorithms of our KEXINIT follow the key types the caller
// knows; an unknown type is refused and leaves the order alone.
TEST(HostKeyOrder, KexinitOffersKnownTypesFirst) {
  const std::string EC3 = "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
  struct order_case {
    const char* types;
    int rc;
    std::string offer;
  } cases[] = {
      {nullptr, 0, "ssh-ed25519," + EC3 + ",rsa-sha2-512,rsa-sha2-256"},
      {"ssh-rsa", 0, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + EC3},
      {"ssh-rsa,ssh-ed25519,ssh-rsa", 0, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + EC3},
      // Refusals keep the ssh-rsa order set before them.
      {"ssh-dss", TWSSHC_E_ARG, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + EC3},
      {",ssh-ed25519", TWSSHC_E_ARG, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + EC3},
      {"ssh-ed25519", 0, "ssh-ed25519," + EC3 + ",rsa-sha2-512,rsa-sha2-256"},
      {"ssh-rsa", 0, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + EC3},
      {"", 0, "ssh-ed25519," + EC3 + ",rsa-sha2-512,rsa-sha2-256"},
      // A known ECDSA key is asked for as ECDSA, its own curve first.
      {"ecdsa-sha2-nistp384", 0,
       "ecdsa-sha2-nistp384,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256"},
      {"ecdsa-sha2-nistp521,ssh-rsa", 0,
       "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384"},
      // A curve the client does not know is refused.
      {"ecdsa-sha2-nistp192", TWSSHC_E_ARG,
       "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384"},
  };
  ASSERT_EQ(twsshc_set_hostkey_order(&C, "ssh-rsa"), 0);
  for (const order_case& k : cases) {
    EXPECT_EQ(twsshc_set_hostkey_order(&C, k.types), k.rc) << (k.types ? k.types : "(null)");
    script_server srv;
    ASSERT_EQ(srv.begin(), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_client_kexinit());
    rbuf r;
    rb_init(&r, srv.i_c.data() + 17, srv.i_c.size() - 17);
    size_t n = 0;
    rb_str(&r, &n);  // kex methods
    const uint8_t* hk = rb_str(&r, &n);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hk), n), k.offer) << (k.types ? k.types : "(null)");
  }
  twsshc_set_hostkey_order(&C, nullptr);
  client_fresh();
  C.test.fuzz = 0;
}

// Our KEXINIT, field by field: the name-lists offered, in order of
// preference, no compression, no languages, no guess.
TEST(KexinitOffer, NameListsOnTheWire) {
  script_server srv;
  ASSERT_EQ(srv.begin(), 0) << C.conn.why;
  ASSERT_TRUE(srv.take_client_kexinit());
  ASSERT_GE(srv.i_c.size(), 17u);
  EXPECT_EQ(srv.i_c[0], MSG_KEXINIT);
  rbuf r;
  rb_init(&r, srv.i_c.data() + 17, srv.i_c.size() - 17);
  const char* want[10] = {
      "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
      "ecdh-sha2-nistp521,diffie-hellman-group14-sha256,diffie-hellman-group16-sha512,"
      "kex-strict-c-v00@openssh.com,ext-info-c",
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256",
      "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr",
      "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr",
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
      "none",
      "none",
      "",
      "",
  };
  for (const char* w : want) {
    size_t n = 0;
    const uint8_t* l = rb_str(&r, &n);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(l), n), w);
  }
  EXPECT_EQ(rb_bool(&r), 0);
  EXPECT_EQ(rb_u32(&r), 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(rb_left(&r), 0u);
  client_fresh();
  C.test.fuzz = 0;
}

// At a re-exchange the server must sign with the host key of the first
// exchange: the same key passes, another key of either type ends the
// connection as a changed host key, and the fingerprint of the connection
// is not replaced.
TEST_F(Kex, ReExchangeRequiresTheSameHostKey) {
  struct rekey_case {
    const char* label;
    int which;  // 0 same key, 1 another Ed25519 key, 2 an RSA key
  } cases[] = {{"same", 0}, {"other_ed25519", 1}, {"rsa", 2}};
  for (const rekey_case& k : cases) {
    SCOPED_TRACE(k.label);
    script_server s;
    kex_lists l;
    l.hostkeys = "ssh-ed25519,rsa-sha2-512";
    ASSERT_EQ(s.begin(), 0) << C.conn.why;
    ASSERT_TRUE(s.take_client_kexinit());
    ASSERT_EQ(s.send_kexinit(l), 0) << C.conn.why;
    ASSERT_TRUE(s.take_kex_init());
    ASSERT_EQ(s.feed(s.curve_reply()), 0) << C.conn.why;
    s.take();
    ASSERT_EQ(s.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    s.s2c = peer_dir{C.conn.rx, 0};
    s.c2s = peer_dir{C.conn.tx, 0};
    C.conn.connected = 1;
    const std::string fp = C.results.fp;

    if (k.which == 1) {
      uint8_t seed[32];
      for (int i = 0; i < 32; i++) seed[i] = uint8_t(0xA0 + i);
      crypto_sign_ed25519_seed_keypair(s.ed_pk, s.ed_sk, seed);
      s.use_ed25519();
    } else if (k.which == 2) {
      ASSERT_TRUE(s.use_rsa());
      l.hostkeys = "rsa-sha2-512";
    }
    ASSERT_EQ(s.send_kexinit(l), 0) << C.conn.why;
    auto out = s.take();
    ASSERT_EQ(out.size(), 2u);
    s.i_c = out[0].payload;
    s.q_c.assign(out[1].payload.begin() + 5, out[1].payload.end());
    int rc = s.feed(s.curve_reply());
    EXPECT_STREQ(C.results.fp, fp.c_str());
    if (k.which == 0) {
      EXPECT_EQ(rc, 0) << C.conn.why;
      EXPECT_EQ(C.conn.hostkey_changed, 0);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(C.conn.dead, 1);
    EXPECT_EQ(C.conn.hostkey_changed, 1);
    EXPECT_EQ(std::string(C.conn.why).rfind("HOSTKEY_CHANGED: " + fp + " at connect but SHA256:", 0), 0u)
        << C.conn.why;
    EXPECT_EQ(kex_now(&C).newkeys_sent, 0) << "nothing goes out under keys the changed key agreed";
    // The wait that was running when the exchange came reports the changed
    // key, not a lost connection.
    EXPECT_EQ(wait_until(&C, wait_op{"read", 1000}, [](client_state*) { return WAIT_PENDING; }),
              TWSSHC_E_HOSTKEY);
    EXPECT_EQ(std::string(twsshc_last_error(&C)).rfind("read: HOSTKEY_CHANGED: ", 0), 0u) << twsshc_last_error(&C);
  }
}

}  // namespace
