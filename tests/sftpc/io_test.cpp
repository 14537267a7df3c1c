// File handles and pipelined reads: request bytes, batch sizes, short and
// missing answers, the handle table and whole-file reads with SHA-256.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

// Generated content of a fake file without text (byte p of file id `fid`).
unsigned char gen(long long p, unsigned fid) {
  // Must match the fake server's own formula. For example, byte 900 of file 2 is (6300 + 3 + 62) %
  // 256 = 221. The p / 256 term makes neighbouring 32768-byte chunks differ by 128, so swapping
  // them would show; 7 * p alone repeats after 256 bytes.
  return static_cast<unsigned char>((7 * p + p / 256 + 31 * fid) % 256);
}

// Hashes the data in a single call, as the reference for the digest that twsftpc_read_file
// returns.
std::string sha_hex(const void *d, size_t n) {
  uint8_t dig[32];
  tw_sha256(d, n, dig);
  return hex(dig, 32);
}

// File ids: big 1, k 2, t 3, h 4, d 5, inf 6.
const char *kTree = R"({"root":[{"name":"big","size":3000000},{"name":"k","size":1000},
    {"name":"t","text":"0123456789"},{"name":"h","size":100},{"name":"d","children":[]},
    {"name":"inf"}]})";

// Gives each test a fresh library connected to the fake tree. The tree is installed before
// connecting, and the reset afterwards keeps handles, faults and settings from reaching the next
// test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library();
    ASSERT_EQ(twsftpc_use_fake(kTree), 0);
    ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  }
  void TearDown() override { reset_library(); }
};

TEST_F(Files, ReadIsSplitIntoOneBatchOf32KiBRequests) {
  EXPECT_EQ(twsftpc_pipeline_depth(), 0);
  int idx = twsftpc_open("/big");
  ASSERT_GE(idx, 1);
  EXPECT_EQ(twsftpc_size(idx), 3000000);
  std::vector<unsigned char> buf(100000);
  long long reads = twsftpc_fake_calls(SSH_FXP_READ);
  ASSERT_EQ(twsftpc_read_at(idx, 0, buf.data(), 100000), 100000);
  // Three full requests cover 98304 bytes and a fourth asks for the remaining 1696.
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_READ) - reads, 4);
  EXPECT_EQ(twsftpc_pipeline_depth(), 4);
  for (long long p = 0; p < 100000; ++p) ASSERT_EQ(buf[p], gen(p, 1)) << p;
  EXPECT_EQ(twsftpc_last_code(), 0);
}

TEST_F(Files, LargeReadsSendFullBatchesAndKeepBytesInOrder) {
  int idx = twsftpc_open("/big");
  ASSERT_GE(idx, 1);
  std::vector<unsigned char> buf(1048576);
  long long frames = twsftpc_frame_count();
  ASSERT_EQ(twsftpc_read_at(idx, 12345, buf.data(), 1048576), 1048576);
  // 1048576 / 32768 is 32 requests, sent as two batches of the default depth 16. The odd start
  // offset shows that requests are cut from the offset given, not from multiples of 32768.
  EXPECT_EQ(twsftpc_frame_count() - frames, 32);
  EXPECT_EQ(twsftpc_pipeline_depth(), 16);
  for (long long p = 0; p < 1048576; ++p) ASSERT_EQ(buf[p], gen(12345 + p, 1)) << p;
  ASSERT_EQ(twsftpc_set_pipeline(1), 0);
  frames = twsftpc_frame_count();
  ASSERT_EQ(twsftpc_read_at(idx, 2999990, buf.data(), 100), 10);  // cut at the saved size
  EXPECT_EQ(twsftpc_frame_count() - frames, 1);
  EXPECT_EQ(twsftpc_pipeline_depth(), 1);
  EXPECT_EQ(buf[9], gen(2999999, 1));
}

TEST_F(Files, ReadsStopAtTheSavedSize) {
  int idx = twsftpc_open("/k");
  ASSERT_GE(idx, 1);
  sf_buf sent{};
  G.hooks.capture = &sent;
  unsigned char buf[500];
  ASSERT_EQ(twsftpc_read_at(idx, 900, buf, 500), 100);
  ASSERT_GE(sent.n, 4u);
  EXPECT_EQ(sf_reader(sent.p + sent.n - 4, 4).u32(), 100u);  // the READ asked for 100 bytes
  EXPECT_EQ(buf[0], gen(900, 2));
  long long reads = twsftpc_fake_calls(SSH_FXP_READ);
  EXPECT_EQ(twsftpc_read_at(idx, 1000, buf, 500), 0);
  EXPECT_EQ(twsftpc_read_at(idx, 5000, buf, 500), 0);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_READ), reads);
  G.hooks.capture = nullptr;
  sf_buf_free(&sent);
}

