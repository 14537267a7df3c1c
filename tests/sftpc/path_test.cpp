// Path queries: the stat JSON, REALPATH and READLINK answers, caller buffers
// and malformed replies.
#include <cstring>
#include <string>

#include "sftpc_test_util.h"
#include "base/tw_json.h"

using namespace sftpc_test;

namespace {

using Path = RawSession;

// Replies are queued before the call that reads them, and the second field of each is a request id
// that must match: ids start at 1 in a new session and go up by one with each request.
TEST_F(Path, StatJsonKeysInOrder) {
  // Octal 0100644 is the 33188 expected below, and the mtime of 1234567 seconds comes out as
  // 1234567000 milliseconds.
  reply(pkt(SSH_FXP_ATTRS, 1, attrs(10, 0100644, 1234567)));
  char out[256];
  // The doubled and trailing slashes are dropped before sending, so the request and the JSON both
  // carry /x/f.txt.
  ASSERT_EQ(twsftpc_stat("//x/f.txt/", out, sizeof out), 0);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_STAT, 1, str("/x/f.txt")));
  EXPECT_STREQ(out,
               "{\"path\":\"/x/f.txt\",\"folder\":false,\"size\":10,\"mtime_ms\":1234567000,"
               "\"permissions\":33188}");
  // With a flags word of 0 the reply holds no attributes: size and mtime_ms are left out instead
  // of shown as 0, permissions reads 0 and the entry counts as a folder.
  reply(pkt(SSH_FXP_ATTRS, 2, be32(0)));
  ASSERT_EQ(twsftpc_stat("/q\"\x01", out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"path\":\"/q\\\"\\u0001\",\"folder\":true,\"permissions\":0}");
}

// A path that is not UTF-8 is shown with U+FFFD and given exactly as hex,
// so the stat JSON stays valid UTF-8.
TEST_F(Path, StatJsonOfAPathThatIsNotUtf8) {
  reply(pkt(SSH_FXP_ATTRS, 1, be32(0)));
  char out[256];
  // Only the byte ff is replaced, by ef bf bd; the valid pair c3 a9 after it passes unchanged. The
  // hex holds all five original bytes.
  ASSERT_EQ(twsftpc_stat("/a\xff\xc3\xa9", out, sizeof out), 0);
  EXPECT_STREQ(out,
               "{\"path\":\"/a\xef\xbf\xbd\xc3\xa9\",\"path_hex\":\"2f61ffc3a9\",\"folder\":true,"
               "\"permissions\":0}");
  tw_json::Document d;
  EXPECT_TRUE(tw_json::parse(out, d, true));
}

TEST_F(Path, StatHonoursTheCallersBuffer) {
  const std::string want = "{\"path\":\"/f\",\"folder\":false,\"size\":1,\"permissions\":33188}";
  char out[128];
  // The fill makes a partial write visible: a refused call must leave the first byte as '#'.
  memset(out, '#', sizeof out);
  reply(pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)));
  // The text is 57 characters, so 57 bytes lack room for the NUL and fail, while 58 succeed below.
  EXPECT_EQ(twsftpc_stat("/f", out, static_cast<int>(want.size())), -11);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(std::string(twsftpc_last_error()),
            "stat: buffer too small, " + std::to_string(want.size() + 1) + " bytes needed");
  reply(pkt(SSH_FXP_ATTRS, 2, attrs(1, 0100644, -1)));
  ASSERT_EQ(twsftpc_stat("/f", out, static_cast<int>(want.size() + 1)), 0);
  EXPECT_EQ(std::string(out), want);
  // Without a buffer the STAT is still sent, and the size it needs is told.
  clear_sent();
  // A stale message and a code of 0 are planted so that the checks below pass only if the call
  // sets both itself.
  sf_set_error(G, "%s", "kept");
  sf_set_code(G, 0);
  reply(pkt(SSH_FXP_ATTRS, 3, attrs(1, 0100644, -1)));
  EXPECT_EQ(twsftpc_stat("/f", nullptr, 10), -11);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_STAT, 3, str("/f")));
  EXPECT_EQ(std::string(twsftpc_last_error()),
            "stat: buffer too small, " + std::to_string(want.size() + 1) + " bytes needed");
  EXPECT_EQ(twsftpc_last_code(), -11);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
}

