// Logins, channels, reconnect and exec against a scripted server on a
// socketpair (see auth_script.h), and the message handlers through the
// test state with packets collected in `out`.
#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>

#include "auth_script.h"
#include "keys/keys.h"
#include "test_files.h"

using namespace auth_script;

namespace {

// Reads a string field at *off of a payload.
std::string take_str(const bytes& m, size_t* off) {
  // A field is a 4-byte big-endian length followed by that many bytes. If fewer than 4 bytes are
  // left, the result is empty and *off does not move.
  if (*off + 4 > m.size()) return {};
  uint32_t n = be32(m.data() + *off);
  *off += 4;
  // A length that runs past the payload also gives an empty string, but here *off already stands
  // behind the length. A caller can't tell either case from a field that is really empty.
  if (*off + n > m.size()) return {};
  std::string s(m.begin() + *off, m.begin() + *off + n);
  *off += n;
  return s;
}

// Method name of a USERAUTH_REQUEST payload.
std::string auth_method_of(const bytes& m) {
  // Offset 0 holds the message type. The user and service strings are read only to move the offset
  // to the method name.
  size_t off = 1;
  take_str(m, &off);  // user
  take_str(m, &off);  // service
  return take_str(m, &off);
}

// Fixture in the pure test state: nothing on a socket, packets in `out`.
class handlers : public ::testing::Test {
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
};

// ---- connection-layer messages from the server ----

TEST_F(handlers, ServerChannelOpenIsRefusedAdministratively) {
  ASSERT_EQ(feed(msg(MSG_CHANNEL_OPEN).str("forwarded-tcpip").u32(7).u32(1000).u32(1000)), 0);
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  // The answer is addressed to the sender's channel number from the request, 7, and not to a
  // number of our own. The 1 behind it is the reason code for "administratively prohibited", and
  // the last string is the empty language tag.
  const bytes want = msg(MSG_CHANNEL_OPEN_FAILURE)
                         .u32(7)
                         .u32(1)
                         .str("administratively prohibited")
                         .str("")
                         .get();
  EXPECT_EQ(out[0], want);
}

TEST_F(handlers, GlobalRequestGetsFailureOnlyWhenAReplyIsWanted) {
  // The byte after the request name is the want-reply flag: 0 here must leave the output empty, 1
  // below must produce a one-byte REQUEST_FAILURE.
  ASSERT_EQ(feed(msg(MSG_GLOBAL_REQUEST).str("hostkeys-00@openssh.com").u8(0)), 0);
  EXPECT_TRUE(take_out().empty());
  ASSERT_EQ(feed(msg(MSG_GLOBAL_REQUEST).str("x").u8(1)), 0);
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], bytes{MSG_REQUEST_FAILURE});
}

// Each case breaks one rule: a name length of 500 with nothing behind it, an open that stops after
// the sender channel, a confirmation for channel 9, which is outside the table of eight, 10
// announced data bytes with 1 present, an exit status for channel 3, which was not opened, and a
// window adjust without its amount.
TEST_F(handlers, MalformedConnectionMessagesEndTheConnection) {
  struct {
    msg m;
    const char* why;
  } cases[] = {
      {msg(MSG_GLOBAL_REQUEST).u32(500), "bad GLOBAL_REQUEST"},
      {msg(MSG_CHANNEL_OPEN).str("session").u32(1), "bad CHANNEL_OPEN"},
      {msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(9).u32(1).u32(1).u32(1),
       "bad CHANNEL_OPEN_CONFIRMATION"},
      {msg(MSG_CHANNEL_DATA).u32(0).u32(10).u8(1), "bad CHANNEL_DATA"},
      {msg(MSG_CHANNEL_REQUEST).u32(3).str("exit-status").u8(0).u32(1), "bad CHANNEL_REQUEST"},
      {msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0), "bad WINDOW_ADJUST"},
  };
  for (auto& tc : cases) {
    // The case before has ended its connection, so each one needs a new state; otherwise `why`
    // could still hold the older reason.
    SetUp();
    EXPECT_EQ(feed(tc.m), -1) << tc.why;
    EXPECT_STREQ(C.conn.why, tc.why);
    auto out = take_out();
    // Must stop the test when nothing was written, because back() on an empty vector is undefined.
    // DISCONNECT is expected as the last packet, with its reason code in the four bytes after the
    // type.
    ASSERT_FALSE(out.empty()) << tc.why;
    EXPECT_EQ(out.back()[0], MSG_DISCONNECT);
    EXPECT_EQ(be32(out.back().data() + 1), (uint32_t)DC_PROTOCOL);
  }
}

TEST_F(handlers, WindowAdjustSaturatesAndUnknownRecipientsAreIgnored) {
  int ch = twsshc_channel_open(&C);
  ASSERT_EQ(ch, 0);
  take_out();
  ASSERT_EQ(feed(msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(0xfffffff0u)), 0);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(0x100)), 0);
  EXPECT_EQ(C.conn.ch[0].rwin, 0xffffffffu);
  // Recipients above 7 are ignored for data, EOF and CLOSE.
  EXPECT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(12).str("zz")), 0);
  EXPECT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(12)), 0);
  EXPECT_EQ(C.conn.dead, 0);
}

TEST_F(handlers, ChannelOpenInTestStateIsConfirmedAtOnce) {
  EXPECT_EQ(twsshc_channel_open(&C), 0);
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(MSG_CHANNEL_OPEN).str("session").u32(0).u32(2097152).u32(32768).get());
}

TEST_F(handlers, ChannelTableHoldsEightAndReusesTheLowestFreeNumber) {
  for (int i = 0; i < 8; i++) ASSERT_EQ(twsshc_channel_open(&C), i);
  EXPECT_EQ(twsshc_channel_open(&C), -7);
  EXPECT_STREQ(twsshc_last_error(&C), "channel: table full (8)");
  twsshc_channel_close(&C, 3);
  twsshc_channel_close(&C, 5);
  // A closed number stays taken until the server confirms the close, so
  // nothing late for the old channel can reach a new one.
  EXPECT_EQ(twsshc_channel_open(&C), -7);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(5)), 0);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(3)), 0);
  EXPECT_EQ(twsshc_channel_open(&C), 3);
}

TEST_F(handlers, ReadKeepsTheRestAndRefillsTheWindowAtHalf) {
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  std::string data(3000, 'a');
  ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str(data)), 0);
  char buf[4096];
  EXPECT_EQ(twsshc_channel_read(&C, 0, buf, 1024, 100), 1024);
  EXPECT_EQ(twsshc_channel_read(&C, 0, buf, 4096, 100), 1976);

  // Fill to 1048577 received bytes in packets of at most 32768 data bytes.
  take_out();
  size_t got = 3000;
  std::string chunk(32768, 'b');
  while (got < 1048577) {
    size_t n = std::min<size_t>(chunk.size(), 1048577 - got);
    ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str(chunk.data(), n)), 0);
    got += n;
  }
  EXPECT_EQ(C.conn.ch[0].lwin, 1048575u);
  std::vector<char> all(1 << 21);
  size_t read = 0;
  while (read < 1048577 - 3000) {
    int r = twsshc_channel_read(&C, 0, all.data(), (int)all.size(), 100);
    ASSERT_GT(r, 0);
    read += (size_t)r;
  }
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(1048577).get());
  EXPECT_EQ(C.conn.ch[0].lwin, 2097152u);
}

