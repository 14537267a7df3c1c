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

// A group's modulus, for building server values around it.
bytes modp_bytes(const char* hex) {
  bytes out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}
bytes group14_p() { return modp_bytes(modp_group14_hex); }

// A name-list as a refusal shows it: 150 bytes at most, 147 and "..." when
// longer.
std::string shown_list(const std::string& t) { return t.size() > 150 ? t.substr(0, 147) + "..." : t; }

// Adds d (which may be negative) to a big-endian value in place.
bytes be_add(bytes v, int d) {
  int carry = d;
  for (size_t i = v.size(); i-- > 0 && carry != 0;) {
    int x = v[i] + carry;
    v[i] = uint8_t(x & 0xff);
    carry = x >> 8;  // arithmetic shift: -1 borrows
  }
  return v;
}

// As an mpint body: a zero byte in front when the top bit is set.
bytes pos(bytes v) {
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  return v;
}

bytes modulus_of(const kex_alg& row) {
  bytes out;
  for (size_t i = 0; row.modp_hex[i] && row.modp_hex[i + 1]; i += 2)
    out.push_back(uint8_t(std::stoi(std::string(row.modp_hex + i, 2), nullptr, 16)));
  return out;
}

class Kex : public ::testing::Test {
 protected:
  void TearDown() override {
    client_fresh();
    // Cleared so that the flag set by begin() does not outlast the test.
    C.test.fuzz = 0;
  }
  script_server srv;

  // Version, both KEXINITs and the client's KEX_INIT.
  void start(const kex_lists& l) {
    // Begins with a new client, so it can be called again in a loop or after a refusal. It stops
    // where the server's reply is due, which each test then supplies.
    ASSERT_EQ(srv.begin(), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_client_kexinit());
    ASSERT_EQ(srv.send_kexinit(l), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_kex_init());
  }

