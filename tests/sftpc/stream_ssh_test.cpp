// The read stream over SSH against OpenSSH's sshd on loopback, through a
// proxy that can stall either direction or drop the connection: sequential
// and seeking reads compared byte for byte with the file, every wait of a
// stalled transfer ended by the time-out (not a multiple of it), a dropped
// connection reported when reads do not resume, and the next connection
// working; whole-file reads
// of files whose size at open is stale or wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "loopback_relay.h"
#include "read_requests.h"
#include "sftp/client/sftpc_internal.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

using clk = std::chrono::steady_clock;

long long ms_since(clk::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// The relay in front of sshd: stalls either way and drops.
using proxy = loopback_relay;

struct stream_env {
  std::string skip;
  tw_test::temp_dir tree;  // holds dir, removed when the program ends
  std::string dir, file;
  std::vector<unsigned char> bytes;
  std::unique_ptr<sshd_server> srv;
};

stream_env *g_env = nullptr;

struct env_cleanup {
  ~env_cleanup() {
    if (!g_env) return;
    g_env->srv.reset();
    delete g_env;
  }
} g_env_cleanup;

stream_env &env() {
  if (g_env) return *g_env;
  g_env = new stream_env;
  stream_env &e = *g_env;
  e.skip = sshd_unavailable_reason();
  if (!e.skip.empty()) return e;
  if (!e.tree.make("tw-stream")) {
    e.skip = "mkdtemp failed";
    return e;
  }
  e.dir = e.tree.path();
  e.file = e.dir + "/f.bin";
  e.bytes.resize(24u << 20);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < e.bytes.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&e.bytes[i], &v, 8);
  }
  std::ofstream(e.file, std::ios::binary).write(reinterpret_cast<const char *>(e.bytes.data()),
                                                 static_cast<std::streamsize>(e.bytes.size()));
  sshd_options o;
  o.authorized_keys = tw_test::key_fixture("ed25519.pub");
  e.srv = std::make_unique<sshd_server>();
  if (!e.srv->start(o)) e.skip = e.srv->error();
  return e;
}

class stream_ssh : public ::testing::Test {
 protected:
  stream_env *e_ = nullptr;
  void SetUp() override {
    e_ = &env();
    TW_SKIP_UNLESS_SSHD(e_->skip);
    twsftpc_use_ssh();
  }
  void TearDown() override {
    twsftpc_disconnect();
    twsftpc_set_read_ahead(16 << 20);
  }
  int connect_to(int port, int timeout_ms) {
    const std::string pem = tw_test::key_fixture("ed25519");
    return twsftpc_connect("127.0.0.1", port, "root", nullptr, nullptr, pem.c_str(), timeout_ms);
  }
  // A connect whose reads do not connect again when the link is lost.
  int connect_no_resume(int port, int timeout_ms) {
    const std::string js = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" + std::to_string(port) +
                           ",\"UserName\":\"root\",\"PrivateKey\":" +
                           tw_test::json_string(tw_test::key_fixture("ed25519")) +
                           ",\"TimeoutMs\":" + std::to_string(timeout_ms) + ",\"ResumeMs\":0}";
    return twsftpc_connect_json(js.c_str());
  }
  // The file's bytes at [off, off + n).
  bool same(const std::vector<unsigned char> &buf, long long off, int n) const {
    return std::memcmp(buf.data(), e_->bytes.data() + off, static_cast<size_t>(n)) == 0;
  }
};

// Sequential calls of several sizes with seeks between them: every byte is
// the file's, with read-ahead on and off.
TEST_F(stream_ssh, SequentialAndSeekingReadsGetTheFilesBytes) {
  ASSERT_EQ(connect_to(e_->srv->port(), 15000), 0) << twsftpc_last_error();
  for (int ra : {16 << 20, 0}) {
    SCOPED_TRACE(ra);
    ASSERT_EQ(twsftpc_set_read_ahead(ra), 0);
    int idx = twsftpc_open(e_->file.c_str());
    ASSERT_GE(idx, 1) << twsftpc_last_error();
    std::vector<unsigned char> buf(300000);
    std::mt19937 rng(ra);
    long long off = 0;
    while (off < static_cast<long long>(e_->bytes.size())) {
      if (rng() % 16 == 0) off = rng() % e_->bytes.size();  // a seek now and then
      int len = std::vector<int>{65536, 65536, 4096, 100000, 300000}[rng() % 5];
      int k = twsftpc_read_at(idx, off, buf.data(), len);
      ASSERT_GT(k, 0) << off << ": " << twsftpc_last_error();
      ASSERT_TRUE(same(buf, off, k)) << off;
      off += k;
    }
    EXPECT_EQ(twsftpc_read_at(idx, off, buf.data(), 10), 0);
    char st[512];
    EXPECT_EQ(twsftpc_stat(e_->file.c_str(), st, sizeof st), 0) << twsftpc_last_error();
    twsftpc_close(idx);
  }
}