TEST_F(Files, ShortDataEndsTheCallAndTheBatchIsConsumed) {
  int t = twsftpc_open("/t");
  ASSERT_GE(t, 1);
  ASSERT_EQ(twsftpc_fake_set_fault("short_read", 1), 0);
  char buf[100];
  ASSERT_EQ(twsftpc_read_at(t, 0, buf, 100), 9);
  EXPECT_EQ(std::string(buf, 9), "012345678");
  ASSERT_EQ(twsftpc_read_at(t, 9, buf, 100), 1);
  EXPECT_EQ(buf[0], '9');
  EXPECT_EQ(twsftpc_read_at(t, 10, buf, 100), 0);

  int big = twsftpc_open("/big");
  ASSERT_GE(big, 1);
  ASSERT_EQ(twsftpc_fake_set_fault("short_read", 1), 0);
  std::vector<unsigned char> b(100000);
  ASSERT_EQ(twsftpc_read_at(big, 0, b.data(), 100000), 32767);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  char out[256];
  EXPECT_EQ(twsftpc_stat("/t", out, sizeof out), 0);  // gets its own answer
  EXPECT_EQ(twsftpc_read_at(big, 32767, b.data(), 10), 10);
  EXPECT_EQ(b[0], gen(32767, 1));
}

TEST_F(Files, OpenFailures) {
  EXPECT_EQ(twsftpc_open("/d/"), -6);
  EXPECT_STREQ(twsftpc_last_error(), "/d is a directory");
  EXPECT_EQ(twsftpc_open("/missing"), -5);
  EXPECT_EQ(twsftpc_open(nullptr), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path: NULL");
  // With the slash this path is 2048 characters long.
  EXPECT_EQ(twsftpc_open(("/" + std::string(2047, 'p')).c_str()), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path too long");
  twsftpc_disconnect();
  EXPECT_EQ(twsftpc_open("/t"), -7);
  EXPECT_STREQ(twsftpc_last_error(), "not connected");
}

TEST_F(Files, HandleTableHolds64Files) {
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(twsftpc_open("/t"), i);
  EXPECT_EQ(G.sess.nh, 64);
  long long closes = twsftpc_fake_calls(SSH_FXP_CLOSE);
  // The server has already opened the file when the full table is noticed, so the new handle must
  // be closed again or it would stay open there.
  EXPECT_EQ(twsftpc_open("/t"), -9);
  EXPECT_STREQ(twsftpc_last_error(), "handle table full (64)");
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_CLOSE) - closes, 1);  // the new handle was closed
  twsftpc_close(5);
  EXPECT_EQ(G.sess.nh, 63);
  EXPECT_EQ(twsftpc_size(5), -8);
  EXPECT_STREQ(twsftpc_last_error(), "size: bad handle");
  // A freed slot is used again, so an old number can come to mean another file.
  EXPECT_EQ(twsftpc_open("/k"), 5);
  EXPECT_EQ(twsftpc_size(5), 1000);
  for (int bad : {0, 65, -1}) {
    // Numbers outside 1 to 64 are ignored and must not change the count.
    twsftpc_close(bad);
    EXPECT_EQ(G.sess.nh, 64);
  }
  twsftpc_close(7);
  // The second close finds an empty slot and must not lower the count again.
  twsftpc_close(7);
  EXPECT_EQ(G.sess.nh, 63);
  // A disconnect forgets every handle without telling the server.
  closes = twsftpc_fake_calls(SSH_FXP_CLOSE);
  twsftpc_disconnect();
  EXPECT_EQ(G.sess.nh, 0);
  EXPECT_EQ(twsftpc_size(1), -8);
  twsftpc_close(1);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_CLOSE), closes);
}

