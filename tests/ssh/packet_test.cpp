// Binary packet protocol through the test hooks, with no server: framing and
// padding of every protection in both directions, packets arriving whole,
// byte by byte and in random pieces, length limits, tampering, and the hold
// queue of a running key exchange.
#include <gtest/gtest.h>

#include <random>

#include "ssh_peer.h"

namespace {

bytes filler_payload(uint8_t type, size_t n) {
  bytes b(n);
  if (n) b[0] = type;
  for (size_t i = 1; i < n; i++) b[i] = uint8_t(i * 31 + 7);
  return b;
}

class PacketProtection : public ::testing::TestWithParam<protection> {
 protected:
  void SetUp() override { client_test_state(GetParam().cipher, GetParam().mac, &c2s, &s2c); }
  void TearDown() override { client_fresh(); }

  // The largest payload that fits a packet of at most 262144 bytes, as the
  // server side frames it: counting down from the limit, the first payload
  // whose sealed packet opens again with a length within it.  Scratch copies
  // of the incoming direction leave its state alone.
  size_t largest_payload() {
    if (largest_) return largest_;
    for (size_t n = PACKET_MAX;; n--) {
      peer_dir sealer = s2c, opener = s2c;
      bytes pkt = peer_seal(sealer, filler_payload(202, n));
      peer_packet p;
      if (peer_open(opener, pkt.data(), pkt.size(), &p) && p.payload.size() == n) return largest_ = n;
    }
  }

  peer_dir c2s, s2c;
  size_t largest_ = 0;
};

std::string prot_name(const ::testing::TestParamInfo<protection>& i) { return i.param.name; }

TEST_P(PacketProtection, OutgoingFramingAndPadding) {
  dirkeys k{};
  k.cipher = GetParam().cipher;
  k.mac = GetParam().mac;
  peer_props pp = peer_props_of(k);
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 255; n++) lens.push_back(n);
  lens.push_back(largest_payload());
  for (size_t n : lens) {
    bytes pl = filler_payload(2, n);
    uint32_t seq = C.conn.sseq;
    int64_t before = C.conn.kex_bytes;
    client_send(pl);
    ASSERT_FALSE(C.conn.dead);
    EXPECT_EQ(C.conn.sseq, seq + 1);
    size_t wire = C.conn.out.len;
    auto got = peer_take_out(c2s);
    ASSERT_EQ(got.size(), 1u) << "payload " << n;
    const peer_packet& p = got[0];
    EXPECT_EQ(p.payload, pl);
    EXPECT_GE(p.P, 4);
    EXPECT_LE(p.P, pp.block + 3);
    size_t aligned = pp.len_excluded ? p.L : p.L + 4;
    EXPECT_EQ(aligned % pp.block, 0u) << "payload " << n;
    // CTR with HMAC sends random padding (all zeros by chance: 2^-32 at
    // worst); the AEAD ciphers keep zeros.
    if (peer_ctr(k))
      EXPECT_NE(p.padding, bytes(p.P, 0)) << "payload " << n;
    else
      EXPECT_EQ(p.padding, bytes(p.P, 0));
    EXPECT_EQ(p.wire, wire);
    EXPECT_EQ(C.conn.kex_bytes - before, int64_t(wire));
  }
}

// Every incoming payload is dispatched exactly once however it is cut up.
// A message number the client does not know is answered with one
// UNIMPLEMENTED naming the packet's sequence number, which makes each
// dispatch visible.
TEST_P(PacketProtection, IncomingWholeBytewiseAndRandomPieces) {
  std::mt19937 rng(1234);
  std::vector<size_t> lens;
  for (size_t n = 1; n <= 255; n++) lens.push_back(n);
  lens.push_back(largest_payload());
  for (int mode = 0; mode < 3; mode++) {
    for (size_t n : lens) {
      // Large packets are slow byte by byte; a few lengths suffice there.
      if (mode == 1 && n > 64 && n < 255) continue;
      uint32_t seq = s2c.seq;
      bytes pkt = peer_seal(s2c, filler_payload(200, n));
      if (mode == 0) {
        ASSERT_EQ(client_feed(pkt), 0);
      } else {
        size_t off = 0;
        while (off < pkt.size()) {
          size_t piece = mode == 1 ? 1 : std::uniform_int_distribution<size_t>(1, 97)(rng);
          piece = std::min(piece, pkt.size() - off);
          ASSERT_EQ(conn_feed(&C, pkt.data() + off, piece), 0);
          off += piece;
          if (off < pkt.size()) {
            ASSERT_EQ(C.conn.out.len, 0u) << "dispatched before the packet was complete";
          }
        }
      }
      ASSERT_FALSE(C.conn.dead) << C.conn.why;
      EXPECT_EQ(C.conn.in.len, 0u);
      auto got = peer_take_out(c2s);
      ASSERT_EQ(got.size(), 1u) << "mode " << mode << " payload " << n;
      bytes want = {MSG_UNIMPLEMENTED, 0, 0, 0, 0};
      peer_be32(want.data() + 1, seq);
      EXPECT_EQ(got[0].payload, want);
    }
  }
}