// The error stream beside a subsystem (a login shell's stderr) never enters
// the channel's data: it is kept apart up to its bound, with the bytes past
// it counted, and it uses up and gives back window as read data does.
TEST_F(handlers, ExtendedDataIsKeptApartFromChannelData) {
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  C.conn.ch[0].kind = CHAN_SUBSYSTEM;
  const std::string sftp_reply("\0\0\0\5\x02\0\0\0\3", 9);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(1).str("bash: no job control\n")), 0);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str(sftp_reply)), 0);
  // Any type code is kept apart alike; the bytes are kept as sent.
  ASSERT_EQ(feed(msg(MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(7).str("\x1b[31mred")), 0);
  char buf[64];
  EXPECT_EQ(twsshc_channel_read(&C, 0, buf, sizeof buf, 100), 9);
  EXPECT_EQ(std::string(buf, 9), sftp_reply);
  size_t n = 0;
  uint64_t dropped = 1;
  const uint8_t* e = twsshc_server_stderr(&C, &n, &dropped);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), n), "bash: no job control\n\x1b[31mred");
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(C.conn.ch[0].lwin, 2097152u - 21 - 9 - 8);  // both streams count against the window

  // A flood: the window is given back as it goes, only the bound is kept.
  take_out();
  std::string chunk(32768, 'e');
  const int packets = 40;
  for (int i = 0; i < packets; i++)
    ASSERT_EQ(feed(msg(MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(1).str(chunk)), 0) << C.conn.why;
  auto out = take_out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0][0], MSG_CHANNEL_WINDOW_ADJUST);
  EXPECT_GT(C.conn.ch[0].lwin, 1048575u);
  twsshc_server_stderr(&C, &n, &dropped);
  EXPECT_EQ(n, 8192u);
  EXPECT_EQ(dropped, 21u + 8u + uint64_t(packets) * chunk.size() - 8192u);
  // Nothing of it reached the channel's data: the read waits and times out.
  EXPECT_EQ(twsshc_channel_read(&C, 0, buf, sizeof buf, 50), TWSSHC_E_TIMEOUT);
}

// server-sig-algs decides an RSA key's first algorithm: rsa-sha2-512 when
// it comes before rsa-sha2-256 or alone, else rsa-sha2-256; other
// extensions are passed over, and a malformed EXT_INFO changes nothing
// beyond what was read.
TEST_F(handlers, ServerSigAlgsChooseTheRsaAlgorithm) {
  struct {
    const char* label;
    msg m;
    int sha512;
  } cases[] = {
      {"512 first", msg(MSG_EXT_INFO).u32(1).str("server-sig-algs").str("ssh-ed25519,rsa-sha2-512,rsa-sha2-256"), 1},
      {"512 alone", msg(MSG_EXT_INFO).u32(1).str("server-sig-algs").str("rsa-sha2-512"), 1},
      {"256 first", msg(MSG_EXT_INFO).u32(1).str("server-sig-algs").str("ssh-rsa,rsa-sha2-256,rsa-sha2-512"), 0},
      {"no rsa-sha2", msg(MSG_EXT_INFO).u32(1).str("server-sig-algs").str("ssh-ed25519"), 0},
      {"prefix is no match", msg(MSG_EXT_INFO).u32(1).str("server-sig-algs").str("rsa-sha2-5120,rsa-sha2-256"), 0},
      {"after another extension",
       msg(MSG_EXT_INFO).u32(2).str("publickey-hostbound@openssh.com").str("0").str("server-sig-algs").str("rsa-sha2-512"),
       1},
      {"cut short", msg(MSG_EXT_INFO).u32(3).str("server-sig-algs"), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    twsshc_disconnect(&C);
    twsshc_test_skip_kex(&C, 0, "tester");
    EXPECT_EQ(feed(k.m), 0);
    EXPECT_EQ(C.conn.ext_info_in, 1);
    EXPECT_EQ(C.conn.rsa_sha512, k.sha512);
    EXPECT_FALSE(C.conn.dead);
  }
}

TEST_F(handlers, DataBeyondTheWindowEndsTheConnectionInsteadOfBeingDropped) {
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  std::string chunk(32768, 'x');
  int r = 0;
  size_t sent = 0;
  while (r == 0 && sent <= 2097152) {
    r = feed(msg(MSG_CHANNEL_DATA).u32(0).str(chunk));
    sent += chunk.size();
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(sent, 2097152u + 32768u);  // the packet that passed the window
  EXPECT_STREQ(C.conn.why, "channel data beyond the receive window");
  // Everything within the window stays readable; then the failure shows.
  std::vector<char> buf(1 << 20);
  size_t read = 0;
  int n;
  while ((n = twsshc_channel_read(&C, 0, buf.data(), (int)buf.size(), 100)) > 0) read += (size_t)n;
  EXPECT_EQ(read, 2097152u);
  EXPECT_EQ(n, -3);
  // The read names the cause that ended the connection.
  EXPECT_STREQ(twsshc_last_error(&C), "channel_read: channel data beyond the receive window");
}

TEST_F(handlers, EofAndCloseComeAfterTheDataReceivedBeforeThem) {
  struct {
    uint8_t end;
  } cases[] = {{MSG_CHANNEL_EOF}, {MSG_CHANNEL_CLOSE}};
  for (auto tc : cases) {
    SetUp();
    ASSERT_EQ(twsshc_channel_open(&C), 0);
    ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str("0123456789")), 0);
    ASSERT_EQ(feed(msg(tc.end).u32(0)), 0);
    char buf[64];
    EXPECT_EQ(twsshc_channel_read(&C, 0, buf, 64, 100), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(twsshc_channel_read(&C, 0, buf, 64, 100), 0);
  }
  // After the close the slot is free again.
  EXPECT_EQ(twsshc_channel_open(&C), 0);
}

// The CLOSEs among the client's packets since the last look.
std::vector<bytes> closes_sent() {
  std::vector<bytes> v;
  for (bytes& p : unframe_all(C.conn.out.p, C.conn.out.len))
    if (!p.empty() && p[0] == MSG_CHANNEL_CLOSE) v.push_back(p);
  wb_reset(&C.conn.out);
  return v;
}

// A CHANNEL_CLOSE of the server is answered by one of ours (RFC 4254
// section 5.3), once, whatever kind of channel it ends and whether or not
// unread data keeps the slot.
TEST_F(handlers, ServerCloseIsAnsweredOnce) {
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
    EXPECT_TRUE(closes_sent().empty());
    ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(0)), 0);
    auto out = closes_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], msg(MSG_CHANNEL_CLOSE).u32(41).get());
    // Reading the rest and closing locally sends no second CLOSE.
    char buf[16];
    if (*c.unread) {
      EXPECT_EQ(twsshc_channel_read(&C, ch, buf, sizeof buf, 100), (int)std::strlen(c.unread));
    }
    twsshc_channel_close(&C, ch);
    EXPECT_TRUE(closes_sent().empty());
    // The number is free again.
    EXPECT_EQ(twsshc_channel_open(&C), 0);
  }
}