TEST_F(Files, ReadArgumentChecks) {
  int k = twsftpc_open("/k");
  ASSERT_GE(k, 1);
  char buf[8];
  long long frames = twsftpc_frame_count();
  EXPECT_EQ(twsftpc_read_at(k, 0, buf, 0), 0);
  // A length of 0 is answered before the buffer is looked at, so a null pointer is fine here,
  // while the table below refuses it with a length of 8.
  EXPECT_EQ(twsftpc_read_at(k, 0, nullptr, 0), 0);
  EXPECT_EQ(twsftpc_frame_count(), frames);
  struct {
    int idx;
    long long off;
    char *buf;
    int len;
    const char *msg;
  } cases[] = {
      {0, 0, buf, 8, "read_at: bad handle"},   {65, 0, buf, 8, "read_at: bad handle"},
      {9, 0, buf, 8, "read_at: bad handle"},   {k, 0, buf, -1, "read_at: bad buffer"},
      {k, 0, nullptr, 8, "read_at: bad buffer"}, {k, -1, buf, 8, "read_at: negative offset"},
  };
  // Number 9 is within the table but was never opened, and gets the same answer as 0 and 65, which
  // lie outside it.
  for (const auto &c : cases) {
    EXPECT_EQ(twsftpc_read_at(c.idx, c.off, c.buf, c.len), -8) << c.msg;
    EXPECT_STREQ(twsftpc_last_error(), c.msg);
  }
  int inf = twsftpc_open("/inf");
  ASSERT_GE(inf, 1);
  EXPECT_EQ(twsftpc_size(inf), -1);
  EXPECT_EQ(twsftpc_read_at(inf, -5, buf, 8), -8);
  EXPECT_STREQ(twsftpc_last_error(), "read_at: negative offset");
  // With an unknown size, -1, there is no end to cut at, so even an offset of 2^40 is passed to
  // the server.
  EXPECT_EQ(twsftpc_read_at(inf, 1LL << 40, buf, 8), 8);
  // Clearing just the flag leaves handle k open, so -7 can come only from the connection check. A
  // real disconnect would have emptied the table too.
  G.sess.connected = 0;
  EXPECT_EQ(twsftpc_read_at(k, 0, buf, 8), -7);
  EXPECT_STREQ(twsftpc_last_error(), "not connected");
  G.sess.connected = 1;
}

TEST_F(Files, PipelineSetting) {
  EXPECT_EQ(twsftpc_set_pipeline(0), -8);
  EXPECT_STREQ(twsftpc_last_error(), "pipeline depth 1..64");
  EXPECT_EQ(twsftpc_set_pipeline(65), -8);
  EXPECT_EQ(twsftpc_set_pipeline(64), 0);
  EXPECT_EQ(twsftpc_last_code(), 0);
  twsftpc_disconnect();
  ASSERT_EQ(twsftpc_reconnect(), 0);
  // The chosen depth belongs to the library and survives a reconnect, while the depth of the last
  // batch starts again at 0.
  EXPECT_EQ(G.pipeline, 64);
  EXPECT_EQ(twsftpc_pipeline_depth(), 0);
  int idx = twsftpc_open("/big");
  // One byte more than 64 full requests, which forces a second batch with a single request.
  std::vector<unsigned char> buf(64 * 32768 + 1);
  ASSERT_EQ(twsftpc_read_at(idx, 0, buf.data(), static_cast<int>(buf.size())),
            static_cast<int>(buf.size()));
  EXPECT_EQ(twsftpc_pipeline_depth(), 1);  // the last batch held one request
}

TEST_F(Files, ReadFileHashesWhatItReturns) {
  std::vector<unsigned char> want(3000000);
  for (size_t p = 0; p < want.size(); ++p) want[p] = gen(static_cast<long long>(p), 1);
  char sha[65];
  // Without a buffer the whole file is still read and hashed, and the result is its length. The
  // temporary handle is gone afterwards.
  EXPECT_EQ(twsftpc_read_file("/big", nullptr, 0, sha, 65), 3000000);
  EXPECT_EQ(std::string(sha), sha_hex(want.data(), want.size()));
  EXPECT_EQ(G.sess.nh, 0);
  memset(sha, '#', sizeof sha);
  // 64 bytes cannot hold 64 digits and a terminating zero, so the digest is left out and the
  // buffer stays untouched, but the read succeeds.
  EXPECT_EQ(twsftpc_read_file("/h", nullptr, 0, sha, 64), 100);
  EXPECT_EQ(sha[0], '#');
  unsigned char out[10];
  // The buffer limits the read to 10 of 100 bytes, and the digest covers just those 10.
  EXPECT_EQ(twsftpc_read_file("/h", out, 10, sha, 65), 10);
  unsigned char h10[10];
  for (int p = 0; p < 10; ++p) h10[p] = gen(p, 4);
  EXPECT_EQ(memcmp(out, h10, 10), 0);
  EXPECT_EQ(std::string(sha), sha_hex(h10, 10));
  // A capacity of 0 is valid only together with a null buffer; with a real buffer it is refused.
  EXPECT_EQ(twsftpc_read_file("/h", out, 0, sha, 65), -8);
  EXPECT_STREQ(twsftpc_last_error(), "read_file: bad buffer");
  EXPECT_EQ(twsftpc_read_file("/nope", out, 10, sha, 65), -5);
  EXPECT_EQ(twsftpc_read_file("/t", nullptr, 0, nullptr, 0), 10);
  EXPECT_EQ(G.sess.nh, 0);
}

// Exact request bytes and malformed answers, with replies written by the test.
class FilesRaw : public RawSession {
 protected:
  // Opening sends STAT and then OPEN, so both answers are queued beforehand under the next two
  // ids. A size of -1 leaves the size out of the attributes, which makes the handle one of unknown
  // size.
  int open_fh(long long size) {
    reply(pkt(SSH_FXP_ATTRS, G.sess.next_id, attrs(size, 0100644, 5)));
    reply(handle_rep(G.sess.next_id + 1, "FH"));
    return twsftpc_open("/f");
  }
};