// Every packet the client builds, from a 1-byte payload up to the largest,
// is one its own receiver takes whole: the length a multiple of the block
// size, 4 to 255 bytes of padding, the tag right.  The two directions share
// their keys in the test state, so the client's packets can be fed back to it
// with the receive counter set to the send counter.
TEST_P(PacketProtection, OwnPacketsRoundTripThroughTheReceiver) {
  C.conn.rseq = C.conn.sseq;
  std::vector<size_t> lens;
  for (size_t n = 1; n <= 300; n++) lens.push_back(n);
  lens.push_back(largest_payload());
  for (size_t n : lens) {
    client_send(filler_payload(MSG_IGNORE, n));
    ASSERT_FALSE(C.conn.dead);
    bytes wire(C.conn.out.p, C.conn.out.p + C.conn.out.len);
    wb_reset(&C.conn.out);
    const uint32_t rseq = C.conn.rseq;
    ASSERT_EQ(client_feed(wire), 0) << "payload " << n << ": " << C.conn.why;
    EXPECT_EQ(C.conn.rseq, rseq + 1) << "payload " << n;
    EXPECT_EQ(C.conn.in.len, 0u) << "payload " << n << " left bytes behind";
    EXPECT_EQ(C.conn.out.len, 0u) << "payload " << n << " was answered";
  }
}

TEST_P(PacketProtection, SeveralPacketsInOneRead) {
  bytes all;
  for (int i = 0; i < 5; i++) {
    bytes p = peer_seal(s2c, filler_payload(201, 10 + i));
    all.insert(all.end(), p.begin(), p.end());
  }
  ASSERT_EQ(client_feed(all), 0);
  EXPECT_EQ(peer_take_out(c2s).size(), 5u);
}

TEST_P(PacketProtection, EmptyIncomingPayloadIsRefused) {
  ASSERT_EQ(client_feed(peer_seal(s2c, bytes{})), -1);
  EXPECT_STREQ(C.conn.why, "empty packet");
}

// A flipped bit behind the length field (padding length, payload, padding,
// tag) always fails authentication. A flipped bit inside the length field
// changes where the packet ends; it must still never be dispatched.
TEST_P(PacketProtection, FlippedBitNeverPasses) {
  bytes pl = filler_payload(200, 30);
  bytes good;
  {
    peer_dir d = s2c;
    good = peer_seal(d, pl);
  }
  for (size_t bit = 0; bit < good.size() * 8; bit++) {
    if (GetParam().cipher == CI_NONE) break;  // nothing protects it
    peer_dir out;
    client_test_state(GetParam().cipher, GetParam().mac, &out, nullptr);
    bytes bad = good;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    int r = client_feed(bad);
    // Only a DISCONNECT may have gone out, never the UNIMPLEMENTED answer.
    for (const peer_packet& p : peer_take_out(out)) {
      EXPECT_EQ(p.payload.at(0), MSG_DISCONNECT) << "bit " << bit << " was dispatched";
    }
    if (bit >= 32) {
      EXPECT_EQ(r, -1) << "bit " << bit;
      EXPECT_STREQ(C.conn.why, "MAC error") << "bit " << bit;
    } else {
      EXPECT_TRUE(r == 0 || C.conn.dead) << "bit " << bit;
    }
  }
}

