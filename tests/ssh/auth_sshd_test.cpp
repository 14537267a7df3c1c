// Logins, exec and reconnect against OpenSSH's sshd started on loopback by
// the fixture: password, keyboard-interactive through PAM, the password to
// keyboard-interactive fallback, Ed25519 and RSA keys plain and encrypted, a
// refused key, a wrong password, a banner, commands and their statuses, and
// rebuilding a connection the server dropped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth_test_user.h"
#include "keys/keys.h"
#include "ssh/client_state.h"
#include "ssh_record.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

using tw_test::read_text;

// Callers append a file name directly to the result, so it has to end in a slash.
std::string fixtures() { return tw_test::key_fixture_path(""); }

// Works on its own copy. It keeps the line end of the passphrase file from becoming part of the
// passphrase.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class sshd_login : public ::testing::Test {
 protected:
  void TearDown() override { twsshc_disconnect(&C); }
  int connect(const sshd_server& srv) {
    return twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 30000);
  }
};

// A test account whose name and password the fixture does not know; skips
// when the tests cannot make accounts.
#define TW_NEED_USER(u)                                              \
  do {                                                               \
    std::string why_ = (u).create();                                 \
    if (!why_.empty()) TW_SKIP_UNLESS_SSHD("password logins: " + why_); \
  } while (0)

TEST_F(sshd_login, PasswordRightWrongAndBanner) {
  test_user u;
  TW_NEED_USER(u);
  sshd_options o;
  o.logins = sshd_logins::password;
  o.banner = "Authorised use only.\n";
  sshd_server srv;
  TW_START_SSHD(srv, o);

  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_auth_password(&C, u.name().c_str(), "wrong-password"), -5);
  std::string err = twsshc_last_error(&C);
  EXPECT_EQ(err.rfind("auth failed (server offers: ", 0), 0u) << err;
  EXPECT_NE(err.find("password"), std::string::npos) << err;
  EXPECT_STREQ(C.results.banner, "Authorised use only.\n");
  twsshc_disconnect(&C);

  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_auth_password(&C, u.name().c_str(), u.password().c_str()), 0)
      << twsshc_last_error(&C) << "\n" << srv.log();
  EXPECT_EQ(C.login.auth_method, AUTH_PASSWORD);
  EXPECT_EQ(twsshc_auth_used(&C), AUTH_PASSWORD);
  EXPECT_EQ(twsshc_auth_password(&C, u.name().c_str(), u.password().c_str()), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "already authenticated (disconnect + reconnect to re-auth)");
}

TEST_F(sshd_login, KeyboardInteractiveThroughPam) {
  test_user u;
  TW_NEED_USER(u);
  if (access("/etc/pam.d/sshd", R_OK) != 0) TW_SKIP_UNLESS_SSHD(std::string("no PAM service file for sshd"));
  sshd_options o;
  o.use_pam = true;
  o.logins = sshd_logins::keyboard_interactive;
  sshd_server srv;
  TW_START_SSHD(srv, o);

  // The password method is not offered: the login falls back to
  // keyboard-interactive with the password as the answer.
  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_auth_password(&C, u.name().c_str(), u.password().c_str()), 0)
      << twsshc_last_error(&C) << "\n" << srv.log();
  EXPECT_EQ(C.login.auth_method, AUTH_PASSWORD);
  // What logged in was keyboard-interactive, and the record says so.
  EXPECT_EQ(twsshc_auth_used(&C), AUTH_KBDINT);
  twsshc_disconnect(&C);

  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, u.name().c_str(), u.password().c_str()), 0)
      << twsshc_last_error(&C) << "\n" << srv.log();
  EXPECT_EQ(C.login.auth_method, AUTH_KBDINT);
  EXPECT_EQ(twsshc_auth_used(&C), AUTH_KBDINT);
  twsshc_disconnect(&C);

  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_auth_keyboard_interactive(&C, u.name().c_str(), "not-it"), -5);
  EXPECT_EQ(C.conn.authed, 0);
}

struct key_case {
  const char* file;       // under the fixtures folder, or generated
  bool encrypted;
};

// RSA 4096 keys are made at test time (the fixtures hold 2048 and 3072).
std::string make_rsa4096(const std::string& dir, const char* pass) {
  // The suffix gives the plain and the encrypted key separate paths, so the two can share one
  // folder.
  std::string path = dir + "/rsa4096" + (pass[0] ? "-enc" : "");
  // Starts as a failure, so a status that is not filled in does not pass for success.
  int st = -1;
  // Passphrase and path stand inside single quotes, so neither may contain one. Input comes from
  // /dev/null so that a question from ssh-keygen cannot hang the test.
  sshd_run("ssh-keygen -q -t rsa -b 4096 -N '" + std::string(pass) + "' -f '" + path +
               "' </dev/null >/dev/null 2>&1",
           &st);
  return st == 0 ? path : "";
}

