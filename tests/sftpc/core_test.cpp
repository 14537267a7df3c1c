// Session core: record initialisation, names of codes, reply reading,
// the request/answer exchange, attribute decoding and the fake reply queue.
#include <string>
#include <vector>

#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

// The code strings are indexed by the negated result code, so their order is the contract: -5 must
// give "NOTFOUND". -15 and 1 lie just outside the range on either side and must give "UNKNOWN".
TEST(Names, ResultCodesAndStatuses) {
  const char *codes[] = {"OK",       "NETWORK", "HOSTKEY",     "AUTH",  "PROTOCOL",
                         "NOTFOUND", "PERM",    "NO_SESSION",  "INVALID_ARG", "LIMIT",
                         "UNSUPPORTED", "BUFFER", "EOF", "OOM", "BUSY"};
  for (int i = 0; i <= 14; ++i) EXPECT_STREQ(twsftpc_strerror(-i), codes[i]);
  EXPECT_STREQ(twsftpc_strerror(-15), "UNKNOWN");
  EXPECT_STREQ(twsftpc_strerror(1), "UNKNOWN");
  struct {
    unsigned st;
    const char *name;
    int code;
  } st[] = {{0, "OK", 0},
            {1, "EOF", -12},
            {2, "NO_SUCH_FILE", -5},
            {3, "PERMISSION_DENIED", -6},
            {4, "FAILURE", -4},
            {5, "BAD_MESSAGE", -4},
            {6, "NO_CONNECTION", -4},
            {7, "CONNECTION_LOST", -4},
            {8, "OP_UNSUPPORTED", -10},
            {9, "UNKNOWN", -4},
            {0xffffffffu, "UNKNOWN", -4}};
  // Only statuses 0 to 3 and 8 have result codes of their own; the rest fold into -4. 9 is the
  // first number past the named statuses and 0xffffffff the largest a 32-bit field can carry, so
  // both must take the fallback.
  for (const auto &c : st) {
    EXPECT_STREQ(twsftpc_status_name(c.st), c.name);
    EXPECT_EQ(err_of_status(c.st), c.code) << c.st;
  }
  EXPECT_STREQ(twsftpc_version(), "1.0.0");
  EXPECT_EQ(sftpc_read_only_q(), 1);
}

TEST(Record, InitialState) {
  reset_library();
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(G.inited, 0);
  EXPECT_EQ(sftpc_timeout(G), 15000);
  EXPECT_EQ(sftpc_chan(G), -1);
  EXPECT_EQ(sftpc_mode(G), sf_mode::ssh);
  EXPECT_EQ(G.pipeline, 16);
  g_session_clear(G);
  // Ids start at 1 on a cleared session, which is what lets the exchange tests write their replies
  // in advance with fixed ids. Taking one changes the session, so the library is reset again
  // below.
  EXPECT_EQ(sftpc_take_id(G), 1u);
  EXPECT_STREQ(twsftpc_list_json(), "{}");
  reset_library();
}

using Exchange = RawSession;

TEST_F(Exchange, RequestPacketIsFramedWithLengthTypeAndId) {
  sf_buf body{};
  sf_buf_cstr(&body, "/a/b");
  sf_rep r{};
  // The answer is queued before the request goes out, so its id has to be predicted: this is the
  // first request of the session, hence 1.
  reply(pkt(SSH_FXP_NAME, 1, be32(0)));
  ASSERT_EQ(roundtrip(G, SSH_FXP_REALPATH, &body, &r, 100), 0);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_REALPATH, 1, str("/a/b")));
  EXPECT_EQ(r.type, SSH_FXP_NAME);
  EXPECT_EQ(r.id, 1u);
  // The reader is left behind the 4-byte length, the type byte and the 4-byte id: 4 + 1 + 4 = 9.
  EXPECT_EQ(r.rd.pos(), 9u);
  rep_free(&r);
  sf_buf_free(&body);
  EXPECT_EQ(G.sess.next_id, 2u);
  EXPECT_EQ(G.sess.frames, 1);
}