TEST_P(PacketProtection, FullSizePacketAndStreamStateAcrossPackets) {
  // Two full-size packets in a row keep the keystream / nonce in step.
  for (int i = 0; i < 2; i++) {
    uint32_t seq = s2c.seq;
    bytes pkt = peer_seal(s2c, filler_payload(202, largest_payload()));
    ASSERT_LE(pkt.size(), 4 + PACKET_MAX + 64);  // the longest tag: HMAC-SHA-512
    ASSERT_EQ(client_feed(pkt), 0) << C.conn.why;
    auto got = peer_take_out(c2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(peer_get32(got[0].payload.data() + 1), seq);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PacketProtection, ::testing::ValuesIn(kProtections), prot_name);

// Hand-made packets at the length limits.
bytes raw_packet(uint32_t L, uint8_t P, size_t body) {
  bytes b(4 + body, 0);
  peer_be32(b.data(), L);
  if (body) b[4] = P;
  if (body > 1) b[5] = 200;
  return b;
}

TEST(PacketLimits, LengthBoundsWithoutProtection) {
  struct {
    uint32_t L;
    const char* why;
  } cases[] = {
      {4, "bad packet length"},
      {5, "packet length not a multiple of the block size"},  // 5 is in range; 9 is not aligned
      {262144, "packet length not a multiple of the block size"},
      {262145, "bad packet length"},
      {0xFFFFFFFFu, "bad packet length"},
  };
  for (const auto& c : cases) {
    client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
    EXPECT_EQ(client_feed(raw_packet(c.L, 4, 8)), -1) << c.L;
    EXPECT_STREQ(C.conn.why, c.why) << c.L;
  }
  // 12 is the smallest aligned length: 4 padding bytes, 7 payload bytes.
  client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
  EXPECT_EQ(client_feed(raw_packet(12, 4, 12)), 0);
  EXPECT_GT(C.conn.out.len, 0u);
  EXPECT_FALSE(C.conn.dead);
}

TEST(PacketLimits, PaddingLengthChecked) {
  struct {
    uint8_t P;
    bool ok;
  } cases[] = {{3, false}, {4, true}, {10, true}, {12, false}, {255, false}};
  for (const auto& c : cases) {
    client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
    int r = client_feed(raw_packet(12, c.P, 12));
    EXPECT_EQ(r == 0, c.ok) << int(c.P);
    if (!c.ok) {
      EXPECT_STREQ(C.conn.why, "bad padding length");
    }
  }
}

TEST(PacketLimits, LargestPacketAcceptedOneMoreRefused) {
  // With the length field outside the alignment (chacha20-poly1305) a
  // packet_length of exactly 262144 is possible.
  peer_dir c2s, s2c;
  client_test_state(CI_CHACHA, MAC_NONE, &c2s, &s2c);
  bytes pkt = peer_seal(s2c, filler_payload(200, 262139));
  ASSERT_EQ(client_feed(pkt), 0) << C.conn.why;
  EXPECT_EQ(peer_take_out(c2s).size(), 1u);

  // 262152: the next aligned length, which the reader refuses before it
  // waits for the bytes.
  client_test_state(CI_CHACHA, MAC_NONE, &c2s, &s2c);
  pkt = peer_seal(s2c, filler_payload(200, 262139), 1);
  pkt.resize(64);
  EXPECT_EQ(client_feed(pkt), -1);
  EXPECT_STREQ(C.conn.why, "bad packet length");
}

TEST(PacketLimits, InputOverflowEndsConnection) {
  client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
  C.conn.in.max = 64;
  bytes big(65, 0);
  EXPECT_EQ(client_feed(big), -1);
  EXPECT_STREQ(C.conn.why, "input buffer overflow");
}

TEST(PacketChacha, NonceIsTheSequenceNumber) {
  peer_dir c2s, s2c;
  client_test_state(CI_CHACHA, MAC_NONE, &c2s, &s2c);
  C.conn.sseq = 0x01020304;
  c2s.seq = 0x01020304;
  client_send(filler_payload(2, 20));
  auto got = peer_take_out(c2s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, filler_payload(2, 20));
}

// A CTR packet without encrypt-then-MAC arriving in pieces has its first
// block decrypted once only.
TEST(PacketCtr, FirstBlockDecryptedOnce) {
  peer_dir c2s, s2c;
  client_test_state(CI_CTR128, MAC_HMAC256, &c2s, &s2c);
  bytes pkt = peer_seal(s2c, filler_payload(200, 100));
  ASSERT_EQ(conn_feed(&C, pkt.data(), 17), 0);
  EXPECT_EQ(C.conn.rx_dec, 16u);
  ASSERT_EQ(conn_feed(&C, pkt.data() + 17, 3), 0);
  EXPECT_EQ(C.conn.rx_dec, 16u);
  ASSERT_EQ(conn_feed(&C, pkt.data() + 20, pkt.size() - 20), 0) << C.conn.why;
  EXPECT_EQ(C.conn.rx_dec, 0u);
  EXPECT_EQ(peer_take_out(c2s).size(), 1u);
}

// From our KEXINIT until our NEWKEYS only transport messages go out; the
// rest waits and goes out after NEWKEYS, in order, under the new keys with
// the following sequence numbers.
TEST(PacketHold, HeldUntilNewKeysThenFlushedInOrder) {
  peer_dir c2s, s2c;
  client_test_state(CI_NONE, MAC_NONE, &c2s, &s2c);
  C.conn.kex = kex_phase::ours_sent;
  uint32_t seq = C.conn.sseq;
  int64_t kb = C.conn.kex_bytes;
  bytes d1 = filler_payload(MSG_CHANNEL_DATA, 40), d2 = filler_payload(MSG_CHANNEL_EOF, 5);
  client_send(d1);
  client_send(d2);
  EXPECT_EQ(C.conn.out.len, 0u);
  EXPECT_EQ(C.conn.sseq, seq);
  EXPECT_EQ(C.conn.kex_bytes, kb);
  // Transport messages and an empty payload are not held.
  client_send(msg({MSG_IGNORE}));
  client_send(msg({MSG_KEX_INIT, 1}));
  client_send(bytes{});
  auto out = peer_take_out(c2s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload, msg({MSG_IGNORE}));
  EXPECT_EQ(out[2].payload, bytes{});

  // NEWKEYS sent and the new outgoing keys installed.
  client_send(msg({MSG_NEWKEYS}));
  C.conn.kex = kex_phase::reply_taken;
  uint8_t seed2[64];
  for (int i = 0; i < 64; i++) seed2[i] = uint8_t(255 - i);
  twsshc_test_set_keys(&C, CI_GCM128, MAC_NONE, seed2);
  peer_dir newc2s{C.conn.tx, 0};
  ASSERT_EQ(peer_take_out(c2s).size(), 1u);
  newc2s.seq = c2s.seq;
  flush_held(&C);
  EXPECT_EQ(C.conn.hold.len, 0u);
  auto flushed = peer_take_out(newc2s);
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].payload, d1);
  EXPECT_EQ(flushed[1].payload, d2);
  EXPECT_EQ(C.conn.sseq, newc2s.seq);
}