// What the first call on a handle asks for: one from the file's start right
// after the open also asks for twice its length beyond (so the link does not
// stand idle while the next call's READs travel), one elsewhere (a seek) and
// one with read-ahead off ask for their own range, a small file is asked for
// whole and no further.
TEST_F(stream_ssh, FirstCallAfterTheOpenReadsAheadOnlyFromTheStart) {
  ASSERT_EQ(connect_to(e_->srv->port(), 15000), 0) << twsftpc_last_error();
  const std::string small = e_->dir + "/small.bin";
  std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char *>(e_->bytes.data()), 100 << 10);
  struct {
    const char *label;
    bool small_file;
    long long off;
    int read_ahead;
    long long asked;
  } cases[] = {
      {"from the start", false, 0, 16 << 20, 32768 + 32768 + 2 * 65536},
      {"a seek first", false, 1 << 20, 16 << 20, 32768 + 65536},
      {"read-ahead off", false, 0, 0, 65536},
      {"small file", true, 0, 16 << 20, 100 << 10},
  };
  std::vector<unsigned char> buf(65536);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(twsftpc_set_read_ahead(c.read_ahead), 0);
    sf_buf sent{};
    sftpc_default().hooks.capture = &sent;
    int idx = twsftpc_open(c.small_file ? small.c_str() : e_->file.c_str());
    ASSERT_GE(idx, 1) << twsftpc_last_error();
    EXPECT_EQ(twsftpc_read_at(idx, c.off, buf.data(), 65536), 65536) << twsftpc_last_error();
    EXPECT_TRUE(same(buf, c.off, 65536));
    twsftpc_close(idx);
    sftpc_default().hooks.capture = nullptr;
    EXPECT_EQ(read_bytes_asked(sent), c.asked);
    sf_buf_free(&sent);
  }
}

// With reads that do not resume (ResumeMs 0), a peer that stops sending or
// receiving mid-stream: the read fails within
// the time-out (not a multiple of it), the bytes delivered before are the
// file's, everything after fails at once, and a new connection works. A
// dropped connection is reported the same way.
TEST_F(stream_ssh, StallsAndDropsEndWithinTheTimeout) {
  const int tmo = 1500;
  enum { down, up, dropped };
  for (int fault : {down, up, dropped}) {
    SCOPED_TRACE(fault);
    proxy px;
    ASSERT_TRUE(px.start(e_->srv->port()));
    ASSERT_EQ(connect_no_resume(px.port(), tmo), 0) << twsftpc_last_error();
    int idx = twsftpc_open(e_->file.c_str());
    ASSERT_GE(idx, 1) << twsftpc_last_error();
    std::vector<unsigned char> buf(65536);
    long long off = 0;
    for (int i = 0; i < 8; ++i, off += 65536) ASSERT_EQ(twsftpc_read_at(idx, off, buf.data(), 65536), 65536);
    (fault == down ? px.stall_down : fault == up ? px.stall_up : px.drop) = true;
    auto t0 = clk::now();
    int k = 0;
    // Read-ahead may still hold some bytes: read on until the failure.
    while ((k = twsftpc_read_at(idx, off, buf.data(), 65536)) > 0) {
      ASSERT_TRUE(same(buf, off, k)) << off;
      off += k;
      ASSERT_LT(off, static_cast<long long>(e_->bytes.size())) << "the stall was never noticed";
    }
    const long long failed_after = ms_since(t0);
    EXPECT_LT(k, 0);
    EXPECT_EQ(twsftpc_last_code(), k);
    EXPECT_NE(twsftpc_last_error()[0], '\0');
    EXPECT_LT(failed_after, tmo + 1000) << twsftpc_last_error();
    // Nothing later waits for the time-out again.
    t0 = clk::now();
    EXPECT_LT(twsftpc_read_at(idx, off, buf.data(), 65536), 0);
    twsftpc_close(idx);
    char st[512];
    EXPECT_LT(twsftpc_stat(e_->file.c_str(), st, sizeof st), 0);
    EXPECT_LT(ms_since(t0), fault == dropped ? tmo + 1000 : tmo / 2) << twsftpc_last_error();
    twsftpc_disconnect();
    px.drop = true;
    // The next connection works.
    ASSERT_EQ(connect_to(e_->srv->port(), 15000), 0) << twsftpc_last_error();
    idx = twsftpc_open(e_->file.c_str());
    ASSERT_EQ(twsftpc_read_at(idx, 12345, buf.data(), 65536), 65536);
    EXPECT_TRUE(same(buf, 12345, 65536));
    twsftpc_disconnect();
  }
}

// Whole-file reads go on to the server's EOF: a file that grew after it was
// opened, and a virtual file whose size reads 0.
TEST_F(stream_ssh, WholeFileReadsGoOnToTheServersEof) {
  ASSERT_EQ(connect_to(e_->srv->port(), 15000), 0) << twsftpc_last_error();
  const std::string grow = e_->dir + "/grow.txt";
  std::ofstream(grow) << "first part;";
  int idx = twsftpc_open(grow.c_str());
  ASSERT_GE(idx, 1);
  EXPECT_EQ(twsftpc_size(idx), 11);
  std::ofstream(grow, std::ios::app) << "appended while open";
  char buf[64];
  EXPECT_EQ(twsftpc_read_at(idx, 0, buf, sizeof buf), 11);  // the saved size holds
  EXPECT_EQ(twsftpc_read_at(idx, 11, buf, sizeof buf), 0);
  ASSERT_EQ(twsftpc_read_past_size(idx), 0);
  ASSERT_EQ(twsftpc_read_at(idx, 11, buf, sizeof buf), 19);
  EXPECT_EQ(std::string(buf, 19), "appended while open");
  EXPECT_EQ(twsftpc_read_at(idx, 30, buf, sizeof buf), 0);
  twsftpc_close(idx);

  std::ifstream in("/proc/version");
  std::stringstream want;
  want << in.rdbuf();
  ASSERT_FALSE(want.str().empty());
  char sha[65];
  EXPECT_EQ(twsftpc_read_file("/proc/version", nullptr, 0, sha, sizeof sha),
            static_cast<long long>(want.str().size()));
  uint8_t dig[32];
  tw_sha256(want.str().data(), want.str().size(), dig);
  char hex[65];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  EXPECT_STREQ(sha, hex);
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_NE(std::string(twsftpc_last_error()).find("size changed"), std::string::npos);
}

}  // namespace
