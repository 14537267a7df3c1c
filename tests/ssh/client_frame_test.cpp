// The client's frame: initialisation defaults, error text, settings,
// disconnect, keepalive and the fatal-error path.
#include <gtest/gtest.h>

#include <thread>

#include "ssh_peer.h"

namespace {

// Must run first in this program: nothing has failed yet.
TEST(Frame, FirstUseInitialisesWithDefaults) {
  EXPECT_STREQ(twsshc_last_error(&C), "");
  EXPECT_EQ(twsshc_is_connected(&C), 0);
  EXPECT_EQ(C.inited, 1);
  EXPECT_EQ(C.settings.conn_timeout_ms, 20000);
  EXPECT_EQ(C.settings.read_timeout_ms, 30000);
  EXPECT_EQ(C.settings.rekey_s, 3600);
  EXPECT_EQ(C.settings.rekey_bytes, 1073741824);
  EXPECT_EQ(C.conn.s, -1);
  EXPECT_STREQ(twsshc_host_fingerprint(&C), "");
  EXPECT_STREQ(twsshc_negotiated(&C), "");
}

TEST(Frame, VersionAndConstants) {
  int a = 9, b = 9, c = 9;
  EXPECT_EQ(twsshc_version(&C, &a, &b, &c), 0);
  EXPECT_EQ(a * 100 + b * 10 + c, 100);
  EXPECT_EQ(twsshc_version(&C, &a, nullptr, &c), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "version: bad argument");
  EXPECT_STREQ(twsshc_version_string(), "1.0.0");
  EXPECT_EQ(twsshc_read_only(), 1);
}

TEST(Frame, SetTimeouts) {
  ASSERT_EQ(twsshc_set_timeouts(&C, 5000, 7000, 2500), 0);
  EXPECT_EQ(C.settings.conn_timeout_ms, 5000);
  EXPECT_EQ(C.settings.read_timeout_ms, 7000);
  EXPECT_EQ(C.settings.rekey_s, 2);
  ASSERT_EQ(twsshc_set_timeouts(&C, 0, 0, 0), 0);
  EXPECT_EQ(C.settings.conn_timeout_ms, 5000);
  EXPECT_EQ(C.settings.read_timeout_ms, 7000);
  EXPECT_EQ(C.settings.rekey_s, 0);
  EXPECT_EQ(twsshc_set_timeouts(&C, 6000, -1, 0), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "set_timeouts: negative");
  EXPECT_EQ(C.settings.conn_timeout_ms, 5000);
  ASSERT_EQ(twsshc_set_timeouts(&C, 20000, 30000, 3600000), 0);
}

TEST(Frame, Keepalive) {
  EXPECT_EQ(twsshc_keepalive(&C, 3600), 0);
  EXPECT_EQ(C.settings.keepalive_s, 3600);
  for (int bad : {3601, -1}) {
    EXPECT_EQ(twsshc_keepalive(&C, bad), -1);
    EXPECT_STREQ(twsshc_last_error(&C), "keepalive: bad interval");
  }
  EXPECT_EQ(twsshc_keepalive(&C, 0), 0);
}

TEST(Frame, KeepaliveTickSendsWhenDue) {
  peer_dir c2s;
  client_test_state(CI_NONE, MAC_NONE, &c2s, nullptr);
  ASSERT_EQ(twsshc_keepalive(&C, 1), 0);
  client_tick(&C);
  auto out = peer_take_out(c2s);
  ASSERT_EQ(out.size(), 1u);
  wbuf w;
  wb_init(&w, 0);
  wb_u8(&w, MSG_GLOBAL_REQUEST);
  wb_cstr(&w, "keepalive@openssh.com");
  wb_bool(&w, 0);
  EXPECT_EQ(out[0].payload, bytes(w.p, w.p + w.len));
  wb_free(&w);
  client_tick(&C);  // not due again yet
  EXPECT_EQ(C.conn.out.len, 0u);
  ASSERT_EQ(twsshc_keepalive(&C, 0), 0);
  C.conn.last_keepalive_ms = 0;
  client_tick(&C);
  EXPECT_EQ(C.conn.out.len, 0u);
  client_fresh();
}

TEST(Frame, DisconnectWithoutConnectionIsQuiet) {
  client_fresh();
  twsshc_disconnect(&C);
  EXPECT_EQ(C.conn.dead, 1);
  EXPECT_EQ(C.conn.connected, 0);
  twsshc_disconnect(&C);
  EXPECT_EQ(C.conn.out.len, 0u);
}

TEST(Frame, DisconnectSendsByeOnlyWhenConnectedWithoutFuzz) {
  peer_dir c2s;
  client_test_state(CI_NONE, MAC_NONE, &c2s, nullptr);
  twsshc_disconnect(&C);  // fuzz is set by the hook: nothing is sent
  EXPECT_EQ(C.conn.out.len, 0u);
  EXPECT_EQ(twsshc_is_connected(&C), 0);
  EXPECT_EQ(C.conn.dead, 1);
  // Settings, destination and the negotiated text survive.
  EXPECT_STREQ(twsshc_negotiated(&C), "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none");
  EXPECT_EQ(C.conn.tx.cipher, CI_NONE);
}

TEST(Frame, FingerprintKeptAfterDisconnectClearedByNextConnect) {
  client_fresh();
  snprintf(C.results.fp, sizeof C.results.fp, "SHA256:kept");
  twsshc_disconnect(&C);
  EXPECT_STREQ(twsshc_host_fingerprint(&C), "SHA256:kept");
  EXPECT_EQ(twsshc_connect(&C, "gone.invalid", 22, nullptr, 100), -1);
  EXPECT_STREQ(twsshc_host_fingerprint(&C), "");
}

TEST(Frame, ConnDisconnectKeepsFirstReason) {
  peer_dir c2s;
  client_test_state(CI_NONE, MAC_NONE, &c2s, nullptr);
  conn_disconnect(&C, DC_PROTOCOL, "first");
  // The connection is already dead here, so this call neither replaces the reason nor queues a
  // second DISCONNECT; exactly one packet is found below.
  conn_disconnect(&C, DC_MAC, "second");
  EXPECT_STREQ(C.conn.why, "first");
  auto out = peer_take_out(c2s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.at(0), MSG_DISCONNECT);
  // Before the version exchange nothing goes out.
  client_fresh();
  C.test.fuzz = 1;
  conn_disconnect(&C, DC_PROTOCOL, "early");
  EXPECT_EQ(C.conn.out.len, 0u);
  EXPECT_EQ(C.conn.dead, 1);
  client_fresh();
}

TEST(Frame, WaitPumpReportsDeadConnection) {
  client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
  C.conn.dead = 1;
  snprintf(C.conn.why, sizeof C.conn.why, "MAC error");
  EXPECT_EQ(wait_pump(&C, "channel open"), -6);
  EXPECT_STREQ(twsshc_last_error(&C), "channel open: MAC error");
  client_fresh();
}

TEST(Frame, IsConnectedFromAnotherThread) {
  client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr);
  int seen = -1;
  client_lock(&C);
  client_unlock(&C);
  std::thread t([&] { seen = twsshc_is_connected(&C); });
  t.join();
  EXPECT_EQ(seen, 1);
  client_fresh();
}