TEST_F(Exchange, PacketEndRefusesShortAndOutOfMemoryPackets) {
  sf_buf b{};
  // Four bytes cover only the length field, with no type or id behind it, so the packet is refused
  // before anything is written.
  sf_buf_u32(&b, 0);
  EXPECT_EQ(pkt_end_send(G, &b), -4);
  EXPECT_STREQ(twsftpc_last_error(), "internal: short packet");
  // pkt_end_send releases the buffer on failure too, which is why b can go straight into pkt_begin
  // below.
  EXPECT_EQ(b.p, nullptr);
  pkt_begin(&b, SSH_FXP_STAT, 9);
  // Setting the flag by hand imitates an append that failed to allocate; the error surfaces only
  // when the packet is finished.
  b.oom = 1;
  EXPECT_EQ(pkt_end_send(G, &b), -13);
  EXPECT_STREQ(twsftpc_last_error(), "out of memory building a packet");
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(sent.n, 0u);
}

TEST_F(Exchange, SkipsStaleRepliesAndStatusesOfOtherIds) {
  // A DATA of another id is skipped; the next reply with our id answers.
  reply(data_rep(77, "old") + handle_rep(1, "H"));
  sf_rep r{};
  ASSERT_EQ(roundtrip(G, SSH_FXP_OPEN, nullptr, &r, 100), 0);
  EXPECT_EQ(r.type, SSH_FXP_HANDLE);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  // A STATUS carrying another request's id answers nothing, whatever its
  // code: neither the EOF nor the failure reaches this request.
  G.last_status = 7;
  reply(status(1234, 1, "eof") + status(99, 4, "not yours") + status(2, 1, "eof"));
  // The previous exchange used id 1, so this one waits for 2. EOF comes back as 0 with the STATUS
  // reply kept for the caller, unlike the error statuses, which become negative codes.
  ASSERT_EQ(roundtrip(G, SSH_FXP_READ, nullptr, &r, 100), 0);
  EXPECT_EQ(r.type, SSH_FXP_STATUS);
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.rd.pos(), 9u);  // back on the status code
  // rep_status peeks: the u32 read on the next line still finds the code at the same position.
  EXPECT_EQ(rep_status(&r), 1u);
  EXPECT_EQ(r.rd.u32(), 1u);
  EXPECT_TRUE(r.rd.ok());
  EXPECT_EQ(G.last_status, 1u);
  rep_free(&r);
}

TEST_F(Exchange, StatusWithoutCodeIsAProtocolFailure) {
  struct {
    const char *label;
    std::string body;  // behind the id
  } cases[] = {
      {"empty", ""},
      {"two_bytes", "ab"},
      {"three_bytes", "abc"},
  };
  // A failed exchange uses up its id as well, so the expected id advances with every case and is 4
  // after the loop.
  unsigned id = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // A value that no case sends, so the check below can tell an untouched last_status from one
    // that was overwritten.
    G.last_status = 7;
    reply(pkt(SSH_FXP_STATUS, id++, c.body));
    sf_rep r{};
    EXPECT_EQ(roundtrip(G, SSH_FXP_STAT, nullptr, &r, 100), -4);
    EXPECT_STREQ(twsftpc_last_error(), "STATUS without a code");
    EXPECT_EQ(G.last_status, 7u);
    EXPECT_EQ(r.body.p, nullptr);
  }
  // Too short to carry even an id: no answer of this request, which then
  // takes the next reply that is.
  reply(be32(1) + std::string(1, static_cast<char>(SSH_FXP_STATUS)) + status(id, 0, ""));
  sf_rep r{};
  ASSERT_EQ(roundtrip(G, SSH_FXP_STAT, nullptr, &r, 100), 0);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(G.last_status, 0u);
  rep_free(&r);
}