TEST_F(handlers, OurCloseFirstIsNotRepeated) {
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  twsshc_channel_close(&C, 0);
  EXPECT_EQ(closes_sent().size(), 1u);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_CLOSE).u32(0)), 0);
  EXPECT_TRUE(closes_sent().empty());
  EXPECT_EQ(twsshc_channel_open(&C), 0);
}

TEST_F(handlers, ChannelArgumentChecks) {
  char b[4];
  EXPECT_EQ(twsshc_channel_read(&C, 8, b, 4, 10), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "channel_read: bad channel");
  ASSERT_EQ(twsshc_channel_open(&C), 0);
  EXPECT_EQ(twsshc_channel_read(&C, 0, nullptr, 4, 10), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "channel_read: bad buffer");
  EXPECT_EQ(twsshc_channel_write(&C, 0, nullptr, 0), 0);
  EXPECT_EQ(twsshc_channel_write(&C, 0, b, 0), 0);
  EXPECT_EQ(twsshc_channel_write(&C, 0, b, -1), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "channel_write: bad buffer");
  take_out();
  twsshc_channel_close(&C, 0);
  auto out = take_out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], msg(MSG_CHANNEL_EOF).u32(0).get());
  EXPECT_EQ(out[1], msg(MSG_CHANNEL_CLOSE).u32(0).get());
  EXPECT_EQ(twsshc_channel_write(&C, 0, b, 1), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "channel_write: channel closed");
  EXPECT_EQ(twsshc_channel_read(&C, 0, b, 1, 10), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "channel_read: bad channel");
  // Data and exit reports for a channel we closed are dropped.
  C.conn.ch[0].kind = CHAN_EXEC;
  ASSERT_EQ(feed(msg(MSG_CHANNEL_DATA).u32(0).str("late")), 0);
  ASSERT_EQ(feed(msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-status").u8(0).u32(9)), 0);
  EXPECT_EQ(C.conn.have_exec, 0);
  EXPECT_EQ(C.conn.exec_out.len, 0u);
}

// ---- authentication messages ----

TEST_F(handlers, InfoRequestPromptCountIsLimited) {
  // Message type 60 has several meanings in SSH authentication. It is taken as INFO_REQUEST only
  // when the last request was keyboard-interactive, so the test sets that, and the answer to give,
  // by hand.
  C.conn.last_auth_req = AUTH_KBDINT;
  std::snprintf(C.conn.kbd_answer, sizeof C.conn.kbd_answer, "pw");
  // Zero prompts get an empty answer list.
  ASSERT_EQ(feed(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(0)), 0);
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(MSG_USERAUTH_INFO_RESPONSE).u32(0).get());

  msg m17(MSG_USERAUTH_INFO_REQUEST);
  // All 17 prompts are really present and well formed, so the refusal can only come from their
  // number.
  m17.str("").str("").str("").u32(17);
  for (int i = 0; i < 17; i++) m17.str("Password: ").u8(0);
  EXPECT_EQ(feed(m17), -1);
  EXPECT_STREQ(C.conn.why, "bad INFO_REQUEST prompts");
}

// In order: a method list of 256 bytes, a request name of 128 bytes, two announced prompts with
// just one present, and an INFO_RESPONSE, which only a client may send.
TEST_F(handlers, MalformedAuthMessagesEndTheConnection) {
  struct {
    int last;
    msg m;
    const char* why;
  } cases[] = {
      {AUTH_PASSWORD, msg(MSG_USERAUTH_FAILURE).str(std::string(256, 'a')).u8(0),
       "bad USERAUTH_FAILURE"},
      {AUTH_KBDINT, msg(MSG_USERAUTH_INFO_REQUEST).str(std::string(128, 'n')).str("").str("").u32(0),
       "bad USERAUTH_INFO_REQUEST"},
      {AUTH_KBDINT, msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(2).str("p").u8(0),
       "bad prompt"},
      {AUTH_PASSWORD, msg(MSG_USERAUTH_INFO_RESPONSE).u32(0), "unexpected userauth message"},
  };
  for (auto& tc : cases) {
    SetUp();
    // Has to come after SetUp(), which starts a new connection state; set earlier, the value could
    // be lost.
    C.conn.last_auth_req = tc.last;
    EXPECT_EQ(feed(tc.m), -1) << tc.why;
    EXPECT_STREQ(C.conn.why, tc.why);
  }
}