TEST_F(FilesRaw, OpenReadCloseRequestsAreByteExact) {
  int idx = open_fh(50);
  ASSERT_EQ(idx, 1);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_STAT, 1, str("/f")) +
                              pkt(SSH_FXP_OPEN, 2, str("/f") + be32(1) + be32(0)));
  EXPECT_EQ(G.sess.h[0].mtime, 5);
  EXPECT_STREQ(G.sess.h[0].path, "/f");
  clear_sent();
  reply(data_rep(3, "abc"));
  char buf[8];
  ASSERT_EQ(twsftpc_read_at(idx, 5, buf, 3), 3);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_READ, 3, str("FH") + be64(5) + be32(3)));
  clear_sent();
  reply(status(4, 0));
  twsftpc_close(idx);
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_CLOSE, 4, str("FH")));
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  EXPECT_EQ(G.sess.nh, 0);
}

TEST_F(FilesRaw, OpenMalformedAnswers) {
  struct {
    std::string replies;
    int code;
    const char *msg;
  } cases[] = {
      {pkt(SSH_FXP_NAME, 1, be32(0)), -4, "STAT answered 104"},
      {pkt(SSH_FXP_ATTRS, 1, be32(4)), -4, "ATTRS truncated"},
      {pkt(SSH_FXP_ATTRS, 1, be32(0)), -6, "/f is a directory"},
      {pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + pkt(SSH_FXP_ATTRS, 2, be32(0)), -4,
       "OPEN answered 105"},
      {pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + handle_rep(2, ""), -4,
       "HANDLE: bad length 0"},
      {pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + handle_rep(2, std::string(65, 'x')), -4,
       "HANDLE: bad length 65"},
      {pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + pkt(SSH_FXP_HANDLE, 2, ""), -4,
       "HANDLE: bad length 0"},
      {pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + status(2, 3, "ro"), -6,
       "status PERMISSION_DENIED: ro"},
  };
  for (const auto &c : cases) {
    // The rows hard-code ids 1 and 2, so each needs a new session whose ids start again at 1.
    TearDown();
    SetUp();
    reply(c.replies);
    EXPECT_EQ(twsftpc_open("/f"), c.code) << c.msg;
    EXPECT_STREQ(twsftpc_last_error(), c.msg);
    // No failed open may leave a slot taken, whichever step it broke at.
    EXPECT_EQ(G.sess.nh, 0);
  }
  // A 64-byte handle is the largest accepted.
  TearDown();
  SetUp();
  reply(pkt(SSH_FXP_ATTRS, 1, attrs(1, 0100644, -1)) + handle_rep(2, std::string(64, 'x')));
  EXPECT_EQ(twsftpc_open("/f"), 1);
  EXPECT_EQ(G.sess.h[0].hvn, 64u);
}

TEST_F(FilesRaw, ErrorAfterFullDataReturnsTheBytesRead) {
  int idx = open_fh(-1);
  ASSERT_EQ(idx, 1);
  std::vector<char> buf(100000);
  // Requests 3..6; the second fails, the rest are consumed.
  reply(data_rep(3, std::string(32768, 'a')) + status(4, 4, "boom") +
        data_rep(5, std::string(32768, 'c')) + status(6, 1));
  ASSERT_EQ(twsftpc_read_at(idx, 0, buf.data(), 100000), 32768);
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_EQ(twsftpc_last_status(), 4u);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  // EOF at the first request of a batch of unknown size gives 0.
  reply(status(7, 1) + status(8, 1) + status(9, 1) + status(10, 1));
  EXPECT_EQ(twsftpc_read_at(idx, 1 << 20, buf.data(), 100000), 0);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  // An answer whose id matches no request in flight is a protocol error,
  // whatever its type.
  reply(status(1, 2));
  EXPECT_EQ(twsftpc_read_at(idx, 0, buf.data(), 2), -4);
  EXPECT_STREQ(twsftpc_last_error(), "READ: answer to no request (id 1)");
  reply(data_rep(99, "zz"));
  EXPECT_EQ(twsftpc_read_at(idx, 0, buf.data(), 2), -4);
  EXPECT_STREQ(twsftpc_last_error(), "READ: answer to no request (id 99)");
}

TEST_F(FilesRaw, OffsetsNearTheLargestFileOffsetDoNotOverflow) {
  ASSERT_EQ(open_fh(-1), 1);
  const long long top = 0x7fffffffffffffffLL;
  reply(data_rep(3, "12345"));
  char buf[100];
  ASSERT_EQ(twsftpc_read_at(1, top - 5, buf, 100), 5);
  EXPECT_EQ(sf_reader(sent.p + sent.n - 4, 4).u32(), 5u);  // asked for the 5 bytes below the top
  EXPECT_EQ(twsftpc_read_at(1, top, buf, 100), 0);
}