  // The reply is taken (our NEWKEYS out) when ok, else refused with this
  // text and DISCONNECT reason.
  void expect_taken_or_refused(const bytes& reply, bool ok, const char* why, uint32_t reason) {
    if (!ok) {
      expect_refused(reply, why, reason);
      return;
    }
    ASSERT_EQ(srv.feed(reply), 0) << C.conn.why;
    EXPECT_EQ(kex_now(&C).newkeys_sent, 1);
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

// A server announcing 1.99 speaks 2.0 too: the exchange completes, with its
// line exactly as sent in the exchange hash.
TEST_F(Kex, Version199ExchangesAs20) {
  srv.vs = "SSH-1.99-OpenSSH_3.9p1";
  start(kex_lists{});
  EXPECT_STREQ(C.conn.vc, "SSH-1.99-OpenSSH_3.9p1");
  ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
  EXPECT_EQ(bytes(C.conn.H, C.conn.H + 32), srv.H);
  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_EQ(kex_now(&C).newkeys_in, 1);
}

TEST_F(Kex, ReplyFieldsRefused) {
  // An X25519 public value is exactly 32 bytes, so 31 and 33 test both sides of the limit. The
  // zero point has the right length and is caught later, by its result.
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
  // The first string claims 5 bytes but only one follows, so the reply fails in parsing, before
  // any value is looked at.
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
  // The reply is correct in all its fields, so the flipped bit is the one thing left to refuse.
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

// The blob must be of the negotiated algorithm's key type, even when it
// carries a valid signature of its own type.
TEST_F(Kex, HostKeyBlobTypeMustMatchNegotiatedAlgorithm) {
  struct {
    const char* label;
    const char* negotiated;
    bool rsa_blob;
    const char* sigalg;
    bool ok;
  } cases[] = {
      {"ed25519_blob_for_rsa_sha2_512", "rsa-sha2-512", false, "", false},
      {"ed25519_blob_for_rsa_sha2_256", "rsa-sha2-256", false, "", false},
      {"rsa_blob_for_ed25519", "ssh-ed25519", true, "rsa-sha2-512", false},
      {"rsa_blob_for_rsa_sha2_256", "rsa-sha2-256", true, "rsa-sha2-256", true},
      {"ed25519_blob_for_ed25519", "ssh-ed25519", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.rsa_blob)
      ASSERT_TRUE(srv.use_rsa());
    else
      srv.use_ed25519();
    kex_lists l;
    l.hostkeys = c.negotiated;
    start(l);
    ASSERT_STREQ(C.conn.hk_alg, c.negotiated);
    expect_taken_or_refused(srv.curve_reply(nullptr, c.sigalg), c.ok,
                            "host key type does not match the negotiated algorithm", DC_HOSTKEY);
    if (c.ok) {
      EXPECT_STREQ(C.conn.hk_alg, c.negotiated);
    }
  }
}

// The 8192-bit group: the client's e lies in 2..p-2, and a reply with a
// real server value f = 2^y mod p completes under SHA-512.
TEST_F(Kex, Group18ExchangeCompletes) {
  bytes p = modp_bytes(modp_group18_hex);
  ASSERT_EQ(p.size(), 1024u);
  kex_lists l;
  l.kex = "diffie-hellman-group18-sha512";
  start(l);
  ASSERT_EQ(C.conn.kex_alg, KEX_DH18);
  tw_bn pb{}, e{}, y{}, g{}, f{};
  tw_bn_from_bytes(&pb, p.data(), p.size());
  rbuf r;
  rb_init(&r, srv.e_c.data(), srv.e_c.size());
  size_t elen = 0;
  const uint8_t* ev = rb_str(&r, &elen);
  ASSERT_TRUE(ev);
  tw_bn_from_bytes(&e, ev, elen);
  tw_bn two{};
  tw_bn_set_u32(&two, 2);
  EXPECT_GT(tw_bn_cmp(&e, &two), 0);
  EXPECT_LT(tw_bn_cmp(&e, &pb), 0);
  uint8_t yb[64];
  for (int i = 0; i < 64; i++) yb[i] = uint8_t(0x5a ^ i);
  tw_bn_from_bytes(&y, yb, sizeof yb);
  tw_bn_set_u32(&g, 2);
  ASSERT_EQ(tw_bn_modexp(&f, &g, &y, &pb), 0);
  bytes fb(tw_bn_bytes(&f));
  tw_bn_to_bytes(&f, fb.data(), fb.size());
  ASSERT_EQ(srv.feed(srv.dh_reply(pos(fb), p)), 0) << C.conn.why;
  EXPECT_EQ(C.conn.hlen, 64u);
  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_EQ(kex_now(&C).newkeys_in, 1);
}

// The group exchange: the sizes asked for on the wire, a group the server
// chose taken and answered with e = g^x mod p under its own message number,
// and an exchange hash with the sizes, p and g before e.
class GroupExchange : public Kex {
 protected:
  // Up to the client's request; its three sizes in *sizes.
  void request(std::vector<uint32_t>* sizes) {
    kex_lists l;
    l.kex = "diffie-hellman-group-exchange-sha256";
    ASSERT_EQ(srv.begin(), 0);
    ASSERT_TRUE(srv.take_client_kexinit());
    ASSERT_EQ(srv.send_kexinit(l), 0) << C.conn.why;
    ASSERT_EQ(C.conn.kex_alg, KEX_GEX256);
    auto out = srv.take();
    ASSERT_EQ(out.size(), 1u);
    rbuf r;
    rb_init(&r, out[0].payload.data(), out[0].payload.size());
    EXPECT_EQ(rb_u8(&r), MSG_KEX_GEX_REQUEST);
    for (int i = 0; i < 3; i++) sizes->push_back(rb_u32(&r));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(rb_left(&r), 0u);
  }
  static bytes group_msg(const bytes& p_mpint_body, const bytes& g_mpint_body) {
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, MSG_KEX_GEX_GROUP);
    put_str(&b, p_mpint_body);
    put_str(&b, g_mpint_body);
    bytes out = wb_bytes(b);
    wb_free(&b);
    return out;
  }
};

TEST_F(GroupExchange, AsksSizesTakesGroupAndCompletes) {
  std::vector<uint32_t> sizes;
  request(&sizes);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{2048, 3072, 8192}));
  bytes p = group14_p();
  ASSERT_EQ(srv.feed(group_msg(pos(p), bytes{5})), 0) << C.conn.why;
  auto out = srv.take();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].payload.at(0), MSG_KEX_GEX_INIT);
  srv.e_c.assign(out[0].payload.begin() + 1, out[0].payload.end());
  // e is 5^x mod p for the client's x.
  tw_bn pb{}, g{}, e{};
  tw_bn_from_bytes(&pb, p.data(), p.size());
  tw_bn_set_u32(&g, 5);
  ASSERT_EQ(tw_bn_modexp(&e, &g, &C.conn.dh_x, &pb), 0);
  bytes eb(tw_bn_bytes(&e));
  tw_bn_to_bytes(&e, eb.data(), eb.size());
  wbuf em;
  wb_init(&em, 0);
  wb_mpint(&em, eb.data(), eb.size());
  EXPECT_EQ(srv.e_c, wb_bytes(em));
  wb_free(&em);

  wbuf gp;
  wb_init(&gp, 0);
  wb_u32(&gp, 2048);
  wb_u32(&gp, 3072);
  wb_u32(&gp, 8192);
  wb_mpint(&gp, p.data(), p.size());
  uint8_t five = 5;
  wb_mpint(&gp, &five, 1);
  srv.gex_part = wb_bytes(gp);
  wb_free(&gp);
  srv.kex_alg = KEX_GEX256;
  bytes reply = srv.dh_reply(bytes{2}, p);
  reply[0] = MSG_KEX_GEX_REPLY;
  ASSERT_EQ(srv.feed(reply), 0) << C.conn.why;
  EXPECT_EQ(bytes(C.conn.H, C.conn.H + C.conn.hlen), srv.H);
  EXPECT_EQ(C.conn.hlen, 32u);
  ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
  EXPECT_EQ(kex_now(&C).newkeys_in, 1);
  EXPECT_NE(std::string(C.results.neg).find("kex=diffie-hellman-group-exchange-sha256,"), std::string::npos);
}