// Banners are kept whole up to 64 KiB; a longer one is kept cut, with a
// mark, at a character boundary, never dropped.
TEST_F(handlers, BannerIsKeptWholeOrCutWithAMark) {
  const std::string mark = "\n[banner cut]\n";
  const size_t max = 65536, room = max - mark.size();
  // A two-byte character straddling the cut.
  std::string straddle = std::string(room - 1, 'u') + "\xc3\xa9" + std::string(max, 'v');
  struct {
    const char* label;
    std::string sent;
    std::string kept;
  } cases[] = {
      {"short", "Welcome\n", "Welcome\n"},
      {"empty", "", ""},
      {"over_511", std::string(512, 'b'), std::string(512, 'b')},
      {"exactly_max", std::string(max, 'c'), std::string(max, 'c')},
      {"max_plus_one", std::string(max + 1, 'd'), std::string(room, 'd') + mark},
      {"far_over", std::string(200000, 'e'), std::string(room, 'e') + mark},
      {"utf8_at_cut", straddle, std::string(room - 1, 'u') + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(feed(msg(MSG_USERAUTH_BANNER).str(c.sent).str("")), 0);
    const std::string got = C.results.banner;
    // Compared whole, reported by size and tail: the texts are long.
    EXPECT_TRUE(got == c.kept) << got.size() << " bytes, ending "
                               << got.substr(got.size() > 20 ? got.size() - 20 : 0);
  }
}

TEST_F(handlers, FailureListIsCutAndMessage60DependsOnTheRequest) {
  // Unlike the 256-byte list that ends the connection, 200 bytes are accepted and stored cut to
  // 191. The final 1 is the partial-success flag, kept in auth_partial.
  ASSERT_EQ(feed(msg(MSG_USERAUTH_FAILURE).str(std::string(200, 'm')).u8(1)), 0);
  EXPECT_EQ(std::string(C.conn.auth_methods), std::string(191, 'm'));
  EXPECT_EQ(C.conn.auth_partial, 1);
  C.conn.last_auth_req = AUTH_KEY;
  // With a public key request outstanding, the same type 60 means PK_OK. The handler just records
  // it in pk_ok and writes nothing.
  ASSERT_EQ(feed(msg(MSG_USERAUTH_PK_OK).str("ssh-ed25519").str("")), 0);
  EXPECT_EQ(C.conn.pk_ok, 1);
  EXPECT_TRUE(take_out().empty());
}

TEST(auth_args, UserAndSecretLengthsAreChecked) {
  twsshc_disconnect(&C);
  const std::string u128(128, 'u'), u129(129, 'u'), p256(256, 'p'), p257(257, 'p');
  struct {
    const char* user;
    const char* pass;
    int want;
  } cases[] = {
      {u128.c_str(), p256.c_str(), -2},  // arguments fine: fails on the state
      {u129.c_str(), "x", -1},
      {"", "x", -1},
      {nullptr, "x", -1},
      {"u", p257.c_str(), -1},
      {"u", nullptr, -1},
  };
  for (auto& tc : cases) {
    EXPECT_EQ(twsshc_auth_password(&C, tc.user, tc.pass), tc.want);
    EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, tc.user, tc.pass), tc.want);
  }
  EXPECT_EQ(twsshc_auth_password(&C, u129.c_str(), "x"), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_password: bad user or password");
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, "u", p257.c_str()), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_kbdint: bad user or answer");
  EXPECT_EQ(twsshc_auth_password(&C, "u", "x"), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_password: not connected");
  EXPECT_EQ(twsshc_auth_key(&C, "u", "", nullptr), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_key: empty private key");
  EXPECT_EQ(twsshc_auth_key(&C, u129.c_str(), "k", nullptr), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_key: bad user");
}

// ---- logins against the scripted server ----

class login : public scripted {};

TEST_F(login, RefusedPasswordFallsBackToKeyboardInteractive) {
  std::atomic<bool> answered{false};
  serve([&](peer& p) {
    bytes m = p.expect(MSG_USERAUTH_REQUEST);
    EXPECT_EQ(auth_method_of(m), "password");
    p.send(msg(MSG_USERAUTH_FAILURE).str("publickey,keyboard-interactive").u8(0));
    m = p.expect(MSG_USERAUTH_REQUEST);
    EXPECT_EQ(auth_method_of(m), "keyboard-interactive");
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(1).str("Password: ").u8(0));
    m = p.expect(MSG_USERAUTH_INFO_RESPONSE);
    EXPECT_EQ(m, msg(MSG_USERAUTH_INFO_RESPONSE).u32(1).str("s3cret").get());
    answered = true;
    p.send(msg(MSG_USERAUTH_SUCCESS));
  });
  EXPECT_EQ(twsshc_auth_password(&C, "tester", "s3cret"), 0) << twsshc_last_error(&C);
  join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(C.login.auth_method, AUTH_PASSWORD);

  // A second login on the same connection is refused, and the lock is free.
  EXPECT_EQ(twsshc_auth_password(&C, "tester", "s3cret"), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "already authenticated (disconnect + reconnect to re-auth)");
  int other = -1;
  std::thread([&] { other = twsshc_is_connected(&C); }).join();
  EXPECT_EQ(other, 1);
}

TEST_F(login, WrongPasswordReportsTheServersMethods) {
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_FAILURE).str("publickey,password").u8(0));
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_FAILURE).str("publickey,password").u8(0));
  });
  EXPECT_EQ(twsshc_auth_password(&C, "tester", "nope"), -5);
  EXPECT_STREQ(twsshc_last_error(&C), "auth failed (server offers: publickey,password)");
  EXPECT_EQ(C.conn.authed, 0);
}

TEST_F(login, KeyboardInteractiveAnswersEveryRound) {
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("n").str("i").str("").u32(2).str("a").u8(1).str("b").u8(0));
    EXPECT_EQ(p.expect(MSG_USERAUTH_INFO_RESPONSE),
              msg(MSG_USERAUTH_INFO_RESPONSE).u32(2).str("ans").str("ans").get());
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(0));
    EXPECT_EQ(p.expect(MSG_USERAUTH_INFO_RESPONSE), msg(MSG_USERAUTH_INFO_RESPONSE).u32(0).get());
    p.send(msg(MSG_USERAUTH_SUCCESS));
  });
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, "tester", "ans"), 0) << twsshc_last_error(&C);
  EXPECT_EQ(C.login.auth_method, AUTH_KBDINT);
}