TEST_F(FilesRaw, MalformedReadAnswers) {
  struct {
    std::string reply;  // answer to the first READ (id 3) of a 10-byte read
    int code;
    const char *msg;
  } cases[] = {
      {pkt(SSH_FXP_DATA, 3, "ab"), -4, "DATA: no length"},
      {pkt(SSH_FXP_DATA, 3, be32(9) + "abc"), -4, "DATA: short"},
      {data_rep(3, std::string(11, 'x')), -4, "DATA longer than requested"},
      {pkt(SSH_FXP_NAME, 3, be32(0)), -4, "READ answered 104"},
      {status(3, 3, "no"), -6, "READ: PERMISSION_DENIED"},
      {status(3, 8, "no"), -10, "READ: OP_UNSUPPORTED"},
      {status(3, 77, "no"), -4, "READ: UNKNOWN"},
      {pkt(SSH_FXP_STATUS, 3, ""), -4, "READ: STATUS without a code"},
      {pkt(SSH_FXP_STATUS, 3, "ab"), -4, "READ: STATUS without a code"},
      {"", -4, "fake reply short"},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(open_fh(-1), 1);
    reply(c.reply);
    char buf[10];
    EXPECT_EQ(twsftpc_read_at(1, 0, buf, 10), c.code) << c.msg;
    EXPECT_STREQ(twsftpc_last_error(), c.msg);
  }
  // STATUS OK before any data: 0 with code 0.
  TearDown();
  SetUp();
  ASSERT_EQ(open_fh(-1), 1);
  reply(status(3, 0));
  char buf[10];
  EXPECT_EQ(twsftpc_read_at(1, 0, buf, 10), 0);
  EXPECT_EQ(twsftpc_last_code(), 0);
}

TEST_F(FilesRaw, ReadFailureStaysTheLastCodeAfterClose) {
  char buf[10];
  // The four answers serve STAT, OPEN, READ and CLOSE in turn. The last one succeeds, and that
  // success must not cover the -6 of the failed read.
  reply(pkt(SSH_FXP_ATTRS, 1, attrs(-1, 0100644, -1)) + handle_rep(2, "FH") + status(3, 3, "no") +
        status(4, 0));
  EXPECT_EQ(twsftpc_read_file("/f", buf, 10, nullptr, 0), -6);
  EXPECT_EQ(twsftpc_last_code(), -6);
  EXPECT_STREQ(twsftpc_last_error(), "READ: PERMISSION_DENIED");
  EXPECT_EQ(G.sess.nh, 0);
}

}  // namespace

namespace {

// ---- the read stream: sliding window, read-ahead, abandonment ----------------

// Bytes of the request in flight beyond `end`.
long long ahead_of(long long end) {
  const sf_stream &s = G.sess.rs;
  long long n = 0;
  for (int k = 0; k < s.count; ++k) {
    const sf_req &r = s.q[(s.head + k) % SF_STREAM_REQS];
    if (r.off >= end) n += r.len;
  }
  return n;
}

// Sequential reads of several call sizes, with read-ahead on and off, give
// the file's bytes; with it on READs stay in flight between calls (never
// more than the bound), with it off none do and every byte is asked once.
TEST_F(Files, SequentialCallsGetTheirBytesWithAndWithoutReadAhead) {
  struct {
    int call;
    int read_ahead;
  } cases[] = {{65536, SF_READ_AHEAD_MAX}, {100000, SF_READ_AHEAD_MAX}, {4096, SF_READ_AHEAD_MAX},
               {65536, 131072},            {65536, 0},                 {100000, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.call) + " bytes a call, read-ahead " + std::to_string(c.read_ahead));
    ASSERT_EQ(twsftpc_set_read_ahead(c.read_ahead), 0);
    int idx = twsftpc_open("/big");
    ASSERT_GE(idx, 1);
    long long reads = twsftpc_fake_calls(SSH_FXP_READ);
    std::vector<unsigned char> buf(static_cast<size_t>(c.call));
    long long off = 0;
    bool ahead_seen = false;
    for (int k; (k = twsftpc_read_at(idx, off, buf.data(), c.call)) != 0; off += k) {
      ASSERT_GT(k, 0) << twsftpc_last_error();
      for (int p = 0; p < k; ++p) ASSERT_EQ(buf[p], gen(off + p, 1)) << off + p;
      long long ahead = ahead_of(off + k);
      EXPECT_LE(ahead, c.read_ahead);
      ahead_seen = ahead_seen || ahead > 0;
    }
    EXPECT_EQ(off, 3000000);
    EXPECT_EQ(ahead_seen, c.read_ahead > 0);
    if (c.read_ahead == 0) {
      // Each call asks its own 32 KiB pieces: nothing twice, nothing ahead.
      long long calls = (3000000 + c.call - 1) / c.call;
      long long per = (c.call + 32767) / 32768;
      EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_READ) - reads, (calls - 1) * per + (3000000 - (calls - 1) * c.call + 32767) / 32768);
    }
    twsftpc_close(idx);
    EXPECT_EQ(G.sess.owed.n, 0);
  }
}

