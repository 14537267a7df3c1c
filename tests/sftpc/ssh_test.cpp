// The SFTP client over a real SSH connection: OpenSSH's sshd on loopback with
// its internal sftp server, logged into with a throw-away Ed25519 key.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "sftpc_test_util.h"
#include "ssh/client_state.h"
#include "test_files.h"
#include "base/tw_json.h"
#include "sshd_fixture.h"
#include "stack_probe.h"

using namespace sftpc_test;

namespace {

using tw_test::read_text;

class SftpOverSsh : public ::testing::Test {
 protected:
  static sshd_server *srv;
  static std::string why;  // why the server is not there
  static std::string key, user, dir;
  static std::vector<unsigned char> blob;

  static void SetUpTestSuite() {
    why = sshd_unavailable_reason();
    if (!why.empty()) return;
    srv = new sshd_server();
    std::string keydir = std::string(TW_BINARY_DIR) + "/sftpc_ssh_test_keys";
    sshd_run("mkdir -p '" + keydir + "'");
    std::string pub;
    std::string keypath = sshd_make_user_key(keydir, &pub);
    if (keypath.empty()) {
      why = "cannot make a user key";
      return;
    }
    key = read_text(keypath);
    user = sshd_login_user();
    sshd_options o;
    o.authorized_keys = pub;
    o.setup = [](sshd_server &s) {
      // The folder the tests read: a few files, a subfolder, a link.
      dir = s.dir() + "/data";
      sshd_run("mkdir -p '" + dir + "/sub' && printf hello > '" + dir + "/small.txt' && ln -s sub '" +
               dir + "/tosub' && ln -s nowhere '" + dir + "/dangling' && touch '" + dir +
               "/.hidden'");
      blob.resize(3 * 1024 * 1024 + 123);
      for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
      FILE *f = fopen((dir + "/blob.bin").c_str(), "wb");
      if (!f) return false;
      bool ok = fwrite(blob.data(), 1, blob.size(), f) == blob.size();
      return fclose(f) == 0 && ok;
    };
    if (!srv->start(o)) why = srv->error();
  }
  static void TearDownTestSuite() {
    reset_library();
    if (srv) srv->stop();
    delete srv;
    srv = nullptr;
    sshd_run("rm -rf '" + std::string(TW_BINARY_DIR) + "/sftpc_ssh_test_keys'");
  }
  void SetUp() override {
    TW_SKIP_UNLESS_SSHD(why);
    reset_library();
  }
  void TearDown() override { reset_library(); }
  int connect_key(const char *pin = nullptr) {
    return twsftpc_connect("127.0.0.1", srv->port(), user.c_str(), nullptr, pin, key.c_str(), 10000);
  }
};

sshd_server *SftpOverSsh::srv = nullptr;
std::string SftpOverSsh::why, SftpOverSsh::key, SftpOverSsh::user, SftpOverSsh::dir;
std::vector<unsigned char> SftpOverSsh::blob;

TEST_F(SftpOverSsh, ConnectListStatAndRead) {
  ASSERT_EQ(connect_key(srv->fingerprint().c_str()), 0) << twsftpc_last_error();
  EXPECT_GE(G.sess.chan, 0);
  EXPECT_GE(G.sess.version, 3u);
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(twsftpc_session_json(), d, true));
  EXPECT_STREQ(d["auth"].GetString(), "publickey");
  EXPECT_EQ(std::string(d["fingerprint"].GetString()), srv->fingerprint());
  EXPECT_TRUE(d.HasMember("negotiated"));