// The signed request goes first; only a refusal that still offers
// "publickey" (without partial success) leads to the query, and a key the
// query accepts is signed once more.
TEST_F(login, PublicKeySignedFirstWithQueryFallback) {
  std::string pem = tw_test::key_fixture("ed25519");
  ASSERT_FALSE(pem.empty());
  enum answer { success, pk_ok, refuse_pk, refuse_pk_partial, refuse_pw };
  struct step {
    bool signed_req;  // the request the client must send
    answer reply;
  };
  struct {
    const char* label;
    std::vector<step> steps;
    int want;
    const char* err;
  } cases[] = {
      {"accepted at once", {{true, success}}, 0, nullptr},
      {"query after refusal", {{true, refuse_pk}, {false, pk_ok}, {true, success}}, 0, nullptr},
      {"query refused too",
       {{true, refuse_pk}, {false, refuse_pk}},
       -5,
       "auth_key: server refused key (publickey,password)"},
      {"second signature refused",
       {{true, refuse_pk}, {false, pk_ok}, {true, refuse_pk}},
       -5,
       "auth_key: server refused the signature (server offers: publickey,password)"},
      {"partial success", {{true, refuse_pk_partial}}, -5,
       "auth_key: server refused the signature (server offers: publickey)"},
      {"publickey no longer offered", {{true, refuse_pw}}, -5, "auth_key: server refused key (password)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TearDown();
    SetUp();
    size_t requests = 0;
    serve([&](peer& p) {
      for (const step& st : tc.steps) {
        bytes q = p.expect(MSG_USERAUTH_REQUEST);
        if (q.empty()) return;
        requests++;
        EXPECT_EQ(auth_method_of(q), "publickey");
        size_t off = 1;
        take_str(q, &off);
        take_str(q, &off);
        take_str(q, &off);
        EXPECT_EQ(q[off], st.signed_req ? 1 : 0);
        off++;
        EXPECT_EQ(take_str(q, &off), "ssh-ed25519");
        std::string blob = take_str(q, &off);
        std::string sig = take_str(q, &off);
        EXPECT_EQ(!sig.empty(), st.signed_req);
        EXPECT_EQ(off, q.size());
        switch (st.reply) {
          case success: p.send(msg(MSG_USERAUTH_SUCCESS)); break;
          case pk_ok: p.send(msg(MSG_USERAUTH_PK_OK).str("ssh-ed25519").str(blob)); break;
          case refuse_pk: p.send(msg(MSG_USERAUTH_FAILURE).str("publickey,password").u8(0)); break;
          case refuse_pk_partial: p.send(msg(MSG_USERAUTH_FAILURE).str("publickey").u8(1)); break;
          case refuse_pw: p.send(msg(MSG_USERAUTH_FAILURE).str("password").u8(0)); break;
        }
      }
      // Nothing more may come after the last answer.
      EXPECT_TRUE(p.next(100).empty());
    });
    // A refusal left from an earlier attempt must not end this login early.
    std::snprintf(C.conn.auth_methods, sizeof C.conn.auth_methods, "stale");
    EXPECT_EQ(twsshc_auth_key(&C, "tester", pem.c_str(), nullptr), tc.want) << twsshc_last_error(&C);
    if (tc.err) {
      EXPECT_STREQ(twsshc_last_error(&C), tc.err);
    }
    join();
    EXPECT_EQ(requests, tc.steps.size());
    if (tc.want == 0) {
      EXPECT_EQ(C.login.auth_method, AUTH_KEY);
      ASSERT_FALSE(C.login.pem.empty());
      EXPECT_EQ(std::string(C.login.pem.c_str()), pem);
      EXPECT_STREQ(C.login.user, "tester");
    }
  }
}

TEST_F(login, RefusedKeyAndUnloadableKey) {
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_FAILURE).str("password").u8(0));
  });
  std::string pem = tw_test::key_fixture("ed25519");
  EXPECT_EQ(twsshc_auth_key(&C, "tester", pem.c_str(), nullptr), -5);
  EXPECT_STREQ(twsshc_last_error(&C), "auth_key: server refused key (password)");
  join();

  EXPECT_EQ(twsshc_auth_key(&C, "tester", "not a key", nullptr), -8);
  EXPECT_EQ(std::string(twsshc_last_error(&C)).rfind("auth_key: ", 0), 0u);
  EXPECT_GT(std::strlen(twsshc_last_error(&C)), std::strlen("auth_key: "));
}

// One prompt as the answerer saw it.
struct seen_prompt {
  std::string name, instruction, prompt;
  int echo;
};

// The prompt answerer of the tests: records each prompt and answers from a
// list of (return value, answer) in turn.
struct prompt_script {
  std::vector<std::pair<int, std::string>> replies;
  std::vector<seen_prompt> seen;
  static int answer(void* ctx, const char* name, const char* instruction, const char* prompt, int echo,
                    char* out, size_t cap) {
    auto* self = static_cast<prompt_script*>(ctx);
    self->seen.push_back({name, instruction, prompt, echo});
    size_t i = self->seen.size() - 1;
    if (i >= self->replies.size()) return -1;
    std::snprintf(out, cap, "%s", self->replies[i].second.c_str());
    return self->replies[i].first;
  }
};

class prompts : public scripted {
 protected:
  void TearDown() override {
    twsshc_set_prompt(&C, nullptr, nullptr);
    scripted::TearDown();
  }
};

// A password and then a one-time code, in one round and in two: each prompt
// reaches the answerer with its own text and echo flag and gets its own
// answer; an answerer asking for the fixed answer gets the password, one
// giving up sends an empty answer.
TEST_F(prompts, EachPromptIsAnsweredInTurn) {
  prompt_script ps;
  ps.replies = {{0, "pw-1"}, {0, "123456"}, {1, "ignored"}, {-1, "ignored"}};
  twsshc_set_prompt(&C, prompt_script::answer, &ps);
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_INFO_REQUEST)
               .str("Two factors")
               .str("Both, please")
               .str("")
               .u32(2)
               .str("Password: ")
               .u8(0)
               .str("Code: ")
               .u8(1));
    EXPECT_EQ(p.expect(MSG_USERAUTH_INFO_RESPONSE),
              msg(MSG_USERAUTH_INFO_RESPONSE).u32(2).str("pw-1").str("123456").get());
    // A second round: one prompt answered with the fixed answer, one given up.
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(2).str("Again: ").u8(0).str("More: ").u8(0));
    EXPECT_EQ(p.expect(MSG_USERAUTH_INFO_RESPONSE),
              msg(MSG_USERAUTH_INFO_RESPONSE).u32(2).str("fixed").str("").get());
    p.send(msg(MSG_USERAUTH_SUCCESS));
  });
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, "tester", "fixed"), 0) << twsshc_last_error(&C);
  join();
  ASSERT_EQ(ps.seen.size(), 4u);
  EXPECT_EQ(ps.seen[0].name, "Two factors");
  EXPECT_EQ(ps.seen[0].instruction, "Both, please");
  EXPECT_EQ(ps.seen[0].prompt, "Password: ");
  EXPECT_EQ(ps.seen[0].echo, 0);
  EXPECT_EQ(ps.seen[1].prompt, "Code: ");
  EXPECT_EQ(ps.seen[1].echo, 1);
  EXPECT_EQ(ps.seen[2].prompt, "Again: ");
}

// A prompt of absurd length reaches the answerer cut, and the answerer is not
// asked at all when a later prompt of the same request is malformed.
TEST_F(prompts, LongPromptIsCutAndMalformedRequestAsksNobody) {
  prompt_script ps;
  ps.replies = {{0, "a"}};
  twsshc_set_prompt(&C, prompt_script::answer, &ps);
  const std::string huge(100000, 'P');
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(1).str(huge).u8(0));
    EXPECT_EQ(p.expect(MSG_USERAUTH_INFO_RESPONSE), msg(MSG_USERAUTH_INFO_RESPONSE).u32(1).str("a").get());
    p.send(msg(MSG_USERAUTH_INFO_REQUEST).str("").str("").str("").u32(2).str("ok: ").u8(0));
  });
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, "tester", "fixed"), TWSSHC_E_PROTOCOL);
  join();
  ASSERT_EQ(ps.seen.size(), 1u);
  EXPECT_EQ(ps.seen[0].prompt, std::string(1023, 'P'));
  EXPECT_STREQ(C.conn.why, "bad prompt");
}