// A seek, a read of another handle, another request, a close and a
// disconnect each give up the read-ahead; what comes next gets its own
// answer and the right bytes.
TEST_F(Files, ReadAheadIsGivenUpCleanly) {
  int big = twsftpc_open("/big");
  int k = twsftpc_open("/k");
  ASSERT_GE(big, 1);
  ASSERT_GE(k, 1);
  std::vector<unsigned char> buf(65536);
  auto stream = [&](long long from) {
    for (long long off = from; off < from + 4 * 65536; off += 65536)
      ASSERT_EQ(twsftpc_read_at(big, off, buf.data(), 65536), 65536);
    ASSERT_GT(ahead_of(from + 4 * 65536), 0);
  };
  auto check = [&](long long off, int n) {
    for (int p = 0; p < n; ++p) ASSERT_EQ(buf[p], gen(off + p, 1)) << off + p;
  };
  stream(0);
  ASSERT_EQ(twsftpc_read_at(big, 1000000, buf.data(), 5000), 5000);  // a seek
  check(1000000, 5000);
  stream(1005000);
  ASSERT_EQ(twsftpc_read_at(k, 10, buf.data(), 20), 20);  // another handle
  EXPECT_EQ(buf[0], gen(10, 2));
  stream(0);
  char out[256];
  ASSERT_EQ(twsftpc_stat("/t", out, sizeof out), 0);  // another request
  EXPECT_NE(std::string(out).find("\"size\":10"), std::string::npos) << out;
  ASSERT_EQ(twsftpc_read_at(big, 4 * 65536, buf.data(), 65536), 65536);
  check(4 * 65536, 65536);
  stream(5 * 65536);
  long long closes = twsftpc_fake_calls(SSH_FXP_CLOSE);
  twsftpc_close(big);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_CLOSE) - closes, 1);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  EXPECT_EQ(G.sess.owed.n, 0);
  big = twsftpc_open("/big");
  stream(0);
  twsftpc_disconnect();
  ASSERT_EQ(twsftpc_reconnect(), 0);
  big = twsftpc_open("/big");
  ASSERT_EQ(twsftpc_read_at(big, 65536, buf.data(), 65536), 65536);
  check(65536, 65536);
}