TEST_F(Exchange, ErrorStatusesMapToCodesWithTheirMessage) {
  struct {
    unsigned st;
    std::string msg;
    int code;
    std::string want;
  } cases[] = {
      {2, "no such file", -5, "status NO_SUCH_FILE: no such file"},
      {3, "denied", -6, "status PERMISSION_DENIED: denied"},
      {4, "", -4, "status FAILURE: "},
      {8, "ro", -10, "status OP_UNSUPPORTED: ro"},
      {42, "odd", -4, "status UNKNOWN: odd"},
      {2, std::string(300, 'm'), -5, "status NO_SUCH_FILE: " + std::string(200, 'm')},
  };
  // The long case shows the limit on the kept text: of 300 message bytes, 200 reach the error
  // string. The name in front does not count towards it.
  unsigned id = 1;
  for (const auto &c : cases) {
    reply(status(id++, c.st, c.msg));
    sf_rep r{};
    EXPECT_EQ(roundtrip(G, SSH_FXP_STAT, nullptr, &r, 100), c.code);
    EXPECT_EQ(twsftpc_last_code(), c.code);
    EXPECT_EQ(twsftpc_last_error(), c.want);
    EXPECT_EQ(twsftpc_last_status(), c.st);
    EXPECT_EQ(r.body.p, nullptr);
  }
  // A message whose bytes are cut short shows as empty.
  reply(pkt(SSH_FXP_STATUS, id, be32(2) + be32(50) + "abc"));
  sf_rep r{};
  // The string announces 50 bytes but 3 follow. The status code was already decoded by then, so
  // the result is still -5 and only the text is lost.
  EXPECT_EQ(roundtrip(G, SSH_FXP_STAT, nullptr, &r, 100), -5);
  EXPECT_STREQ(twsftpc_last_error(), "status NO_SUCH_FILE: ");
}

TEST_F(Exchange, ReplyLengthLimits) {
  sf_rep r{};
  reply(be32(0) + "x");
  EXPECT_EQ(rep_read(G, &r, 100), -4);
  EXPECT_STREQ(twsftpc_last_error(), "reply length 0 out of range");
  // Discards whatever the refused frame left queued, so that the next read starts on a length
  // field.
  sftpc_test_drop_replies(G);
  reply(be32(262145) + "x");
  EXPECT_EQ(rep_read(G, &r, 100), -4);
  EXPECT_STREQ(twsftpc_last_error(), "reply length 262145 out of range");
  sftpc_test_drop_replies(G);
  // The length field counts everything behind itself: type 1, id 4, string length 4 and 262135
  // data bytes make exactly 262144, the largest length accepted.
  std::string big = pkt(SSH_FXP_DATA, 5, str(std::string(262144 - 9, 'd')));
  ASSERT_EQ(sf_reader(reinterpret_cast<const unsigned char *>(big.data()), 4).u32(), 262144u);
  reply(big);
  ASSERT_EQ(rep_read(G, &r, 100), 0);
  // The body keeps the length field in front, so it holds 4 + 262144 bytes. The check two lines
  // down needs one more zero byte behind them, not counted in n.
  EXPECT_EQ(r.body.n, 262148u);
  EXPECT_EQ(r.id, 5u);
  EXPECT_EQ(r.body.p[r.body.n], 0);
  rep_free(&r);
}

// The first reply takes 4 + 1 + 4 + 4 + 6 = 19 bytes, written as 5 + 14 below, and the second 20.
// Cuts run from 0 to 38, so the second reply is never complete, while the first is readable from
// cut 19 on.
TEST_F(Exchange, EveryTruncationFailsCleanly) {
  const std::string whole = handle_rep(1, "HANDLE") + data_rep(2, "payload");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    sftpc_test_drop_replies(G);
    reply(whole.substr(0, cut));
    sf_rep r{};
    int rc = rep_read(G, &r, 100);
    if (cut < 5 + 14) {
      EXPECT_EQ(rc, -4) << cut;
      EXPECT_STREQ(twsftpc_last_error(), "fake reply short");
      EXPECT_EQ(r.body.p, nullptr);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(r.type, SSH_FXP_HANDLE);
      EXPECT_EQ(rep_read(G, &r, 100), -4);
      EXPECT_STREQ(twsftpc_last_error(), "fake reply short");
    }
    rep_free(&r);
  }
}

TEST_F(Exchange, RepliesFedInPiecesDecodeTheSame) {
  const std::string whole = handle_rep(1, "H1") + data_rep(2, "abc") + status(3, 1);
  // One byte per call means that no frame, nor even a length field, arrives whole; rep_read has to
  // join the pieces itself.
  for (size_t i = 0; i < whole.size(); ++i) reply(whole.substr(i, 1));
  std::vector<unsigned> types;
  sf_rep r{};
  while (sftpc_test_pending(G) > 0) {
    ASSERT_EQ(rep_read(G, &r, 100), 0);
    types.push_back(r.type);
  }
  rep_free(&r);
  EXPECT_EQ(types, (std::vector<unsigned>{SSH_FXP_HANDLE, SSH_FXP_DATA, SSH_FXP_STATUS}));
}