// The caller's signer: the query carries its blob, the signed login its
// signature over the session data, and a signer that fails ends the login
// with the key code instead of waiting for a verdict.
TEST_F(login, SignerKeySignsTheLogin) {
  std::string pem = tw_test::key_fixture("ed25519");
  hostkey k{};
  char err[160];
  ASSERT_EQ(key_parse_private(pem.c_str(), "ssh-ed25519", nullptr, &k, err, sizeof err), 0) << err;
  struct signer {
    hostkey* k;
    int calls = 0;
    bool fail = false;
    static int sign(void* ctx, const char* alg, const uint8_t* d, size_t n, uint8_t* sig, size_t cap) {
      auto* s = static_cast<signer*>(ctx);
      s->calls++;
      if (s->fail) return -1;
      wbuf_scope b;
      if (key_sign(s->k, alg, d, n, &b.b) != 0 || b.b.len > cap) return -1;
      std::memcpy(sig, b.b.p, b.b.len);
      return static_cast<int>(b.b.len);
    }
  } sg{&k};
  const bytes blob(k.blob, k.blob + k.bloblen);
  bytes signed_req;
  serve([&](peer& p) {
    bytes q = p.expect(MSG_USERAUTH_REQUEST);
    EXPECT_EQ(auth_method_of(q), "publickey");
    p.send(msg(MSG_USERAUTH_PK_OK).str("ssh-ed25519").str(blob.data(), blob.size()));
    signed_req = p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_SUCCESS));
  });
  EXPECT_EQ(twsshc_auth_signer(&C, "tester", k.blob, k.bloblen, signer::sign, &sg), 0) << twsshc_last_error(&C);
  join();
  EXPECT_EQ(sg.calls, 1);
  EXPECT_EQ(C.login.auth_method, AUTH_SIGNER);
  // The signature verifies over the data RFC 4252 section 7 names.
  wbuf_scope data;
  wb_str(&data.b, C.conn.session_id, C.conn.sidlen);
  wb_u8(&data.b, MSG_USERAUTH_REQUEST);
  wb_cstr(&data.b, "tester");
  wb_cstr(&data.b, "ssh-connection");
  wb_cstr(&data.b, "publickey");
  wb_u8(&data.b, 1);
  wb_cstr(&data.b, "ssh-ed25519");
  wb_str(&data.b, k.blob, k.bloblen);
  size_t off = 1;
  for (int i = 0; i < 3; i++) take_str(signed_req, &off);
  off++;  // the boolean
  take_str(signed_req, &off);
  take_str(signed_req, &off);
  std::string sig = take_str(signed_req, &off);
  EXPECT_EQ(key_verify(k.blob, k.bloblen, "ssh-ed25519", reinterpret_cast<const uint8_t*>(sig.data()),
                       sig.size(), data.b.p, data.b.len),
            0);
  key_free(&k);
}

TEST_F(login, SignerThatCannotSignEndsWithTheKeyCode) {
  std::string pem = tw_test::key_fixture("ed25519");
  hostkey k{};
  char err[160];
  ASSERT_EQ(key_parse_private(pem.c_str(), "ssh-ed25519", nullptr, &k, err, sizeof err), 0) << err;
  const bytes blob(k.blob, k.blob + k.bloblen);
  serve([&](peer& p) {
    p.expect(MSG_USERAUTH_REQUEST);
    p.send(msg(MSG_USERAUTH_PK_OK).str("ssh-ed25519").str(blob.data(), blob.size()));
  });
  auto refuse = [](void*, const char*, const uint8_t*, size_t, uint8_t*, size_t) { return -1; };
  EXPECT_EQ(twsshc_auth_signer(&C, "tester", k.blob, k.bloblen, refuse, nullptr), TWSSHC_E_KEY);
  EXPECT_STREQ(twsshc_last_error(&C), "key sign failed");
  join();
  EXPECT_EQ(twsshc_auth_signer(&C, "tester", k.blob, 0, refuse, nullptr), TWSSHC_E_ARG);
  EXPECT_EQ(twsshc_auth_signer(&C, "tester", k.blob, k.bloblen, nullptr, nullptr), TWSSHC_E_ARG);
  key_free(&k);
}

// ---- channels against the scripted server ----

class channels : public scripted {};