// With the size saved at open stale, twsftpc_read_at stops there unless the
// handle may read past it; the whole-file read always goes on to the EOF.
TEST_F(FilesRaw, ReadsPastAStaleSizeOnlyWhenAsked) {
  ASSERT_EQ(twsftpc_set_read_ahead(0), 0);  // only the READs each call needs
  ASSERT_EQ(open_fh(3), 1);
  reply(data_rep(3, "abc"));
  char buf[16];
  EXPECT_EQ(twsftpc_read_at(1, 0, buf, 16), 3);
  EXPECT_EQ(twsftpc_read_at(1, 3, buf, 16), 0);  // at the saved size: no request
  EXPECT_EQ(twsftpc_read_past_size(1), 0);
  EXPECT_EQ(twsftpc_read_past_size(2), -8);
  reply(data_rep(4, "defg") + status(5, 1));
  EXPECT_EQ(twsftpc_read_at(1, 3, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
  EXPECT_EQ(twsftpc_size(1), 3);  // still the size seen at open
  EXPECT_EQ(twsftpc_read_at(1, 7, buf, 16), 0);
  EXPECT_EQ(sftpc_test_pending(G), 0u);

  struct {
    long long size;  // at open
    std::string data;
    bool note;
  } cases[] = {{0, "virtual file text", true}, {5, "grown to eleven", true}, {4, "four", false}};
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    reply(pkt(SSH_FXP_ATTRS, 1, attrs(c.size, 0100644, -1)) + handle_rep(2, "FH") + data_rep(3, c.data));
    unsigned id = 4;
    // The EOF probes: one per request the stream may have sent past the data
    // (its own range and the read-ahead floor of 64 READs beyond it).
    for (int i = 0; i < 128; ++i) reply(status(id++, 1));
    reply(status(id, 0));  // the CLOSE
    char sha[65];
    EXPECT_EQ(twsftpc_read_file("/f", nullptr, 0, sha, 65), static_cast<long long>(c.data.size()));
    EXPECT_EQ(std::string(sha), sha_hex(c.data.data(), c.data.size()));
    EXPECT_EQ(twsftpc_last_code(), 0);
    std::string note = "read_file: the size changed during the read (" + std::to_string(c.size) + " at open, " +
                       std::to_string(c.data.size()) + " read)";
    if (c.note) {
      EXPECT_EQ(std::string(twsftpc_last_error()), note);
    }
  }
}

// Answers out of order land where their requests belong; an answer for a
// request abandoned by a seek is consumed and never taken for the new one's.
TEST_F(FilesRaw, AnswersAreMatchedToTheirRequestsById) {
  ASSERT_EQ(open_fh(-1), 1);
  std::vector<char> buf(100000);
  const std::string a(32768, 'a'), b(32768, 'b'), c(32768, 'c'), d(1696, 'd');
  reply(data_rep(5, c) + data_rep(3, a) + data_rep(6, d) + data_rep(4, b));
  ASSERT_EQ(twsftpc_read_at(1, 0, buf.data(), 100000), 100000);
  EXPECT_EQ(std::string(buf.data(), 100000), a + b + c + d);
  EXPECT_EQ(sftpc_test_pending(G), 0u);

  // A sequential call: its own READs (7, 8) and read-ahead behind them; then
  // a seek abandons the read-ahead, whose answers arrive before the new one.
  reply(data_rep(7, std::string(32768, 'e')) + data_rep(8, std::string(32768, 'f')));
  ASSERT_EQ(twsftpc_read_at(1, 100000, buf.data(), 65536), 65536);
  const sf_stream &s = G.sess.rs;
  ASSERT_GT(s.count, 0);
  const unsigned first_ahead = s.q[s.head].id;
  const unsigned after = G.sess.next_id;
  for (unsigned id = first_ahead; id < after; ++id) reply(data_rep(id, std::string(32768, 'X')));
  reply(data_rep(after, "seek"));
  ASSERT_EQ(twsftpc_read_at(1, 7, buf.data(), 4), 4);
  EXPECT_EQ(std::string(buf.data(), 4), "seek");
  EXPECT_EQ(G.sess.owed.n, 0);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
}

// With read-ahead off and a depth of 1, a READ goes out only once the one
// before it is answered.
TEST_F(FilesRaw, DepthOneWithoutReadAheadIsOneRequestAtATime) {
  ASSERT_EQ(twsftpc_set_pipeline(1), 0);
  ASSERT_EQ(twsftpc_set_read_ahead(0), 0);
  ASSERT_EQ(open_fh(-1), 1);
  clear_sent();
  std::vector<char> buf(65536);
  reply(data_rep(3, std::string(32768, 'a')));
  ASSERT_EQ(twsftpc_read_at(1, 0, buf.data(), 65536), 32768);  // the second answer never came
  EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_READ, 3, str("FH") + be64(0) + be32(32768)) +
                              pkt(SSH_FXP_READ, 4, str("FH") + be64(32768) + be32(32768)));
  EXPECT_EQ(twsftpc_set_read_ahead(-1), -8);
  EXPECT_STREQ(twsftpc_last_error(), "read-ahead 0..16777216 bytes");
  EXPECT_EQ(twsftpc_set_read_ahead(SF_READ_AHEAD_MAX + 1), -8);
}

// An error or EOF answering a read-ahead request is told to the call whose
// range it falls in: not earlier, and not lost.
TEST_F(FilesRaw, ReadAheadErrorsReachTheCallThatGetsThere) {
  ASSERT_EQ(twsftpc_set_read_ahead(65536), 0);  // one call ahead: two READs
  ASSERT_EQ(open_fh(-1), 1);
  std::vector<char> buf(65536);
  reply(data_rep(3, std::string(32768, 'a')) + data_rep(4, std::string(32768, 'b')));
  ASSERT_EQ(twsftpc_read_at(1, 0, buf.data(), 65536), 65536);
  // The second call: its own READs 5 and 6, then read-ahead 7 and 8.
  reply(data_rep(5, std::string(32768, 'c')) + data_rep(6, std::string(32768, 'd')));
  ASSERT_EQ(twsftpc_read_at(1, 65536, buf.data(), 65536), 65536);
  ASSERT_EQ(G.sess.next_id, 9u);
  // The third call finds 7 and 8 in flight and asks 9 and 10 ahead; 8 fails.
  reply(data_rep(7, std::string(32768, 'e')) + status(8, 4, "disk") + status(9, 1) + status(10, 1));
  EXPECT_EQ(twsftpc_read_at(1, 131072, buf.data(), 65536), 32768);
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_EQ(std::string(buf.data(), 32768), std::string(32768, 'e'));
  EXPECT_EQ(twsftpc_read_at(1, 163840, buf.data(), 65536), -4);
  EXPECT_STREQ(twsftpc_last_error(), "READ: FAILURE");
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  EXPECT_EQ(G.sess.owed.n, 0);
}

}  // namespace

