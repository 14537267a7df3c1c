// Reads that survive a lost link, against OpenSSH's sshd through the relay:
// a link reset, cut for 5 s, or stalled for 5 s and for 20 s in the middle of
// a stream; the stream completes with the file's bytes, every call returns
// data, and the session's handles stay valid. A resume that meets another
// host key, a refused login or a changed file ends with an error naming it.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loopback_relay.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

constexpr long long k_file_size = 8 << 20;
constexpr int k_call = 65536;
constexpr long long k_trigger_at = 2 << 20;  // server bytes passed before the link goes down

struct resume_env {
  std::string skip;
  tw_test::temp_dir tree;
  std::string file;
  std::vector<unsigned char> bytes;
  sshd_server srv;
};

resume_env &env() {
  static resume_env *e = [] {
    auto *n = new resume_env;
    n->skip = sshd_unavailable_reason();
    if (!n->skip.empty()) return n;
    if (!n->tree.make("tw-resume")) {
      n->skip = "mkdtemp failed";
      return n;
    }
    n->file = n->tree.path() + "/movie.bin";
    n->bytes.resize(k_file_size);
    std::mt19937_64 rng(19);
    for (size_t i = 0; i < n->bytes.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&n->bytes[i], &v, 8);
    }
    std::ofstream(n->file, std::ios::binary)
        .write(reinterpret_cast<const char *>(n->bytes.data()), static_cast<std::streamsize>(n->bytes.size()));
    sshd_options o;
    o.authorized_keys = tw_test::key_fixture("ed25519.pub");
    if (!n->srv.start(o)) n->skip = n->srv.error();
    return n;
  }();
  return *e;
}

std::string settings(int port, int timeout_ms, int resume_ms) {
  return "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" + std::to_string(port) +
         ",\"UserName\":\"root\",\"PrivateKey\":" + tw_test::json_string(tw_test::key_fixture("ed25519")) +
         ",\"TimeoutMs\":" + std::to_string(timeout_ms) + ",\"ResumeMs\":" + std::to_string(resume_ms) + "}";
}

struct session_del {
  void operator()(twsftpc_session *s) const { twsftpc_session_free(s); }
};
using session_ptr = std::unique_ptr<twsftpc_session, session_del>;

class resume_ssh : public ::testing::Test {
 protected:
  resume_env *e_ = nullptr;
  void SetUp() override {
    e_ = &env();
    TW_SKIP_UNLESS_SSHD(e_->skip);
  }
  bool same(const unsigned char *p, long long off, int n) const {
    return std::memcmp(p, e_->bytes.data() + off, static_cast<size_t>(n)) == 0;
  }
};

// The link goes down mid-stream in each way; the stream completes with the
// file's bytes, no call fails, and another handle of the session still reads.
TEST_F(resume_ssh, StreamsCompleteThroughCutsAndStalls) {
  struct {
    const char *name;
    bool cut;
    int down_ms;  // 0: a reset of every link, at once back up
    int timeout_ms;
    bool whole_file;
  } cases[] = {
      {"reset", true, 0, 15000, false},
      {"cut 5 s", true, 5000, 15000, false},
      {"stall 5 s past the time-out", false, 5000, 2000, false},
      {"stall 20 s past the time-out", false, 20000, 2000, false},
      {"whole-file read through a cut", true, 1000, 15000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    loopback_relay px;
    // down_ms 0 is a reset: every link closed, new ones refused a moment.
    px.outage_after(k_trigger_at, c.cut, c.down_ms == 0 ? 50 : c.down_ms);
    ASSERT_TRUE(px.start(e_->srv.port()));
    session_ptr s(twsftpc_session_new());
    ASSERT_TRUE(s);
    ASSERT_EQ(twsftpc_s_connect_json(s.get(), settings(px.port(), c.timeout_ms, 60000).c_str()), 0)
        << twsftpc_s_last_error(s.get());
    const int other = twsftpc_s_open(s.get(), e_->file.c_str());
    ASSERT_GE(other, 1) << twsftpc_s_last_error(s.get());
    if (c.whole_file) {
      std::vector<unsigned char> out(k_file_size);
      char sha[65];
      EXPECT_EQ(twsftpc_s_read_file(s.get(), e_->file.c_str(), out.data(), static_cast<int>(out.size()), sha,
                                    sizeof sha),
                k_file_size)
          << twsftpc_s_last_error(s.get());
      EXPECT_TRUE(same(out.data(), 0, static_cast<int>(k_file_size)));
    } else {
      const int idx = twsftpc_s_open(s.get(), e_->file.c_str());
      ASSERT_GE(idx, 1) << twsftpc_s_last_error(s.get());
      std::vector<unsigned char> buf(k_call);
      long long off = 0, frames = 0;
      while (off < k_file_size) {
        int n = twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call);
        ASSERT_GT(n, 0) << "at " << off << ": " << twsftpc_s_last_error(s.get());
        ASSERT_TRUE(same(buf.data(), off, n)) << off;
        off += n;
        // The session's packet count goes on across the new connection.
        ASSERT_GE(twsftpc_s_frame_count(s.get()), frames);
        frames = twsftpc_s_frame_count(s.get());
      }
      EXPECT_EQ(twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call), 0);
      twsftpc_s_close(s.get(), idx);
    }
    EXPECT_TRUE(px.fired()) << "the link never went down";
    EXPECT_GE(px.accepted(), 2) << "no new connection was made";
    // The handle opened before the loss reads on the new connection.
    unsigned char probe[4096];
    ASSERT_EQ(twsftpc_s_read_at(s.get(), other, 123456, probe, sizeof probe), static_cast<int>(sizeof probe))
        << twsftpc_s_last_error(s.get());
    EXPECT_TRUE(same(probe, 123456, sizeof probe));
    EXPECT_EQ(twsftpc_s_size(s.get(), other), k_file_size);
    twsftpc_s_disconnect(s.get());
  }
}