TEST_F(GroupExchange, WeakOrMalformedGroupsRefused) {
  bytes p = group14_p();
  bytes pm1 = p, pm2 = p;
  pm1.back() -= 1;
  pm2.back() -= 2;
  bytes p1024(p.begin(), p.begin() + 128);  // 1024 bits
  bytes p2047 = p;
  p2047[0] = 0x7f;  // 2047 bits
  bytes p8200(1025, 0xff);  // 8200 bits
  struct {
    const char* label;
    bytes p, g;
    const char* why;
  } cases[] = {
      {"1024 bits", pos(p1024), bytes{2}, "group exchange: 1024-bit group refused (asked 2048 to 8192)"},
      {"2047 bits", pos(p2047), bytes{2}, "group exchange: 2047-bit group refused (asked 2048 to 8192)"},
      {"8200 bits", pos(p8200), bytes{2}, "group exchange: 8200-bit group refused (asked 2048 to 8192)"},
      {"g zero", pos(p), bytes{}, "group exchange: generator outside 2..p-2"},
      {"g one", pos(p), bytes{1}, "group exchange: generator outside 2..p-2"},
      {"g p-1", pos(p), pos(pm1), "group exchange: generator outside 2..p-2"},
      {"g p", pos(p), pos(p), "group exchange: generator outside 2..p-2"},
      {"even p", pos(pm1), bytes{2}, "group exchange: generator outside 2..p-2"},
      {"negative p", p, bytes{2}, "bad KEX_DH_GEX_GROUP"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<uint32_t> sizes;
    request(&sizes);
    expect_refused(group_msg(k.p, k.g), k.why, std::strncmp(k.why, "bad", 3) == 0 ? DC_PROTOCOL : DC_KEX);
  }
  // p - 2 is the largest generator taken.
  std::vector<uint32_t> sizes;
  request(&sizes);
  EXPECT_EQ(srv.feed(group_msg(pos(p), pos(pm2))), 0) << C.conn.why;
}

TEST_F(GroupExchange, MessagesOutOfOrderRefused) {
  bytes p = group14_p();
  std::vector<uint32_t> sizes;
  request(&sizes);
  // A reply before any group.
  bytes early = srv.kex_reply(bytes{2}, bytes(10, 1));
  early[0] = MSG_KEX_GEX_REPLY;
  expect_refused(early, "unexpected KEX_DH_GEX_REPLY", DC_PROTOCOL);
  // A second group.
  request(&sizes);
  ASSERT_EQ(srv.feed(group_msg(pos(p), bytes{2})), 0) << C.conn.why;
  expect_refused(group_msg(pos(p), bytes{2}), "unexpected KEX_DH_GEX_GROUP", DC_PROTOCOL);
}

// Every finite-field group refuses a server value outside 2..p-2: 0, 1 and
// p-1 make a shared secret of 0 or +-1 that anyone on the path can compute.
TEST_F(Kex, DhServerValueBounds) {
  for (const kex_alg& row : KEX_ALGS) {
    if (row.setup != kex_setup::dh) continue;
    SCOPED_TRACE(row.name);
    const bytes p = modulus_of(row);
    bytes p_plus = p;
    p_plus.insert(p_plus.begin(), 0x01);
    struct {
      const char* label;
      bytes f;
      bool ok;
    } cases[] = {
        {"zero", bytes{}, false},
        {"zero_byte", bytes{0}, false},
        {"one", bytes{1}, false},
        {"one_padded", bytes{0, 0, 1}, false},
        {"p_minus_1", pos(be_add(p, -1)), false},
        {"p", pos(p), false},
        {"p_plus_1", pos(be_add(p, 1)), false},
        {"above_p", p_plus, false},
        {"negative", bytes{0x80, 2}, false},
        {"negative_p_minus_2", be_add(p, -2), false},
        {"too_long", bytes(1041, 0x11), false},
        {"two", bytes{2}, true},
        {"p_minus_2", pos(be_add(p, -2)), true},
    };
    kex_lists l;
    l.kex = std::string(row.name) + ",kex-strict-s-v00@openssh.com";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      start(l);
      ASSERT_EQ(C.conn.kex_alg, row.id);
      ASSERT_FALSE(srv.e_c.empty());
      srv.kex_alg = row.id;
      expect_taken_or_refused(srv.dh_reply(c.f, p), c.ok, "invalid public DH value", DC_KEX);
      if (c.ok) {
        EXPECT_EQ(C.conn.hlen, row.hash_len);
      }
    }
  }
}