namespace {

// A server offering "limits@openssh.com" is asked its limits with the first
// open, in the same flight as the STAT; read-ahead then asks up to its READ
// length (within the packet cap) in each request. Without the offer, or
// with an answer that says nothing usable, READs stay at 32 KiB.
TEST_F(FilesRaw, ServerLimitsWidenReadAheadRequests) {
  std::string exts = str("other@example.com") + str("1") + str("limits@openssh.com") + str("1");
  sf_reader rd(reinterpret_cast<const unsigned char *>(exts.data()), exts.size());
  sftpc_version_exts(G, rd);
  ASSERT_EQ(G.sess.has_limits, 1);
  struct {
    std::string answer;  // to the limits request (id 1)
    int max_read;
  } cases[] = {
      {pkt(201, 1, be64(262144) + be64(261120) + be64(261120) + be64(0)), 261120},
      {pkt(201, 1, be64(0) + be64(1048576) + be64(0) + be64(0)), SF_READ_BIG},
      {pkt(201, 1, be64(65536) + be64(261120) + be64(0) + be64(0)), 65536 - 13},
      {pkt(201, 1, be64(0) + be64(0) + be64(0) + be64(0)), 32768},
      {pkt(201, 1, be64(0)), 32768},
      {status(1, 8), 32768},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    G.sess.has_limits = 1;
    reply(c.answer + pkt(SSH_FXP_ATTRS, 2, attrs(-1, 0100644, -1)) + handle_rep(3, "FH"));
    ASSERT_EQ(twsftpc_open("/f"), 1) << twsftpc_last_error();
    EXPECT_EQ(sent_bytes().substr(0, 31), pkt(200, 1, str("limits@openssh.com")));
    EXPECT_EQ(G.sess.max_read, c.max_read);
    EXPECT_EQ(sftpc_test_pending(G), 0u);
    // A second open does not ask again.
    clear_sent();
    reply(pkt(SSH_FXP_ATTRS, 4, attrs(-1, 0100644, -1)) + handle_rep(5, "FG"));
    ASSERT_EQ(twsftpc_open("/g"), 2);
    EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_STAT, 4, str("/g")) + pkt(SSH_FXP_OPEN, 5, str("/g") + be32(1) + be32(0)));
  }
  // Read-ahead requests of a handle read in 1 MiB calls are of the server's size.
  G.sess.max_read = 261120;
  G.sess.rs = sf_stream{};
  G.sess.rs.hidx = 1;
  G.sess.rs.next_off = 0;
  G.sess.rs.sequential = 1;
  G.sess.rs.calls = 1;
  G.sess.rs.unit = 1 << 20;
  G.sess.rs.window = 2 << 20;  // the read-ahead floor
  unsigned first = G.sess.next_id;
  for (unsigned id = first; id < first + 32; ++id) reply(data_rep(id, std::string(32768, 'x')));
  std::vector<char> buf(1 << 20);
  clear_sent();
  ASSERT_EQ(twsftpc_read_at(1, 0, buf.data(), 1 << 20), 1 << 20);
  int big = 0;
  for (int k = 0; k < G.sess.rs.count; ++k) {
    const sf_req &r = G.sess.rs.q[(G.sess.rs.head + k) % SF_STREAM_REQS];
    EXPECT_LE(r.len, 261120);
    big += r.len == 261120;
  }
  EXPECT_EQ(big, 8);  // each 1 MiB ahead in four requests of 261120 and one of 4096
}

}  // namespace

namespace {

// A caller polling at the EOF of a file that may grow asks only its own
// range each time, not a window of read-ahead.
TEST_F(FilesRaw, PollingAtTheEofSendsOnlyItsOwnRead) {
  ASSERT_EQ(twsftpc_set_read_ahead(65536), 0);
  ASSERT_EQ(open_fh(-1), 1);
  char buf[100];
  reply(data_rep(3, "abc"));
  ASSERT_EQ(twsftpc_read_at(1, 0, buf, 100), 3);
  // Sequential: its own READ 4 and read-ahead 5 and 6 (64 KiB in 32 KiB).
  reply(status(4, 1) + status(5, 1) + status(6, 1));
  ASSERT_EQ(twsftpc_read_at(1, 3, buf, 100), 0);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  for (unsigned id = 7; id < 10; ++id) {
    clear_sent();
    reply(status(id, 1));
    EXPECT_EQ(twsftpc_read_at(1, 3, buf, 100), 0);
    EXPECT_EQ(sent_bytes(), pkt(SSH_FXP_READ, id, str("FH") + be64(3) + be32(100)));
  }
  // The file grew: the stream goes on from there.
  reply(data_rep(10, "defg"));
  EXPECT_EQ(twsftpc_read_at(1, 3, buf, 100), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
}

}  // namespace