// A resume that finds another host key, a refused login, or the file
// changed ends the read with the reason; with ResumeMs 0 the loss itself
// is the failure.
TEST_F(resume_ssh, ResumeEndsWithTheReason) {
  sshd_options other_key;
  other_key.hostkey_type = "rsa";
  other_key.hostkey_bits = 2048;
  other_key.authorized_keys = tw_test::key_fixture("ed25519.pub");
  sshd_server rsa_srv;
  TW_START_SSHD(rsa_srv, other_key);
  sshd_options no_login;  // the same host key, our key not authorised
  no_login.logins = sshd_logins::keys_only;
  sshd_server locked_srv;
  TW_START_SSHD(locked_srv, no_login);

  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-resume-change"));
  const std::string changing = tmp.path() + "/changing.bin";

  enum what { host_key, login, size_change, time_change, no_resume };
  struct {
    const char *name;
    what w;
    int code;
    const char *text;
  } cases[] = {
      {"another host key", host_key, TWSFTPC_E_HOSTKEY, "host key changed"},
      {"a refused login", login, TWSFTPC_E_AUTH, "login failed"},
      {"the file grew", size_change, TWSFTPC_E_NETWORK, "changed while the link was down (size"},
      {"the file was rewritten", time_change, TWSFTPC_E_NETWORK, "changed while the link was down (mtime"},
      {"resume off", no_resume, TWSFTPC_E_NETWORK, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(changing, std::ios::binary)
        .write(reinterpret_cast<const char *>(e_->bytes.data()), static_cast<std::streamsize>(e_->bytes.size()));
    utimbuf old_time{1600000000, 1600000000};
    ASSERT_EQ(utime(changing.c_str(), &old_time), 0);
    loopback_relay px;
    ASSERT_TRUE(px.start(e_->srv.port()));
    session_ptr s(twsftpc_session_new());
    ASSERT_TRUE(s);
    ASSERT_EQ(twsftpc_s_connect_json(s.get(), settings(px.port(), 15000, c.w == no_resume ? 0 : 5000).c_str()),
              0)
        << twsftpc_s_last_error(s.get());
    const int idx = twsftpc_s_open(s.get(), changing.c_str());
    ASSERT_GE(idx, 1) << twsftpc_s_last_error(s.get());
    std::vector<unsigned char> buf(k_call);
    long long off = 0;
    for (; off < (1 << 20); off += k_call) ASSERT_EQ(twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call), k_call);
    // While the link is down the world changes.
    if (c.w == host_key) px.retarget(rsa_srv.port());
    if (c.w == login) px.retarget(locked_srv.port());
    if (c.w == size_change) std::ofstream(changing, std::ios::binary | std::ios::app) << "more";
    if (c.w == time_change) {
      utimbuf t{1700000000, 1700000000};
      ASSERT_EQ(utime(changing.c_str(), &t), 0);
    }
    px.drop_all();
    int n = 0;
    while ((n = twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call)) > 0) {
      ASSERT_TRUE(same(buf.data(), off, n)) << off;  // what read-ahead held
      off += n;
    }
    EXPECT_EQ(n, c.code) << twsftpc_s_last_error(s.get());
    EXPECT_EQ(twsftpc_s_last_code(s.get()), c.code);
    const std::string err = twsftpc_s_last_error(s.get());
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_LT(off, k_file_size);
    twsftpc_s_close(s.get(), idx);
  }
}

// Another open file that changed while the link was down does not stop the
// stream being read; it stays open and its own reads say why they fail.
TEST_F(resume_ssh, AnotherChangedFileFailsOnlyItsOwnReads) {
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-resume-other"));
  const std::string other = tmp.path() + "/other.txt";
  std::ofstream(other) << "before";
  loopback_relay px;
  ASSERT_TRUE(px.start(e_->srv.port()));
  session_ptr s(twsftpc_session_new());
  ASSERT_TRUE(s);
  ASSERT_EQ(twsftpc_s_connect_json(s.get(), settings(px.port(), 15000, 10000).c_str()), 0)
      << twsftpc_s_last_error(s.get());
  const int idx = twsftpc_s_open(s.get(), e_->file.c_str());
  const int oth = twsftpc_s_open(s.get(), other.c_str());
  ASSERT_GE(idx, 1);
  ASSERT_GE(oth, 1);
  std::vector<unsigned char> buf(k_call);
  long long off = 0;
  for (; off < (1 << 20); off += k_call) ASSERT_EQ(twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call), k_call);
  std::ofstream(other, std::ios::app) << " and after";
  px.drop_all();
  for (int n; off < k_file_size; off += n) {
    n = twsftpc_s_read_at(s.get(), idx, off, buf.data(), k_call);
    ASSERT_GT(n, 0) << twsftpc_s_last_error(s.get());
    ASSERT_TRUE(same(buf.data(), off, n)) << off;
  }
  char small[32];
  EXPECT_EQ(twsftpc_s_read_at(s.get(), oth, 0, small, sizeof small), TWSFTPC_E_NETWORK);
  const std::string err = twsftpc_s_last_error(s.get());
  EXPECT_NE(err.find("could not be opened again"), std::string::npos) << err;
  EXPECT_EQ(twsftpc_s_size(s.get(), oth), 6);  // still a handle of the session
  twsftpc_s_close(s.get(), oth);
  EXPECT_EQ(twsftpc_s_size(s.get(), oth), TWSFTPC_E_INVALID_ARG);
}

}  // namespace