TEST_F(sshd_login, PublicKeysPlainAndEncrypted) {
  std::string pass = trim(read_text(fixtures() + "passphrase.txt"));
  ASSERT_FALSE(pass.empty());
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-keys"));
  const std::string& kdir = tmp.path();
  std::vector<std::pair<std::string, std::string>> keys;  // path, passphrase
  for (const char* f : {"ed25519", "rsa2048", "rsa3072", "ecdsa256", "ecdsa384", "ecdsa521"})
    keys.push_back({fixtures() + f, ""});
  for (const char* f : {"ed25519-enc16", "rsa2048-enc4", "ecdsa256-enc16", "ecdsa384-enc4", "ecdsa521-enc8"})
    keys.push_back({fixtures() + f, pass});
  std::string r1 = make_rsa4096(kdir, ""), r2 = make_rsa4096(kdir, "four-k");
  if (!r1.empty()) keys.push_back({r1, ""});
  if (!r2.empty()) keys.push_back({r2, "four-k"});
  ASSERT_FALSE(r1.empty() || r2.empty()) << "ssh-keygen could not make RSA 4096 keys";

  sshd_options o;
  for (auto& k : keys) o.authorized_keys += read_text(k.first + ".pub");
  sshd_server srv;
  TW_START_SSHD(srv, o);

  const char* user = "root";
  for (auto& k : keys) {
    SCOPED_TRACE(k.first);
    std::string pem = read_text(k.first);
    ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
    EXPECT_EQ(twsshc_auth_key(&C, user, pem.c_str(), k.second.empty() ? nullptr : k.second.c_str()),
              0)
        << twsshc_last_error(&C) << "\n" << srv.log();
    EXPECT_EQ(C.login.auth_method, AUTH_KEY);
    twsshc_disconnect(&C);
  }

  // An encrypted key without its passphrase cannot be loaded.
  ASSERT_EQ(connect(srv), 0);
  std::string enc = read_text(fixtures() + "ed25519-enc16");
  EXPECT_EQ(twsshc_auth_key(&C, user, enc.c_str(), nullptr), -8);
  EXPECT_EQ(std::string(twsshc_last_error(&C)).rfind("auth_key: ", 0), 0u);
  twsshc_disconnect(&C);

  // A key the server does not know is refused, naming the methods offered.
  std::string other_pub;
  std::string other = sshd_make_user_key(kdir, &other_pub);
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(connect(srv), 0);
  EXPECT_EQ(twsshc_auth_key(&C, user, read_text(other).c_str(), nullptr), -5);
  std::string err = twsshc_last_error(&C);
  EXPECT_EQ(err.rfind("auth_key: server refused key (", 0), 0u) << err;
  EXPECT_NE(err.find("publickey"), std::string::npos) << err;
}

// A server that takes RSA signatures of one hash only: this sshd lists
// both in server-sig-algs whatever it accepts, so the key refused under the
// first is offered under the other, and a key held by the caller (an agent)
// is asked to sign only under the algorithm the server takes.
TEST_F(sshd_login, RsaKeyLogsInUnderTheAlgorithmTheServerTakes) {
  struct {
    const char* accepted;  // PubkeyAcceptedAlgorithms
    const char* want;      // what the agent is asked to sign with
  } cases[] = {
      {"rsa-sha2-512", "rsa-sha2-512"},
      {"rsa-sha2-256", "rsa-sha2-256"},
  };
  std::string pem = read_text(fixtures() + "rsa2048");
  hostkey key{};
  char kerr[160];
  ASSERT_EQ(key_parse_private(pem.c_str(), "ssh-rsa", nullptr, &key, kerr, sizeof kerr), 0) << kerr;
  struct signer {
    const hostkey* key;
    std::string alg;
    static int sign(void* ctx, const char* alg, const uint8_t* d, size_t n, uint8_t* sig, size_t cap) {
      auto* s = static_cast<signer*>(ctx);
      s->alg = alg;
      wbuf_scope b;
      if (key_sign(s->key, alg, d, n, &b.b) != 0 || b.b.len > cap) return -1;
      std::memcpy(sig, b.b.p, b.b.len);
      return static_cast<int>(b.b.len);
    }
  } agent{&key, ""};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.accepted);
    sshd_options o;
    o.authorized_keys = read_text(fixtures() + "rsa2048.pub");
    o.extra.push_back(std::string("PubkeyAcceptedAlgorithms ") + k.accepted);
    sshd_server srv;
    TW_START_SSHD(srv, o);
    ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
    EXPECT_EQ(twsshc_auth_key(&C, "root", pem.c_str(), nullptr), 0) << twsshc_last_error(&C) << "\n" << srv.log();
    twsshc_disconnect(&C);
    ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
    agent.alg.clear();
    EXPECT_EQ(twsshc_auth_signer(&C, "root", key.blob, key.bloblen, signer::sign, &agent), 0)
        << twsshc_last_error(&C) << "\n" << srv.log();
    EXPECT_EQ(agent.alg, k.want);
    twsshc_disconnect(&C);
    EXPECT_NE(srv.log().find(std::string("Accepted publickey for root from 127.0.0.1")), std::string::npos);
  }
  key_free(&key);
}

