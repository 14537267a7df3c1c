// The channel end the server starts: a CHANNEL_CLOSE of the server is
// answered by one of ours (RFC 4254 section 5.3), once, whatever kind of
// channel it ends and whether or not unread data keeps the slot.
#include <cstring>

#include "auth_script.h"

using namespace auth_script;

namespace {

class PeerClose : public ::testing::Test {
 protected:
  void SetUp() override {
    twsshc_disconnect(&C);
    twsshc_test_skip_kex(&C, 0, "tester");
  }
  void TearDown() override {
    twsshc_disconnect(&C);
    C.test.fuzz = 0;
    C.test.test_skip_kex = 0;
  }
  int feed(const msg& m) {
    bytes f = frame(m.get());
    return conn_feed(&C, f.data(), f.size());
  }
  std::vector<bytes> take_out() {
    auto v = unframe_all(C.conn.out.p, C.conn.out.len);
    wb_reset(&C.conn.out);
    return v;
  }
  // The CLOSEs among the client's packets.
  std::vector<bytes> closes() {
    std::vector<bytes> v;
    for (bytes& p : take_out())
      if (!p.empty() && p[0] == MSG_CHANNEL_CLOSE) v.push_back(p);
    return v;
  }
};

TEST_F(PeerClose, ServerCloseIsAnsweredOnce) {
  struct {
    const char* label;
    chan_kind kind;
    const char* unread;  // data left unread when the CLOSE comes
  } cases[] = {
      {"subsystem", CHAN_SUBSYSTEM, ""},
      {"subsystem_with_unread_data", CHAN_SUBSYSTEM, "left"},
      {"plain", CHAN_PLAIN, ""},
      {"exec", CHAN_EXEC, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    int ch = twsshc_channel_open(&C);
    ASSERT_EQ(ch, 0);
    C.conn.ch[ch].kind = c.kind;
    C.conn.ch[ch].rid = 41;
    if (*c.unread) {
      ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str(c.unread)), 0);
    }
    take_out();
    ASSERT_EQ(feed(msg(MSG_CHANNEL_EOF).u32(0)), 0);
    EXPECT_TRUE(closes().empty());
    ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(0)), 0);
    auto out = closes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], msg(MSG_CHANNEL_CLOSE).u32(41).get());
    // Reading the rest and closing locally sends no second CLOSE.
    char buf[16];
    if (*c.unread) {
      EXPECT_EQ(twsshc_channel_read(&C, ch, buf, sizeof buf, 100), (int)std::strlen(c.unread));
    }
    twsshc_channel_close(&C, ch);
    EXPECT_TRUE(closes().empty());
    // The number is free again.
    EXPECT_EQ(twsshc_channel_open(&C), 0);
  }
}

TEST_F(PeerClose, OurCloseFirstIsNotRepeated) {
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  twsshc_channel_close(&C, 0);
  EXPECT_EQ(closes().size(), 1u);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(0)), 0);
  EXPECT_TRUE(closes().empty());
  EXPECT_EQ(twsshc_channel_open(&C), 0);
}

}  // namespace