// Offsets in this reply: 7 at 9, the string length at 13, "abcd" at 17, 3 at 21, end at 25. A
// failed read makes the reader fail for good, so each overrun is tried on a copy.
TEST_F(Exchange, ReaderStaysInsideTheReply) {
  reply(pkt(SSH_FXP_NAME, 1, be32(7) + str("abcd") + be32(3)));
  sf_rep r{};
  ASSERT_EQ(rep_read(G, &r, 100), 0);
  sf_reader &rd = r.rd;
  EXPECT_EQ(rd.u32(), 7u);
  char s[8];
  {
    sf_reader t = rd;  // a copy reads ahead; rd stays on the string
    t.str_copy(s, 4);  // 4 bytes do not fit below cap 4
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.pos(), 17u);  // the length field was consumed
    EXPECT_EQ(t.u32(), 0u);   // and nothing is read after a failure
    EXPECT_EQ(t.pos(), 17u);
  }
  rd.str_copy(s, 5);
  ASSERT_TRUE(rd.ok());
  EXPECT_STREQ(s, "abcd");
  // Four bytes are left here, so reading 8 or skipping 5 both overrun. The unary plus turns each
  // lambda into a plain function pointer, giving the list a single element type.
  for (auto over : {+[](sf_reader &t) { t.u64(); }, +[](sf_reader &t) { t.skip(5); }}) {
    sf_reader t = rd;
    over(t);
    EXPECT_FALSE(t.ok());
  }
  EXPECT_EQ(rd.u32(), 3u);
  EXPECT_EQ(rd.left(), 0u);
  EXPECT_TRUE(rd.done());
  // Skipping nothing at the very end is no overrun, whereas the string read after it fails for
  // want of a length field.
  rd.skip(0);
  EXPECT_TRUE(rd.ok());
  rd.str_copy(s, 8);
  EXPECT_FALSE(rd.ok());
  rep_free(&r);
}

// One ATTRS body and what must be decoded from it. A size or mtime of -1 and perms of 0 mean that
// the field did not arrive; a time of 0 is a real value and stays 0.
struct AttrCase {
  const char *what;
  std::string bytes;
  int rc;
  long long size, mtime;
  unsigned perms;
  int is_dir;
};

TEST_F(Exchange, AttributeDecoding) {
  // Flag 0x80000000 announces extension pairs and 0x4 the permissions. The count of 2 is followed
  // by two type and data strings, which the parser has to step over.
  const std::string ext = be32(0x80000000u | 0x4) + be32(0100644) + be32(2) + str("t1") +
                          str("d1") + str("t2") + str("d2");
  // is_dir is 1 for whatever is neither a regular file nor a link, including devices, sockets and
  // entries without a file type, but 0 when decoding fails. Fields read before a cut keep their
  // values: "perms cut" still reports size 4.
  const AttrCase cases[] = {
      {"no flags", be32(0), 0, -1, -1, 0, 1},
      {"file", attrs(10, 0100644, 1234), 0, 10, 1234, 0100644, 0},
      {"folder", attrs(-1, 040755, 5), 0, -1, 5, 040755, 1},
      {"link", attrs(3, 0120777, -1), 0, 3, -1, 0120777, 0},
      {"block device", attrs(-1, 060600, -1), 0, -1, -1, 060600, 1},
      {"socket", attrs(-1, 0140600, -1), 0, -1, -1, 0140600, 1},
      {"mode bits only", attrs(-1, 0644, -1), 0, -1, -1, 0644, 1},
      {"uid/gid skipped", be32(0x3) + be64(9) + be32(1) + be32(2), 0, 9, -1, 0, 1},
      {"extensions", ext, 0, -1, -1, 0100644, 0},
      {"time 0", be32(0x8) + be32(0) + be32(0), 0, -1, 0, 0, 1},
      {"size cut", be32(0x1) + be32(0), -1, -1, -1, 0, 0},
      {"perms cut", be32(0x5) + be64(4) + "\x01", -1, 4, -1, 0, 0},
      {"no flags word", "", -1, -1, -1, 0, 0},
      {"ext type of 256 bytes", be32(0x80000000u) + be32(1) + str(std::string(256, 't')) + str("d"),
       -1, -1, -1, 0, 0},
      {"ext of 255 bytes", be32(0x80000000u) + be32(1) + str(std::string(255, 't')) +
                               str(std::string(255, 'd')), 0, -1, -1, 0, 1},
      {"unknown flags ignored", be32(0x70), 0, -1, -1, 0, 1},
  };
  for (const auto &c : cases) {
    sftpc_test_drop_replies(G);
    reply(pkt(SSH_FXP_ATTRS, 1, c.bytes));
    sf_rep r{};
    ASSERT_EQ(rep_read(G, &r, 100), 0);
    // Filling the record with 99 shows that attrs_parse sets all four fields itself, even when it
    // returns -1.
    sf_attrs a{99, 99, 99, 99};
    EXPECT_EQ(attrs_parse(r.rd, &a), c.rc) << c.what;
    EXPECT_EQ(a.size, c.size) << c.what;
    EXPECT_EQ(a.mtime, c.mtime) << c.what;
    EXPECT_EQ(a.perms, c.perms) << c.what;
    EXPECT_EQ(a.is_dir, c.is_dir) << c.what;
    rep_free(&r);
  }
}