// The one check both sides' values pass through, against a small group.
TEST(DhValue, RangeIsTwoToPMinusTwo) {
  struct {
    uint32_t v, p;
    bool ok;
  } cases[] = {
      {0, 23, false}, {1, 23, false}, {2, 23, true},  {21, 23, true}, {22, 23, false},
      {23, 23, false}, {24, 23, false}, {2, 3, false}, {2, 1, false},  {2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " mod " << c.p);
    tw_bn v{}, p{};
    tw_bn_set_u32(&v, c.v);
    tw_bn_set_u32(&p, c.p);
    EXPECT_EQ(dh_value_ok(&v, &p), c.ok);
  }
  // p = 2^64 + 1: p - 1 borrows across every low limb.
  const uint8_t pb[] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t below[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // p - 2
  const uint8_t at[] = {1, 0, 0, 0, 0, 0, 0, 0, 0};                           // p - 1
  tw_bn p{}, v{};
  tw_bn_from_bytes(&p, pb, sizeof pb);
  tw_bn_from_bytes(&v, below, sizeof below);
  EXPECT_TRUE(dh_value_ok(&v, &p));
  tw_bn_from_bytes(&v, at, sizeof at);
  EXPECT_FALSE(dh_value_ok(&v, &p));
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
  // The algorithm name may be empty because the Ed25519 branch of sign() does not use it.
  ASSERT_EQ(srv.feed(srv.kex_reply(bytes{2}, srv.sign("", srv.H))), 0) << C.conn.why;
  EXPECT_EQ(C.conn.hlen, 64u);
  // The session identifier takes the length of the first hash, so its storage must hold 64 bytes
  // and not just 32.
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
  const char* ours = nullptr;    // a refusal names our list and the server's
  const char* theirs = nullptr;
};

// Applies a change to the default lists, so a table row shows only what differs from a negotiation
// that succeeds.
kex_lists with(std::function<void(kex_lists&)> f) {
  kex_lists l;
  f(l);
  return l;
}

// Derives from Kex to reuse its server and its clean-up.
class Negotiation : public Kex, public ::testing::WithParamInterface<neg_case> {};

TEST_P(Negotiation, PicksOrRefuses) {
  const neg_case& c = GetParam();
  ASSERT_EQ(srv.begin(), 0);
  ASSERT_TRUE(srv.take_client_kexinit());
  int r = srv.send_kexinit(c.lists);
  if (c.why) {
    EXPECT_EQ(r, -1);
    if (c.theirs)
      EXPECT_EQ(std::string(C.conn.why),
                std::string(c.why) + " (ours: " + shown_list(c.ours) + "; server's: " + shown_list(c.theirs) + ")");
    else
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
     "no common kex algorithm", DC_KEX, 0, 0, 0, 0, 0, KEX_METHOD_OFFER.c_str(), "ext-info-c,kex-strict-c-v00@openssh.com"},
    {"no_kex", with([](kex_lists& l) { l.kex = "diffie-hellman-group1-sha1,sntrup761x25519-sha512"; }),
     "no common kex algorithm", DC_KEX, 0, 0, 0, 0, 0, KEX_METHOD_OFFER.c_str(), "diffie-hellman-group1-sha1,sntrup761x25519-sha512"},
    {"no_hostkey", with([](kex_lists& l) { l.hostkeys = "ssh-rsa,ssh-dss"; }),
     "no common host key algorithm", DC_HOSTKEY, 0, 0, 0, 0, 0, "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256", "ssh-rsa,ssh-dss"},
    {"no_cipher_c2s", with([](kex_lists& l) { l.enc_cs = "aes128-cbc"; }), "no common cipher", DC_KEX, 0, 0, 0, 0, 0, CIPHER_OFFER.c_str(), "aes128-cbc"},
    {"no_cipher_s2c", with([](kex_lists& l) { l.enc_sc = "3des-cbc"; }), "no common cipher", DC_KEX, 0, 0, 0, 0, 0, CIPHER_OFFER.c_str(), "3des-cbc"},
    {"no_mac_c2s",
     with([](kex_lists& l) {
       l.enc_cs = "aes128-ctr";
       l.mac_cs = "hmac-md5";
     }),
     "no common MAC", DC_KEX, 0, 0, 0, 0, 0, MAC_OFFER.c_str(), "hmac-md5"},
    {"no_mac_s2c",
     with([](kex_lists& l) {
       l.enc_sc = "aes256-ctr";
       l.mac_sc = "umac-128@openssh.com";
     }),
     "no common MAC", DC_KEX, 0, 0, 0, 0, 0, MAC_OFFER.c_str(), "umac-128@openssh.com"},
    {"zlib_only_c2s", with([](kex_lists& l) { l.comp_cs = "zlib@openssh.com,zlib"; }),
     "no common compression (only none)", DC_KEX, 0, 0, 0, 0, 0},
    {"zlib_only_s2c", with([](kex_lists& l) { l.comp_sc = "zlib"; }), "no common compression (only none)", DC_KEX, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(All, Negotiation, ::testing::ValuesIn(kNeg),
                         [](const ::testing::TestParamInfo<neg_case>& i) { return std::string(i.param.label); });

// A refusal names both lists, each cut to a bounded length, with what is
// not printable shown as '?': a long or hostile list cannot flood the
// message or put control characters into it.
TEST_F(Kex, NoCommonNamesBothListsCut) {
  ASSERT_EQ(srv.begin(), 0);
  kex_lists l;
  l.enc_cs = "evil\x1b[2J-cipher," + std::string(1000, 'z');
  EXPECT_EQ(srv.send_kexinit(l), -1);
  std::string why = C.conn.why;
  std::string theirs = "evil?[2J-cipher," + std::string(147 - 16, 'z') + "...";
  EXPECT_EQ(why, "no common cipher (ours: " + shown_list(CIPHER_OFFER.c_str()) + "; server's: " + theirs + ")");
  EXPECT_LT(why.size(), sizeof C.conn.why);
}

TEST_F(Kex, OversizeNameListIsBadKexinit) {
  ASSERT_EQ(srv.begin(), 0);
  kex_lists l;
  // The list starts with a method the client supports, so the refusal comes from its length of 18
  // + 4096 = 4114 characters and not from a failed negotiation.
  l.kex = "curve25519-sha256," + std::string(4096, 'a');
  EXPECT_EQ(srv.send_kexinit(l), -1);
  EXPECT_STREQ(C.conn.why, "bad KEXINIT");
}

TEST_F(Kex, StrictDecidedByFirstKexinitOnly) {
  kex_lists l;
  // Without the kex-strict-s marker the connection is not strict. ext-info-s is a marker as well:
  // it is recorded, not taken for a method.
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

// vc is the version line the client should store, without its line end; it is not looked at for
// refused input.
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

// 8 + 246 + 1 = 255 bytes with the CR, the longest line accepted. The CR is not stored, so the
// expected text has 254 bytes.
const std::string v255 = "SSH-2.0-" + std::string(255 - 8 - 1, 'v') + "\r";  // 255 bytes before LF
// 8 + 248 = 256 bytes, one too many.
const std::string v256 = "SSH-2.0-" + std::string(256 - 8, 'v');

const version_case kVersions[] = {
    {"crlf", "SSH-2.0-OpenSSH_9.2\r\n", nullptr, "SSH-2.0-OpenSSH_9.2"},
    {"lf", "SSH-2.0-OpenSSH_9.2\n", nullptr, "SSH-2.0-OpenSSH_9.2"},
    {"two_lines_first", "welcome\r\nto here\r\nSSH-2.0-x\r\n", nullptr, "SSH-2.0-x"},
    {"32_lines_first", lines(32) + "SSH-2.0-x\r\n", nullptr, "SSH-2.0-x"},
    {"33_lines_first", lines(33) + "SSH-2.0-x\r\n", "too many lines before version", ""},
    {"ssh_1_99", "SSH-1.99-OpenSSH_3.0\r\n", nullptr, "SSH-1.99-OpenSSH_3.0"},
    {"ssh_1_99_no_dash", "SSH-1.99\r\n", "only SSH-2.0 is supported", ""},
    {"ssh_1_9", "SSH-1.9-x\r\n", "only SSH-2.0 is supported", ""},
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
  const auto sent = srv.open_newkeys_and_next();
  ASSERT_TRUE(sent.ok) << "the held packet goes out under the new keys as number 0";
  EXPECT_EQ(sent.newkeys.payload, msg({MSG_NEWKEYS}));
  EXPECT_EQ(sent.next.payload, data);
  EXPECT_EQ(sent.newkeys.wire + sent.next.wire, C.conn.out.len);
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
      "diffie-hellman-group18-sha512,diffie-hellman-group-exchange-sha256,"
      "kex-strict-c-v00@openssh.com,ext-info-c",
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256",
      "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,aes192-ctr",
      "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,aes192-ctr",
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha2-512-etm@openssh.com,hmac-sha2-512,"
      "hmac-sha1-etm@openssh.com,hmac-sha1",
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha2-512-etm@openssh.com,hmac-sha2-512,"
      "hmac-sha1-etm@openssh.com,hmac-sha1",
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
