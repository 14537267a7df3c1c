// A failure names its first cause wherever it is noticed: once a packet
// fails authentication every later call says "MAC error" rather than "not
// connected" or "connection lost", and a MAC failure while a channel opens
// is a lost connection, not the server refusing the subsystem.
#include "auth_script.h"
#include "ssh_peer.h"

namespace {

using auth_script::peer;
using auth_script::scripted;

// A GCM packet of the right shape whose tag cannot be right.
bytes forged_gcm_packet() {
  bytes b(4 + 16 + 16, 0x5a);
  peer_be32(b.data(), 16);
  return b;
}

class FirstCause : public ::testing::Test {
 protected:
  void TearDown() override { client_fresh(); }
};

TEST_F(FirstCause, CallsAfterAMacFailureNameIt) {
  peer_dir s2c;
  client_test_state(CI_GCM128, MAC_NONE, nullptr, &s2c);
  ASSERT_EQ(chan_open_session(&C, 1000), 0);
  bytes data = {MSG_CHANNEL_DATA, 0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'};
  bytes wire = peer_seal(s2c, data);
  bytes forged = forged_gcm_packet();
  wire.insert(wire.end(), forged.begin(), forged.end());
  EXPECT_EQ(client_feed(wire), -1);
  EXPECT_STREQ(C.conn.why, "MAC error");

  // What arrived before the failure is still read.
  char buf[16];
  ASSERT_EQ(twsshc_channel_read(&C, 0, buf, sizeof buf, 100), 2);
  struct {
    const char* label;
    int (*call)();
    int want;
    const char* err;
  } cases[] = {
      {"read", [] { char b[4]; return twsshc_channel_read(&C, 0, b, 4, 100); }, TWSSHC_E_GONE, "channel_read: MAC error"},
      {"write", [] { return twsshc_channel_write(&C, 0, "x", 1); }, TWSSHC_E_STATE, "channel_write: MAC error"},
      {"open", [] { return twsshc_channel_open(&C); }, TWSSHC_E_STATE, "channel_open: MAC error"},
      {"subsystem", [] { return twsshc_subsystem_open(&C, "sftp"); }, TWSSHC_E_STATE, "subsystem_open: MAC error"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.call(), k.want) << k.label;
    EXPECT_STREQ(twsshc_last_error(&C), k.err) << k.label;
  }
}

// The scripted server answers the channel open with a packet that fails
// authentication.
class MacDuringOpen : public scripted {
 protected:
  void SetUp() override {
    scripted::SetUp();
    twsshc_test_set_keys(&C, CI_GCM128, MAC_NONE, test_seed());
    C.conn.tx = dirkeys{};  // the script reads our packets unprotected
    C.test.test_skip_kex = 0;
  }
};

TEST_F(MacDuringOpen, IsALostConnectionNotARefusal) {
  serve([](peer& p) {
    p.next();
    p.send_raw(forged_gcm_packet());
  });
  EXPECT_EQ(twsshc_subsystem_open(&C, "sftp"), TWSSHC_E_GONE);
  EXPECT_STREQ(twsshc_last_error(&C), "channel open: MAC error");
  EXPECT_EQ(twsshc_is_connected(&C), 0);
}

}  // namespace