TEST_F(channels, WriteWaitsForWindowAndCutsPackets) {
  std::vector<size_t> sizes;
  std::atomic<bool> stalled{false};
  serve([&](peer& p) {
    confirm_open(p, 65536);
    size_t got = 0;
    while (got < 65536) {
      bytes m = p.expect(MSG_CHANNEL_DATA);
      if (m.size() < 9) return;
      sizes.push_back(be32(m.data() + 5));
      got += sizes.back();
    }
    // The client must wait for window space now.
    stalled = p.next(200).empty();
    p.send(msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(1000000));
    while (got < 100000) {
      bytes m = p.expect(MSG_CHANNEL_DATA);
      if (m.size() < 9) return;
      sizes.push_back(be32(m.data() + 5));
      got += sizes.back();
    }
  });
  int ch = twsshc_channel_open(&C);
  ASSERT_EQ(ch, 0) << twsshc_last_error(&C);
  std::vector<uint8_t> data(100000, 7);
  EXPECT_EQ(twsshc_channel_write(&C, ch, data.data(), (int)data.size()), 100000);
  join();
  EXPECT_TRUE(stalled);
  ASSERT_GE(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 32704u);
  EXPECT_EQ(sizes[1], 32704u);
  EXPECT_EQ(sizes[2], 128u);
  size_t total = 0;
  for (size_t s : sizes) {
    EXPECT_LE(s, 32704u);
    total += s;
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(C.conn.ch[0].rwin, 1000000u - (100000u - 65536u));
}

TEST_F(channels, SubsystemRefusedAndAccepted) {
  struct {
    uint8_t reply;
    int want;
    const char* err;
  } cases[] = {{MSG_CHANNEL_FAILURE, -6, "subsystem: the server refused the sftp subsystem"},
               {MSG_CHANNEL_SUCCESS, 0, nullptr}};
  for (auto& tc : cases) {
    TearDown();
    SetUp();
    serve([&](peer& p) {
      confirm_open(p, 1 << 20);
      bytes m = p.expect(MSG_CHANNEL_REQUEST);
      EXPECT_EQ(m, msg(MSG_CHANNEL_REQUEST).u32(100).str("subsystem").u8(1).str("sftp").get());
      p.send(msg(tc.reply).u32(0));
    });
    int r = twsshc_subsystem_open(&C, "sftp");
    EXPECT_EQ(r, tc.want);
    if (tc.err) {
      EXPECT_STREQ(twsshc_last_error(&C), tc.err);
    }
    if (r >= 0) {
      EXPECT_EQ(C.conn.ch[r].kind, 1);
    }
    join();
  }
  EXPECT_EQ(twsshc_subsystem_open(&C, std::string(61, 's').c_str()), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "subsystem_open: bad name");
}

// The subsystem's first message follows the request at once when the
// server's window allows it, and waits for the window otherwise (OpenSSH
// opens a session channel's window only once the subsystem runs).
TEST_F(channels, SubsystemFirstMessageRidesBehindTheRequest) {
  const std::string init("\0\0\0\x05\x01\0\0\0\x03", 9);
  struct {
    const char* label;
    uint32_t window;
    uint8_t reply;
    int want;
    bool data_before_reply;
  } cases[] = {{"window granted", 1 << 20, MSG_CHANNEL_SUCCESS, 0, true},
               {"no window yet", 0, MSG_CHANNEL_SUCCESS, 0, false},
               {"refused", 1 << 20, MSG_CHANNEL_FAILURE, -6, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TearDown();
    SetUp();
    bool before = false, after = false;
    serve([&](peer& p) {
      confirm_open(p, tc.window);
      p.expect(MSG_CHANNEL_REQUEST);
      bytes d = p.next(tc.data_before_reply ? 3000 : 200);
      before = !d.empty() && d == msg(MSG_CHANNEL_DATA).u32(100).str(init).get();
      if (tc.window == 0) p.send(msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(1 << 20));
      p.send(msg(tc.reply).u32(0));
      if (!before && tc.reply == MSG_CHANNEL_SUCCESS)
        after = p.expect(MSG_CHANNEL_DATA) == msg(MSG_CHANNEL_DATA).u32(100).str(init).get();
    });
    EXPECT_EQ(twsshc_subsystem_open_with(&C, "sftp", init.data(), (int)init.size()), tc.want);
    join();
    EXPECT_EQ(before, tc.data_before_reply);
    EXPECT_EQ(after, !tc.data_before_reply);
  }
  EXPECT_EQ(twsshc_subsystem_open_with(&C, "sftp", nullptr, 3), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "subsystem_open: bad buffer");
}

TEST_F(channels, OpenRefusedByTheServer) {
  serve([&](peer& p) {
    p.expect(MSG_CHANNEL_OPEN);
    p.send(msg(MSG_CHANNEL_OPEN_FAILURE).u32(0).u32(4).str("no").str(""));
  });
  EXPECT_EQ(twsshc_channel_open(&C), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "channel open refused");
  EXPECT_EQ(C.conn.ch[0].used, 0);
}

// ---- exec ----

TEST(exec_quote, QuotingAndRoomRules) {
  struct {
    const char* arg;
    size_t cap;
    int want;
    const char* out;
  } cases[] = {
      {"", 3, -1, nullptr},
      {"", 4, 0, "''"},
      {"a", 4, -1, nullptr},
      {"a", 5, 0, "'a'"},
      {"it's", 64, 0, "'it'\\''s'"},
      {"'", 7, -1, nullptr},
      {"'", 8, 0, "''\\'''"},
      {"$(rm -rf ~) `x` \"q\" \n;|&", 64, 0, "'$(rm -rf ~) `x` \"q\" \n;|&'"},
      {nullptr, 64, -1, nullptr},
  };
  for (auto& tc : cases) {
    char out[64];
    EXPECT_EQ(twsshc_exec_argv_quote(tc.arg, out, tc.cap), tc.want) << (tc.arg ? tc.arg : "null")
                                                                    << " cap " << tc.cap;
    if (tc.out) {
      EXPECT_STREQ(out, tc.out);
    }
  }
}

TEST(exec_args, ArgumentVectorChecks) {
  twsshc_disconnect(&C);
  const char* ok[] = {"ls", "x"};
  EXPECT_EQ(twsshc_exec_argv(&C, 0, ok, 0, 0, 0), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "exec_argv: bad argv");
  std::vector<const char*> many(65, "a");
  EXPECT_EQ(twsshc_exec_argv(&C, 0, many.data(), 65, 0, 0), -1);
  EXPECT_EQ(twsshc_exec_argv(&C, 0, nullptr, 1, 0, 0), -1);
  const char* withnull[] = {"ls", nullptr};
  EXPECT_EQ(twsshc_exec_argv(&C, 0, withnull, 2, 0, 0), 128);
  EXPECT_STREQ(twsshc_last_error(&C), "exec_argv: NULL element at 1");
  std::string big(2000, 'z');
  std::vector<const char*> longv(3, big.c_str());
  EXPECT_EQ(twsshc_exec_argv(&C, 0, longv.data(), 3, 0, 0), 129);
  EXPECT_STREQ(twsshc_last_error(&C), "exec_argv: command too long");
  EXPECT_EQ(twsshc_exec_argv(&C, 0, ok, 2, 0, 0), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "exec: bad channel");
  std::string c4096(4096, 'c'), c4097(4097, 'c');
  EXPECT_EQ(twsshc_exec(&C, 0, c4097.c_str(), 0, 0), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "exec: bad command");
  EXPECT_EQ(twsshc_exec(&C, 0, c4096.c_str(), 0, 0), -1);
  EXPECT_STREQ(twsshc_last_error(&C), "exec: bad channel");
}

class exec_script : public scripted {
 protected:
  // Serves one exec: checks the command, sends `out` in 32 KiB packets
  // within the window, `err` as extended data, then the ending.
  void serve_exec(std::string want_cmd, std::string out, std::string err, msg ending,
                  bool close = true) {
    // The script captures by value because it goes on running after serve_exec() has returned;
    // references to the parameters would dangle.
    serve([=](peer& p) {
      confirm_open(p, 1 << 20);
      bytes m = p.expect(MSG_CHANNEL_REQUEST);
      EXPECT_EQ(m, msg(MSG_CHANNEL_REQUEST).u32(100).str("exec").u8(1).str(want_cmd).get());
      p.send(msg(MSG_CHANNEL_SUCCESS).u32(0));
      // Starts at the window the client announces when it opens the channel. The script keeps its
      // own count and waits for adjustments whenever the next packet does not fit, as a real
      // server has to.
      uint32_t win = 2097152;
      size_t off = 0;
      while (off < out.size()) {
        size_t n = std::min<size_t>(32768, out.size() - off);
        while (win < n) {
          bytes a = p.expect(MSG_CHANNEL_WINDOW_ADJUST);
          if (a.size() < 9) return;
          win += be32(a.data() + 5);
        }
        p.send(msg(MSG_CHANNEL_DATA).u32(0).str(out.data() + off, n));
        win -= (uint32_t)n;
        off += n;
      }
      // Extended data of type 1 is the standard error stream.
      if (!err.empty()) p.send(msg(MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(1).str(err));
      // An ending of just the type byte means "send no exit report"; the timeout case passes a
      // bare MSG_IGNORE for this.
      if (!ending.get().empty() && ending.get().size() > 1) p.send(ending);
      if (close) {
        p.send(msg(MSG_CHANNEL_EOF).u32(0));
        p.send(msg(MSG_CHANNEL_CLOSE).u32(0));
      }
      // In the timeout case no close is sent. This wait of up to 500 ms outlasts the client's
      // limit of 300 ms, so the script is still there when the client gives up.
      p.next(500);
    });
  }
};

TEST_F(exec_script, StatusOutputAndErrorOutput) {
  serve_exec("'printf' 'it'\\''s'", "twenty bytes exactly", "warn",
             msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-status").u8(0).u32(3));
  int ch = twsshc_channel_open(&C);
  ASSERT_EQ(ch, 0);
  const char* argv[] = {"printf", "it's"};
  EXPECT_EQ(twsshc_exec_argv(&C, ch, argv, 2, 5000, 0), 3);
  EXPECT_STREQ(twsshc_exec_stdout(&C), "twenty bytes exactly");
  EXPECT_STREQ(twsshc_exec_stderr(&C), "warn");
  EXPECT_EQ(C.conn.ch[0].close_sent, 1);
}

TEST_F(exec_script, SignalTimeoutAndLimit) {
  struct {
    const char* name;
    std::string out;
    msg ending;
    int timeout_ms;
    int max_out;
    int want;
  } cases[] = {
      {"signal", "", msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-signal").u8(0).str("KILL").u8(0).str("").str(""),
       5000, 0, 127},
      {"timeout", "partial", msg(MSG_IGNORE), 300, 0, 124},
      // The limit wins over a clean exit, also when all output came in the
      // same read as the exit status.
      {"limit", std::string(5000, 'o'), msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-status").u8(0).u32(0),
       5000, 1000, 125},
      // Output larger than one window keeps flowing.
      {"big", std::string(5 << 20, 'b'), msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-status").u8(0).u32(0),
       10000, 0, 0},
  };
  for (auto& tc : cases) {
    TearDown();
    SetUp();
    serve_exec("cmd", tc.out, "", tc.ending, tc.want != 124);
    int ch = twsshc_channel_open(&C);
    ASSERT_EQ(ch, 0) << tc.name;
    EXPECT_EQ(twsshc_exec(&C, ch, "cmd", tc.timeout_ms, tc.max_out), tc.want) << tc.name;
    if (tc.want == 0) {
      EXPECT_EQ(C.conn.exec_out.len, tc.out.size());
    }
  }
}

TEST_F(exec_script, OutputAfterTheExitStatusIsKept) {
  // The exit report may overtake output the server held back for window.
  serve([](peer& p) {
    confirm_open(p, 1 << 20);
    p.expect(MSG_CHANNEL_REQUEST);
    p.send(msg(MSG_CHANNEL_DATA).u32(0).str("first "));
    p.send(msg(MSG_CHANNEL_REQUEST).u32(0).str("exit-status").u8(0).u32(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.send(msg(MSG_CHANNEL_DATA).u32(0).str("last"));
    p.send(msg(MSG_CHANNEL_EOF).u32(0));
    p.send(msg(MSG_CHANNEL_CLOSE).u32(0));
    p.next(500);
  });
  int ch = twsshc_channel_open(&C);
  ASSERT_EQ(ch, 0);
  EXPECT_EQ(twsshc_exec(&C, ch, "cmd", 5000, 0), 7);
  EXPECT_STREQ(twsshc_exec_stdout(&C), "first last");
}

// ---- reconnect and self-test ----

TEST(reconnect, NeedsAPreviousConnectionAndKeepsALiveOne) {
  twsshc_disconnect(&C);
  char saved[sizeof C.login.host];
  std::memcpy(saved, C.login.host, sizeof saved);
  C.login.host[0] = 0;
  EXPECT_EQ(twsshc_reconnect(&C, 0), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "reconnect: no previous connection");
  std::memcpy(C.login.host, saved, sizeof saved);

  twsshc_test_skip_kex(&C, 1, "tester");
  std::snprintf(C.login.host, sizeof C.login.host, "127.0.0.1");
  wb_reset(&C.conn.out);
  EXPECT_EQ(twsshc_reconnect(&C, 0), 0);
  EXPECT_EQ(C.conn.out.len, 0u);
  twsshc_disconnect(&C);
  C.test.fuzz = 0;
  C.test.test_skip_kex = 0;
  std::memcpy(C.login.host, saved, sizeof saved);
}

TEST(selftest, KnownAnswersPass) { EXPECT_EQ(twsshc_selftest(&C), 0) << twsshc_last_error(&C); }

}  // namespace

namespace {

// ---- the write queue: answers from the receive path, failed sends ----

// What the receive path answers waits in the queue until the wait loop (or
// the next send) writes it, in order.
TEST_F(scripted, AnswersOfReceivedPacketsAreWrittenByTheWaitLoopInOrder) {
  peer p(server_fd_);
  bytes f = frame(msg(MSG_GLOBAL_REQUEST).str("x").u8(1).get());
  ASSERT_EQ(conn_feed(&C, f.data(), f.size()), 0);
  EXPECT_GT(C.conn.txq.len, 0u);
  EXPECT_TRUE(p.next(50).empty()) << "written from inside dispatch";
  ASSERT_EQ(wait_pump(&C, "test"), 0) << twsshc_last_error(&C);
  EXPECT_EQ(C.conn.txq.len, 0u);
  EXPECT_EQ(p.next(), bytes{MSG_REQUEST_FAILURE});

  // A send outside the receive path writes what is queued first.
  ASSERT_EQ(conn_feed(&C, f.data(), f.size()), 0);
  const uint8_t ignore[] = {MSG_IGNORE};
  send_raw_packet(&C, ignore, sizeof ignore);
  EXPECT_EQ(p.next(), bytes{MSG_REQUEST_FAILURE});
  EXPECT_EQ(p.next(), bytes{MSG_IGNORE});
}

// A send that fails keeps the system's reason, and the operation that waits
// next reports it.  A channel write still hands over all its bytes; the read
// of the answer says why the connection ended.
TEST_F(scripted, FailedSendReportsTheReason) {
  struct {
    const char* label;
    std::function<int()> op;
    int want;
    const char* err;
  } cases[] = {
      {"channel open", [] { return twsshc_channel_open(&C); }, -3, "channel open: send failed: Broken pipe"},
      {"channel write, then read",
       [] {
         chan_state& h = C.conn.ch[0];
         h = chan_state{};
         h.used = h.open = 1;
         h.rid = 5;
         h.rwin = 1000;
         if (twsshc_channel_write(&C, 0, "x", 1) != 1) return -100;
         char b[8];
         return twsshc_channel_read(&C, 0, b, sizeof b, 100);
       },
       -3, "channel_read: send failed: Broken pipe"},
  };
  close(server_fd_);
  server_fd_ = -1;
  int sv[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.op(), c.want);
    EXPECT_STREQ(twsshc_last_error(&C), c.err);
    EXPECT_STREQ(C.conn.why, "send failed: Broken pipe");
    EXPECT_EQ(twsshc_is_connected(&C), 0);
    // The next case starts on a fresh connection whose server is gone.
    twsshc_disconnect(&C);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    twsshc_test_skip_kex(&C, 0, "tester");
    C.test.fuzz = 0;
    C.conn.s = sv[0];
  }
}

}  // namespace