TEST(PacketHold, FlushStopsAtCutOrOversizeUnit) {
  peer_dir c2s;
  client_test_state(CI_NONE, MAC_NONE, &c2s, nullptr);
  wb_u32(&C.conn.hold, 2);
  wb_put(&C.conn.hold, "\x5e\x01", 2);
  wb_u32(&C.conn.hold, uint32_t(HOLD_UNIT_MAX + 1));
  wb_put(&C.conn.hold, "xx", 2);
  flush_held(&C);
  EXPECT_EQ(peer_take_out(c2s).size(), 1u);
  EXPECT_EQ(C.conn.hold.len, 0u);
}

// What cannot be held is not dropped from the middle of the stream: the
// connection ends, and says why.
TEST(PacketHold, OverflowEndsTheConnection) {
  struct {
    const char* label;
    size_t hold_max;
    size_t payload;
  } cases[] = {{"queue full", 64, 100}, {"unit too large", 0, HOLD_UNIT_MAX + 1}};
  for (const auto& k : cases) {
    peer_dir c2s;
    client_test_state(CI_NONE, MAC_NONE, &c2s, nullptr);
    C.conn.kex = kex_phase::ours_sent;
    if (k.hold_max) C.conn.hold.max = k.hold_max;
    client_send(filler_payload(MSG_CHANNEL_DATA, k.payload));
    EXPECT_EQ(C.conn.dead, 1) << k.label;
    EXPECT_STREQ(C.conn.why, "too much to hold during key exchange") << k.label;
    auto out = peer_take_out(c2s);
    ASSERT_EQ(out.size(), 1u) << k.label;
    EXPECT_EQ(out[0].payload.at(0), MSG_DISCONNECT) << k.label;
  }
  client_fresh();
}

TEST(PacketSend, NoSocketMarksDead) {
  client_fresh();
  C.test.fuzz = 0;
  C.conn.s = -1;
  client_send(msg({MSG_IGNORE}));
  EXPECT_EQ(C.conn.dead, 1);
}

}  // namespace