class sshd_exec : public sshd_login {
 protected:
  void SetUp() override {
    std::string pub = read_text(fixtures() + "ed25519.pub");
    o_.authorized_keys = pub;
    TW_START_SSHD(srv_, o_);
    ASSERT_EQ(connect(srv_), 0) << twsshc_last_error(&C);
    std::string pem = read_text(fixtures() + "ed25519");
    ASSERT_EQ(twsshc_auth_key(&C, "root", pem.c_str(), nullptr), 0) << twsshc_last_error(&C);
  }
  sshd_options o_;
  sshd_server srv_;
};

TEST_F(sshd_exec, StatusesOfCommands) {
  struct {
    const char* cmd;
    int timeout_ms;
    int max_out;
    int want;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf '01234567890123456789'; echo oops >&2; exit 3", 0, 0, 3, "01234567890123456789",
       "oops\n"},
      {"kill -9 $$", 0, 0, 127, "", ""},
      {"sleep 5", 400, 0, 124, "", ""},
      {"head -c 100000 /dev/zero; exit 0", 0, 1000, 125, nullptr, nullptr},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    int ch = twsshc_channel_open(&C);
    ASSERT_GE(ch, 0) << twsshc_last_error(&C);
    EXPECT_EQ(twsshc_exec(&C, ch, tc.cmd, tc.timeout_ms, tc.max_out), tc.want) << twsshc_last_error(&C);
    if (tc.out) {
      EXPECT_STREQ(twsshc_exec_stdout(&C), tc.out);
    }
    if (tc.err) {
      EXPECT_STREQ(twsshc_exec_stderr(&C), tc.err);
    }
    twsshc_channel_close(&C, ch);
  }
  // Output many windows long arrives whole.
  int ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0);
  EXPECT_EQ(twsshc_exec(&C, ch, "head -c 9000000 /dev/zero", 20000, 0), 0);
  EXPECT_EQ(C.conn.exec_out.len, 9000000u);
  twsshc_channel_close(&C, ch);
}

TEST_F(sshd_exec, ArgumentsReachTheShellUnchanged) {
  std::vector<const char*> args = {"printf", "%s\\n",  "it's",  "",        "a b",   "$(id)",
                                   "`id`",   "\"q\"",  "back\\slash", "*",  "~",     "new\nline",
                                   ";|&<>",  "'",      "--", "-n", "\t tab", "$HOME"};
  int ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0);
  ASSERT_EQ(twsshc_exec_argv(&C, ch, args.data(), (int)args.size(), 10000, 0), 0)
      << twsshc_last_error(&C) << twsshc_exec_stderr(&C);
  std::string want;
  for (size_t i = 2; i < args.size(); i++) want += std::string(args[i]) + "\n";
  EXPECT_EQ(std::string(twsshc_exec_stdout(&C)), want);
}

TEST_F(sshd_exec, ReconnectAfterTheServerDroppedTheConnection) {
  // The session's own process ends; the server closes the socket without a
  // DISCONNECT.
  int ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0);
  twsshc_exec(&C, ch, "kill -9 $PPID", 3000, 0);
  EXPECT_EQ(twsshc_reconnect(&C, 0), 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_is_connected(&C), 1);
  EXPECT_EQ(C.conn.authed, 1);
  EXPECT_EQ(C.login.auth_method, AUTH_KEY);
  ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0) << twsshc_last_error(&C);
  EXPECT_EQ(twsshc_exec(&C, ch, "echo back", 5000, 0), 0);
  EXPECT_STREQ(twsshc_exec_stdout(&C), "back\n");

  // While the connection is up, a reconnect does nothing.
  uint32_t seq = C.conn.sseq;
  EXPECT_EQ(twsshc_reconnect(&C, 0), 0);
  EXPECT_EQ(C.conn.sseq, seq);
}

TEST_F(sshd_login, ReconnectWithPasswordAndRefusedReconnect) {
  test_user u;
  TW_NEED_USER(u);
  sshd_options o;
  o.logins = sshd_logins::password;
  sshd_server srv;
  TW_START_SSHD(srv, o);
  ASSERT_EQ(connect(srv), 0) << twsshc_last_error(&C);
  ASSERT_EQ(twsshc_auth_password(&C, u.name().c_str(), u.password().c_str()), 0)
      << twsshc_last_error(&C);
  int ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0);
  twsshc_exec(&C, ch, "kill -9 $PPID", 3000, 0);
  EXPECT_EQ(twsshc_reconnect(&C, 0), 0) << twsshc_last_error(&C);
  EXPECT_EQ(C.conn.authed, 1);

  // The password changed meanwhile: the reconnect's login is refused and no
  // half-open connection stays.
  std::string old = u.password();
  ASSERT_TRUE(u.set_password("Changed-" + old));
  ch = twsshc_channel_open(&C);
  ASSERT_GE(ch, 0);
  twsshc_exec(&C, ch, "kill -9 $PPID", 3000, 0);
  EXPECT_EQ(twsshc_reconnect(&C, 0), -5);
  EXPECT_EQ(twsshc_is_connected(&C), 0);
}

}  // namespace
