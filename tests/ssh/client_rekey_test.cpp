// Key exchanges the client starts itself: once the connection has carried
// the byte limit, or the time limit has passed, since the last exchange.
// Against sshd (which, left at its defaults, never re-keys in these
// transfers) a lowered byte limit makes the client re-key many times in the
// middle of a transfer both ways, and every byte comes back as sent; against
// the scripted server, the time limit and what is held meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kex_peer.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

// Reads exactly n bytes of channel ch into out; false on a failure.
bool read_exactly(int ch, uint8_t* out, size_t n) {
  while (n > 0) {
    int k = twsshc_channel_read(&C, ch, out, n > 65536 ? 65536 : static_cast<int>(n), 20000);
    if (k <= 0) return false;
    out += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

TEST(ClientRekey, TransferPastTheByteLimitAgainstSshd) {
  std::string pub;
  sshd_options o;
  sshd_server srv;
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-client-rekey"));
  std::string path = sshd_make_user_key(tmp.path(), &pub);
  ASSERT_FALSE(path.empty());
  std::string key = sshd_run("cat " + path);
  tmp.remove();
  o.authorized_keys = pub;
  TW_START_SSHD(srv, o);
  ASSERT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 20000), 0) << twsshc_last_error(&C);
  ASSERT_EQ(twsshc_auth_key(&C, sshd_login_user().c_str(), key.c_str(), nullptr), 0)
      << twsshc_last_error(&C) << "\n" << srv.log();
  ASSERT_EQ(C.conn.kex_count, 1);
  uint8_t sid[64];
  std::memcpy(sid, C.conn.session_id, sizeof sid);

  // The test hook: the limit lowered from 1 GiB to 1 MiB.
  C.settings.rekey_bytes = 1 << 20;
  int ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0) << twsshc_last_error(&C);
  chan_send_request(&C, &C.conn.ch[ch], "exec", "cat");

  // 12 MiB through cat and back, in pieces, each read back before the
  // next: what the client writes while its exchange runs is held and sent
  // after, in order.
  const size_t total = 12u << 20, piece = 96u << 10;
  std::vector<uint8_t> out(piece), back(piece);
  uint32_t x = 0x2545f491u;
  for (size_t done = 0; done < total; done += piece) {
    for (uint8_t& b : out) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    ASSERT_EQ(twsshc_channel_write(&C, ch, out.data(), static_cast<int>(piece)), static_cast<int>(piece))
        << twsshc_last_error(&C);
    ASSERT_TRUE(read_exactly(ch, back.data(), piece)) << twsshc_last_error(&C) << " at " << done;
    ASSERT_EQ(back, out) << "at " << done;
  }
  // About 24 MiB crossed the connection: one exchange per MiB, give or take
  // the packets that pass while one runs.
  EXPECT_GE(C.conn.kex_count, 16) << srv.log();
  EXPECT_LE(C.conn.kex_count, 30);
  EXPECT_EQ(std::memcmp(sid, C.conn.session_id, sizeof sid), 0);
  EXPECT_EQ(twsshc_is_connected(&C), 1);
  twsshc_channel_close(&C, ch);
  twsshc_disconnect(&C);
  C.settings.rekey_bytes = client_settings{}.rekey_bytes;
}

class ClientRekeyScripted : public ::testing::Test {
 protected:
  void TearDown() override {
    client_fresh();
    C.test.fuzz = 0;
    C.settings = client_settings{};
  }
  script_server srv;

  // The first exchange done and both sides under its keys.
  void connect() {
    ASSERT_EQ(srv.begin(), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_client_kexinit());
    ASSERT_EQ(srv.send_kexinit(kex_lists{}), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_kex_init());
    ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
    srv.take();
    ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    ASSERT_EQ(C.conn.kex_count, 1);
    srv.s2c = peer_dir{C.conn.rx, 0};
    srv.c2s = peer_dir{C.conn.tx, 0};
    C.conn.connected = 1;
  }
};

// Time and byte limits, each alone: past one, the next packet we send is
// preceded by our KEXINIT and held until our NEWKEYS; short of it nothing
// starts.
TEST_F(ClientRekeyScripted, LimitsStartOurExchangeAndHoldWhatFollows) {
  struct {
    const char* label;
    int rekey_s;
    int64_t rekey_bytes;
    uint64_t age_ms;  // since the last exchange
    int64_t carried;  // bytes since the last exchange
    bool starts;
  } cases[] = {
      {"time_passed", 3600, 1 << 30, 3600001, 0, true},
      {"time_not_yet", 3600, 1 << 30, 3500000, 0, false},
      {"bytes_passed", 3600, 1 << 20, 0, 1 << 20, true},
      {"bytes_not_yet", 3600, 1 << 20, 0, (1 << 20) - 1, false},
      {"no_limits", 0, 0, 100000000, 1 << 30, false},
  };
  const bytes data = {MSG_CHANNEL_DATA, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    connect();
    C.settings.rekey_s = c.rekey_s;
    C.settings.rekey_bytes = c.rekey_bytes;
    C.conn.kex_done_ms = plat_now_ms() - c.age_ms;
    C.conn.kex_bytes = c.carried;
    client_send(data);
    auto out = srv.take();
    if (!c.starts) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].payload, data);
      EXPECT_EQ(C.conn.kex, kex_phase::done);
      continue;
    }
    // Our KEXINIT went out and the data is held.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.at(0), MSG_KEXINIT);
    EXPECT_EQ(C.conn.kex, kex_phase::ours_sent);
    srv.i_c = out[0].payload;
    // Data from the server before its KEXINIT is still delivered.
    ASSERT_EQ(srv.feed(msg({MSG_IGNORE})), 0) << C.conn.why;
    ASSERT_EQ(srv.send_kexinit(kex_lists{}), 0) << C.conn.why;
    ASSERT_TRUE(srv.take_kex_init());
    ASSERT_EQ(srv.feed(srv.curve_reply()), 0) << C.conn.why;
    const auto sent = srv.open_newkeys_and_next();
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.newkeys.payload, msg({MSG_NEWKEYS}));
    EXPECT_EQ(sent.next.payload, data);
    wb_reset(&C.conn.out);
    ASSERT_EQ(srv.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    EXPECT_EQ(C.conn.kex_count, 2);
    EXPECT_EQ(C.conn.kex_bytes, 0);
    EXPECT_EQ(C.conn.kex, kex_phase::done);
  }
}

}  // namespace