TEST_F(Exchange, QueueKeepsUnreadRepliesInOrderAcrossManyReads) {
  // Many small replies read one by one: the queue is consumed in order and
  // the consumed front is dropped without disturbing what is left.
  std::string all;
  // Each reply has 13 bytes of framing plus 0 to 6 of data, so frame sizes keep changing: reply 20
  // carries 20 % 7 = 6 bytes and is 19 long. A slip in the queue position would soon show as a
  // wrong id or size.
  for (unsigned i = 0; i < 20000; ++i) all += data_rep(i, std::string(i % 7, 'x'));
  reply(all);
  sf_rep r{};
  for (unsigned i = 0; i < 20000; ++i) {
    if (i == 10000) reply(status(99999, 1));  // appended while half consumed
    ASSERT_EQ(rep_read(G, &r, 100), 0);
    ASSERT_EQ(r.id, i);
    ASSERT_EQ(r.body.n, 13 + i % 7);
  }
  ASSERT_EQ(rep_read(G, &r, 100), 0);
  EXPECT_EQ(r.id, 99999u);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  EXPECT_EQ(rep_read(G, &r, 100), -4);
  rep_free(&r);
}

TEST(Transport, NotConnectedSshFailsLikeTheChannel) {
  reset_library();
  g_init(G);
  G.sess.chan = 3;  // the SSH client has no such channel
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_STAT, 1);
  sf_buf_cstr(&b, "/");
  EXPECT_EQ(pkt_end_send(G, &b), -1);
  // Only the prefix is compared, since the rest of the text comes from the SSH layer; rfind with
  // position 0 matches at the start of the string only.
  EXPECT_EQ(std::string(twsftpc_last_error()).rfind("channel write: ", 0), 0u)
      << twsftpc_last_error();
  unsigned char buf[5];
  EXPECT_EQ(sftpc_io_read(G, buf, 5, 10), -1);
  std::string e = twsftpc_last_error();
  // The read may report either an EOF or an error for such a channel, and both count as -1.
  EXPECT_TRUE(e == "channel EOF" || e.rfind("channel read: ", 0) == 0) << e;
  // A packet whose write failed is not counted as a frame.
  EXPECT_EQ(G.sess.frames, 0);
  reset_library();
}

TEST(Transport, FakeModeWithoutTreeFails) {
  reset_library();
  g_init(G);
  // Selects the fake server directly, without the twsftpc_use_fake call that would give it a tree,
  // so sending the request fails with -4.
  G.mode = sf_mode::fake;
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_STAT, 1);
  sf_buf_cstr(&b, "/");
  EXPECT_EQ(pkt_end_send(G, &b), -4);
  EXPECT_STREQ(twsftpc_last_error(), "fake server failed");
  reset_library();
}

}  // namespace