// Owns one extra record for a test.
struct own_record {
  client_state* c = twsshc_new();
  ~own_record() { twsshc_free(c); }
};

TEST(Frame, RecordsKeepTheirOwnErrorTextSettingsAndConnection) {
  own_record a, b;
  ASSERT_NE(a.c, nullptr);
  ASSERT_NE(b.c, nullptr);
  EXPECT_STREQ(twsshc_last_error(a.c), "");
  EXPECT_EQ(twsshc_keepalive(a.c, -1), -1);
  EXPECT_EQ(twsshc_set_timeouts(b.c, -1, 0, 0), -1);
  EXPECT_STREQ(twsshc_last_error(a.c), "keepalive: bad interval");
  EXPECT_STREQ(twsshc_last_error(b.c), "set_timeouts: negative");
  ASSERT_EQ(twsshc_set_timeouts(a.c, 1234, 0, 0), 0);
  EXPECT_EQ(a.c->settings.conn_timeout_ms, 1234);
  EXPECT_EQ(b.c->settings.conn_timeout_ms, 20000);
  // One record in the test state; the other stays without a connection.
  twsshc_test_skip_kex(a.c, 1, "alice");
  EXPECT_EQ(twsshc_is_connected(a.c), 1);
  EXPECT_EQ(twsshc_is_connected(b.c), 0);
  EXPECT_STREQ(twsshc_negotiated(b.c), "");
  EXPECT_EQ(twsshc_channel_open(b.c), TWSSHC_E_STATE);
  EXPECT_STREQ(twsshc_last_error(b.c), "channel_open: not connected");
  EXPECT_STREQ(twsshc_last_error(a.c), "keepalive: bad interval");
}

TEST(Frame, RecordsOnSeveralThreadsDoNotWaitForEachOther) {
  own_record a, b;
  ASSERT_TRUE(a.c && b.c);
  // A thread holding one record's lock does not hold up calls on another.
  client_lock(a.c);
  int seen = -1;
  std::thread t([&] { seen = twsshc_keepalive(b.c, 5); });
  t.join();
  client_unlock(a.c);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(b.c->settings.keepalive_s, 5);
  EXPECT_EQ(a.c->settings.keepalive_s, 0);
}

TEST(Frame, NullRecordIsRefusedWithoutACrash) {
  twsshc_free(nullptr);
  EXPECT_STREQ(twsshc_last_error(nullptr), "");
  EXPECT_EQ(twsshc_is_connected(nullptr), 0);
  EXPECT_EQ(twsshc_connect(nullptr, "127.0.0.1", 22, nullptr, 100), TWSSHC_E_ARG);
  EXPECT_EQ(twsshc_channel_write(nullptr, 0, "x", 1), TWSSHC_E_ARG);
  EXPECT_STREQ(twsshc_negotiated(nullptr), "");
  twsshc_disconnect(nullptr);
}

}  // namespace
