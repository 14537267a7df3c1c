// How far the read stream reads ahead: the floor kept in flight for a handle
// read in order whatever the calls look like, files that end within it asked
// for no further, and handles read in short runs (a browser's previews) not
// read far past where such runs stop.
#include <string>
#include <vector>

#include "read_requests.h"
#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

constexpr long long kMiB = 1 << 20;

// Fifty 4 MiB files for the preview pattern, one of 100 KiB and one of 3 MB.
std::string tree() {
  std::string t = R"({"root":[{"name":"small","size":102400},{"name":"big","size":3000000})";
  for (int i = 0; i < 50; ++i) t += R"(,{"name":"p)" + std::to_string(i) + R"(","size":4194304})";
  return t + "]}";
}

// Bytes the stream has asked for beyond `end`, and the end of the furthest.
long long asked_beyond(long long end, long long *furthest = nullptr) {
  const sf_stream &s = G.sess.rs;
  long long n = 0, far = end;
  for (int k = 0; k < s.count; ++k) {
    const sf_req &r = s.q[(s.head + k) % SF_STREAM_REQS];
    const long long from = r.off > end ? r.off : end;
    if (r.off + r.len > from) n += r.off + r.len - from;
    if (r.off + r.len > far) far = r.off + r.len;
  }
  if (furthest) *furthest = far;
  return n;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library();
    ASSERT_EQ(twsftpc_use_fake(tree().c_str()), 0);
    ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  }
  void TearDown() override {
    G.hooks.capture = nullptr;
    sf_buf_free(&sent);
    reset_library();
  }
  sf_buf sent{};
};

// A handle read in order keeps 64 READs of 32 KiB in flight across its
// calls, whatever the call length and the pipeline depth, or the rest of the
// file when less is left; nothing is asked past the file's size.
TEST_F(ReadAhead, FloorHoldsWhateverTheCallsLookLike) {
  struct {
    const char *path;
    long long size;
    int call;
    int depth;
    bool declared;  // read as a whole-file reader does, read-ahead from the first call
  } cases[] = {
      {"/big", 3000000, 4096, 1, false},    {"/big", 3000000, 65536, 16, false},
      {"/big", 3000000, 2 << 20, 16, true}, {"/big", 3000000, 131072, 1, true},
      {"/small", 102400, 65536, 16, true},  {"/small", 102400, 4096, 16, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", " + std::to_string(c.call) + " bytes a call at depth " +
                 std::to_string(c.depth) + (c.declared ? ", declared" : ""));
    // A fresh session each time: nothing learnt from the cases before.
    TearDown();
    SetUp();
    ASSERT_EQ(twsftpc_set_pipeline(c.depth), 0);
    int idx = twsftpc_open(c.path);
    ASSERT_GE(idx, 1) << twsftpc_last_error();
    std::vector<unsigned char> buf(static_cast<size_t>(c.call));
    long long off = 0;
    for (int call = 0; call < 3 && off < c.size; ++call) {
      int k = c.declared ? sftpc_read_seq(G, idx, off, buf.data(), c.call)
                         : twsftpc_read_at(idx, off, buf.data(), c.call);
      ASSERT_GT(k, 0) << twsftpc_last_error();
      off += k;
      if (!c.declared && call == 0) continue;  // read-ahead starts with the second call
      long long furthest = 0;
      long long beyond = asked_beyond(off, &furthest);
      const long long left = c.size - off;
      // In flight counts from the byte being delivered: as the call returns
      // it is the floor less at most the one READ answered last.
      EXPECT_GE(beyond + SF_READ_CHUNK, left < SF_READ_AHEAD_MIN ? left : SF_READ_AHEAD_MIN) << "after " << off;
      EXPECT_LE(furthest, c.size);
    }
    twsftpc_close(idx);
  }
}

// The preview pattern: the first 1 MiB of each of 50 files in 64 KiB calls.
// The first run teaches how far such handles are read, so in all the stream
// asks for little more than the callers read; a handle that reads on past
// that length gets the whole floor again, and a whole-file reader is never
// held back by it.
TEST_F(ReadAhead, ShortRunsAreNotReadFarBeyondWhereTheyStop) {
  G.hooks.capture = &sent;
  std::vector<unsigned char> buf(65536);
  long long read = 0;
  for (int i = 0; i < 50; ++i) {
    int idx = twsftpc_open(("/p" + std::to_string(i)).c_str());
    ASSERT_GE(idx, 1) << twsftpc_last_error();
    for (long long off = 0; off < kMiB; off += 65536) {
      ASSERT_EQ(twsftpc_read_at(idx, off, buf.data(), 65536), 65536) << twsftpc_last_error();
      read += 65536;
    }
    twsftpc_close(idx);
  }
  const long long asked = read_bytes_asked(sent);
  std::printf("preview pattern: %lld bytes asked for %lld read (%.3fx)\n", asked, read,
              static_cast<double>(asked) / static_cast<double>(read));
  EXPECT_LE(asked * 10, read * 11);

  // Reading on past the learnt length: the floor is back (less the READ
  // answered last, as above).
  int idx = twsftpc_open("/p0");
  ASSERT_GE(idx, 1);
  long long off = 0;
  for (; off < kMiB + 2 * 65536; off += 65536) ASSERT_EQ(twsftpc_read_at(idx, off, buf.data(), 65536), 65536);
  EXPECT_GE(asked_beyond(off) + SF_READ_CHUNK, SF_READ_AHEAD_MIN);
  twsftpc_close(idx);

  // Only a run given up with read-ahead unused teaches a length; a whole-file
  // reader gets the floor from its first call anyway.
  idx = twsftpc_open("/p1");
  ASSERT_GE(idx, 1);
  for (off = 0; off < 2 * 65536; off += 65536) ASSERT_EQ(twsftpc_read_at(idx, off, buf.data(), 65536), 65536);
  twsftpc_close(idx);
  EXPECT_EQ(G.sess.rs.run_hint, 2 * 65536);
  idx = twsftpc_open("/p2");
  ASSERT_GE(idx, 1);
  ASSERT_EQ(sftpc_read_seq(G, idx, 0, buf.data(), 65536), 65536);
  EXPECT_GE(asked_beyond(65536) + SF_READ_CHUNK, SF_READ_AHEAD_MIN);
  twsftpc_close(idx);
}

// A small read-ahead setting still bounds what is asked beyond a call: the
// floor never overrides the caller's own limit.
TEST_F(ReadAhead, TheSettingStillBoundsTheFloor) {
  ASSERT_EQ(twsftpc_set_read_ahead(131072), 0);
  int idx = twsftpc_open("/big");
  ASSERT_GE(idx, 1);
  std::vector<unsigned char> buf(65536);
  for (long long off = 0; off < 8 * 65536; off += 65536) {
    ASSERT_EQ(sftpc_read_seq(G, idx, off, buf.data(), 65536), 65536);
    EXPECT_LE(asked_beyond(off + 65536), 131072);
  }
  twsftpc_close(idx);
}

}  // namespace