TEST_F(Path, StatFailures) {
  // STATUS OK is still an error for STAT, since it brings no attributes. In the truncated case
  // flag 1 promises an 8-byte size but only 4 bytes follow.
  struct {
    std::string reply;
    int code;
    const char *msg;
  } cases[] = {
      {pkt(SSH_FXP_NAME, 1, be32(0)), -4, "STAT answered 104"},
      {status(1, 0), -4, "STAT answered 101"},
      {pkt(SSH_FXP_ATTRS, 1, be32(1) + be32(0)), -4, "ATTRS truncated"},
      {status(1, 2, "nope"), -5, "status NO_SUCH_FILE: nope"},
      {status(1, 3, "perm"), -6, "status PERMISSION_DENIED: perm"},
  };
  for (const auto &c : cases) {
    // Every scripted reply has id 1, so each case needs a new session whose first request gets
    // that id.
    TearDown();
    SetUp();
    reply(c.reply);
    char out[64];
    EXPECT_EQ(twsftpc_stat("/p", out, sizeof out), c.code);
    EXPECT_STREQ(twsftpc_last_error(), c.msg);
  }
  // The slash makes this 2048 bytes, which is over the limit. The path is judged before the
  // missing buffer, hence -8 and not -11.
  EXPECT_EQ(twsftpc_stat(("/" + std::string(2047, 'p')).c_str(), nullptr, 0), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path too long");
  G.sess.connected = 0;
  EXPECT_EQ(twsftpc_stat("/p", nullptr, 0), -7);
  EXPECT_STREQ(twsftpc_last_error(), "not connected");
  reset_library();
  // No connect follows the reset, yet the null path is what gets reported: arguments are checked
  // before the connection.
  EXPECT_EQ(twsftpc_stat(nullptr, nullptr, 0), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path: NULL");
}

TEST_F(Path, RealpathAndReadlinkAnswers) {
  char out[64];
  // The count says 2 but one entry and junk follow: only the first name is read, and what comes
  // after it is ignored.
  reply(pkt(SSH_FXP_NAME, 1, be32(2) + name_entry("/home/u/a/b", be32(0)) + "junk"));
  ASSERT_EQ(twsftpc_realpath("a//b/", out, sizeof out), 0);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_REALPATH, 1, str("/a/b")));
  EXPECT_STREQ(out, "/home/u/a/b");
  clear_sent();
  reply(pkt(SSH_FXP_NAME, 2, be32(1) + name_entry("target", be32(0))));
  ASSERT_EQ(twsftpc_readlink("/l", out, sizeof out), 0);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_READLINK, 2, str("/l")));
  EXPECT_STREQ(out, "target");
  // A STATUS OK answers with the empty text.
  reply(status(3, 0));
  // The 'x' shows that the empty answer really writes a NUL at the start.
  out[0] = 'x';
  ASSERT_EQ(twsftpc_readlink("/l", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // The answer must fit with its NUL.
  reply(pkt(SSH_FXP_NAME, 4, be32(1) + name_entry("abcd", be32(0))));
  memset(out, '#', sizeof out);
  // "abcd" needs 5 bytes with its NUL, so 4 fail here and 5 pass at the end. The refused call has
  // still used up its reply and its id, so the next reply carries 5.
  EXPECT_EQ(twsftpc_realpath("/x", out, 4), -11);
  EXPECT_EQ(out[0], '#');
  EXPECT_STREQ(twsftpc_last_error(), "realpath: buffer too small, 5 bytes needed");
  EXPECT_EQ(twsftpc_last_code(), -11);
  reply(pkt(SSH_FXP_NAME, 5, be32(1) + name_entry("a/b/c", be32(0))));
  EXPECT_EQ(twsftpc_readlink("/l", out, 2), -11);
  EXPECT_STREQ(twsftpc_last_error(), "readlink: buffer too small, 6 bytes needed");
  reply(pkt(SSH_FXP_NAME, 6, be32(1) + name_entry("abcd", be32(0))));
  EXPECT_EQ(twsftpc_realpath("/x", out, 5), 0);
  EXPECT_STREQ(out, "abcd");
}

TEST_F(Path, RealpathAndReadlinkFailures) {
  // The 16 and 19 in the messages are the packet types of REALPATH and READLINK. The bad NAME
  // replies have no entry, an entry cut off after its file name, and a name of 2048 bytes.
  struct {
    bool link;
    std::string reply;
    int code;
    const char *msg;
  } cases[] = {
      {false, status(1, 1, "e"), -12, "request: EOF"},
      {true, status(1, 1, "e"), -12, "request: EOF"},
      {true, status(1, 4, "not a link"), -4, "status FAILURE: not a link"},
      {false, pkt(SSH_FXP_NAME, 1, be32(0)), -4, "16: bad NAME reply"},
      {true, pkt(SSH_FXP_NAME, 1, be32(1) + str("t")), -4, "19: bad NAME reply"},
      {false, pkt(SSH_FXP_NAME, 1, be32(1) + str(std::string(2048, 'n')) + str("") + be32(0)), -4,
       "16: bad NAME reply"},
      {false, handle_rep(1, "h"), -4, "answered 102"},
      {true, pkt(SSH_FXP_ATTRS, 1, be32(0)), -4, "answered 105"},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    reply(c.reply);
    char out[64];
    int rc = c.link ? twsftpc_readlink("/p", out, sizeof out)
                    : twsftpc_realpath("/p", out, sizeof out);
    EXPECT_EQ(rc, c.code) << c.msg;
    EXPECT_STREQ(twsftpc_last_error(), c.msg);
    // Even a malformed answer must settle its request, leaving none pending.
    EXPECT_EQ(sftpc_test_pending(G), 0u);
  }
  // No buffer: nothing is sent.
  clear_sent();
  // Unlike stat, these two calls refuse a missing buffer before sending.
  EXPECT_EQ(twsftpc_realpath("/p", nullptr, 10), -11);
  EXPECT_STREQ(twsftpc_last_error(), "realpath: no output buffer");
  EXPECT_EQ(twsftpc_readlink("/p", nullptr, 10), -11);
  EXPECT_STREQ(twsftpc_last_error(), "readlink: no output buffer");
  char out[4];
  // A size of 0 is refused with the same code as a null buffer.
  EXPECT_EQ(twsftpc_realpath("/p", out, 0), -11);
  EXPECT_EQ(twsftpc_last_code(), -11);
  EXPECT_EQ(twsftpc_readlink(nullptr, out, 4), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path: NULL");
  G.sess.connected = 0;
  EXPECT_EQ(twsftpc_realpath("/p", out, 4), -7);
  // Covers all five calls since the log was cleared: each was refused before any bytes went out.
  EXPECT_EQ(sent.n, 0u);
}

TEST(PathFake, QueriesAgainstTheFakeTree) {
  reset_library();
  // The tree's mtime is in seconds, so 77 is reported as 77000 ms. The folder "d" gives none and
  // gets 1600000000 seconds; its 16877 is octal 040755.
  ASSERT_EQ(twsftpc_use_fake(R"({"root":[{"name":"d","children":[]},
      {"name":"f","text":"0123456789","mtime":77},{"name":"l","target":"/f"}]})"),
            0);
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  char out[256];
  ASSERT_EQ(twsftpc_stat("/f", out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"path\":\"/f\",\"folder\":false,\"size\":10,\"mtime_ms\":77000,"
                    "\"permissions\":33188}");
  ASSERT_EQ(twsftpc_stat("/d", out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"path\":\"/d\",\"folder\":true,\"mtime_ms\":1600000000000,"
                    "\"permissions\":16877}");
  ASSERT_EQ(twsftpc_readlink("/l", out, sizeof out), 0);
  EXPECT_STREQ(out, "/f");
  EXPECT_EQ(twsftpc_readlink("/f", out, sizeof out), -5);
  EXPECT_STREQ(twsftpc_last_error(), "status NO_SUCH_FILE: not a symlink");
  // The relative "d/" resolves from the root, giving /d.
  ASSERT_EQ(twsftpc_realpath("d/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/d");
  EXPECT_EQ(twsftpc_stat("/nope", out, sizeof out), -5);
  reset_library();
}

}  // namespace