  ASSERT_EQ(twsftpc_list(dir.c_str()), 5) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list_hidden_count(), 1);  // ".hidden"; "." and ".." are not counted
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), d, true));
  EXPECT_EQ(std::string(d["path"].GetString()), dir);
  bool saw_link = false, saw_dangling = false;
  for (auto &it : d["items"].GetArray()) {
    std::string name = it["name"].GetString();
    if (name == "tosub") saw_link = it["folder"].GetBool();
    if (name == "dangling") saw_dangling = !it["folder"].GetBool();
    if (name == "small.txt") {
      EXPECT_EQ(it["size"].GetInt64(), 5);
    }
  }
  EXPECT_TRUE(saw_link);
  EXPECT_TRUE(saw_dangling);

  char out[4096];
  ASSERT_EQ(twsftpc_stat((dir + "/small.txt").c_str(), out, sizeof out), 0);
  EXPECT_NE(std::string(out).find("\"size\":5,"), std::string::npos) << out;
  ASSERT_EQ(twsftpc_readlink((dir + "/tosub").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "sub");
  EXPECT_EQ(twsftpc_open((dir + "/missing").c_str()), -5);
  EXPECT_EQ(twsftpc_open((dir + "/sub").c_str()), -6);

  uint8_t dig[32];
  tw_sha256(blob.data(), blob.size(), dig);
  for (int depth : {1, 16, 64}) {
    ASSERT_EQ(twsftpc_set_pipeline(depth), 0);
    char sha[65];
    ASSERT_EQ(twsftpc_read_file((dir + "/blob.bin").c_str(), nullptr, 0, sha, 65),
              static_cast<long long>(blob.size()))
        << twsftpc_last_error();
    EXPECT_EQ(std::string(sha), hex(dig, 32)) << depth;
  }
  int idx = twsftpc_open((dir + "/blob.bin").c_str());
  ASSERT_GE(idx, 1);
  std::vector<unsigned char> buf(300000);
  ASSERT_EQ(twsftpc_read_at(idx, 777, buf.data(), 300000), 300000);
  EXPECT_EQ(memcmp(buf.data(), blob.data() + 777, 300000), 0);
  EXPECT_EQ(twsftpc_read_at(idx, static_cast<long long>(blob.size()), buf.data(), 10), 0);
  twsftpc_close(idx);
  twsftpc_disconnect();
  EXPECT_EQ(twsftpc_is_connected(), 0);
  ASSERT_EQ(twsftpc_reconnect(), 0) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list(dir.c_str()), 5);
}

// One copy of each secret: the session keeps the login for its reconnect,
// the SSH client none; a new connect forgets the old login even when it is
// refused at once.
TEST_F(SftpOverSsh, SecretsAreKeptOnceAndANewCallForgetsThem) {
  ASSERT_EQ(connect_key(), 0) << twsftpc_last_error();
  const client_state &ssh = *G.ssh;
  EXPECT_TRUE(ssh.login.pem.empty());
  EXPECT_EQ(ssh.login.pass[0], 0);
  EXPECT_EQ(ssh.login.pem_pass[0], 0);
  EXPECT_STREQ(G.settings->keypem, key.c_str());
  // The session's copy is enough to come back.
  twsftpc_disconnect();
  ASSERT_EQ(twsftpc_reconnect(), 0) << twsftpc_last_error();
  EXPECT_TRUE(ssh.login.pem.empty());
  EXPECT_GE(twsftpc_list("/"), 0) << twsftpc_last_error();

  // A connect refused for its arguments leaves nothing of the old login.
  EXPECT_EQ(twsftpc_connect("", srv->port(), user.c_str(), "pw", nullptr, nullptr, 1000), TWSFTPC_E_INVALID_ARG);
  EXPECT_EQ(G.settings->keypem[0], 0);
  EXPECT_EQ(G.settings->pass[0], 0);
  EXPECT_EQ(twsftpc_reconnect(), TWSFTPC_E_NO_SESSION);
}

TEST_F(SftpOverSsh, RefusalsMapToTheirCodes) {
  EXPECT_EQ(connect_key("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), -2);
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_connect("127.0.0.1", srv->port(), "no-such-user-here", nullptr, nullptr,
                            key.c_str(), 10000),
            -3);
  // rfind with position 0 can match only at the start, so this checks the prefix of the message.
  EXPECT_EQ(std::string(twsftpc_last_error()).rfind("ssh auth: ", 0), 0u) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_connect("127.0.0.1", srv->port(), user.c_str(), nullptr, nullptr,
                            "not a key", 10000),
            -3);
  EXPECT_EQ(std::string(twsftpc_last_error()).rfind("ssh auth: ", 0), 0u) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

// The client calls, the handler's entries and the folder backend over SSH on
// a thread with a small stack.
TEST_F(SftpOverSsh, CallsFitASmallThreadStack) {
  const std::string settings =
      sshd_login_settings("127.0.0.1", srv->port(), user, key, ",\"HostFingerprint\":\"" + srv->fingerprint() + "\"");
  const long long size = static_cast<long long>(blob.size());
  size_t used = stack_probe::on_small_stack([&] {
    stack_probe::client_calls([&] { return connect_key(srv->fingerprint().c_str()); }, dir, "blob.bin", size);
    EXPECT_EQ(twsftpc_connect_json(settings.c_str()), 0) << twsftpc_last_error();
    twsftpc_disconnect();
    stack_probe::host_records(settings, dir, "blob.bin", size);
    twsftpc_disconnect();
  });
  stack_probe::expect_within_call_budget(used);
}

}  // namespace
