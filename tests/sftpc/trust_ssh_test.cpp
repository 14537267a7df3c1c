// Trust and login through the SFTP client against OpenSSH's sshd on
// loopback: encrypted keys with "PrivateKeyPassphrase", the key tried before
// the password, the host-key callback asked before any login, a pinned RSA
// host key on a server that also has an Ed25519 one, signer keys, and the
// banner made harmless.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth_test_user.h"
#include "base/tw_json.h"
#include "keys/keys.h"
#include "sftp/client/sftpc_internal.h"
#include "ssh/client_state.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twffa_host.h"
#include "twrch.h"
#include "twsftpc.h"

namespace {

using tw_test::key_fixture;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string json_string(const std::string& s) {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.String(s.c_str());
  return sb.GetString();
}

// Settings JSON from key/value pairs (values are strings, port a number).
std::string settings(int port, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string j = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" + std::to_string(port);
  for (const auto& [k, v] : kv) {
    // Appended piece by piece: gcc 12 on 32-bit targets warns falsely
    // (-Wrestrict) about the temporaries of a chained "," + a + ":" + b.
    j += ',';
    j += json_string(k);
    j += ':';
    j += json_string(v);
  }
  return j + ",\"TimeoutMs\":20000}";
}

std::string me() { return sshd_login_user(); }

class trust_ssh : public ::testing::Test {
 protected:
  void TearDown() override {
    twsftpc_disconnect();
    twsftpc_set_hostkey_callback(nullptr, nullptr);
    twsftpc_set_prompt_callback(nullptr, nullptr);
    twsftpc_set_signer(nullptr, nullptr, nullptr);
    twsftpc_set_hostkey_types(nullptr);
    srv.stop();
  }
  // A key-only server (no password, no keyboard-interactive) accepting `pub`.
  void start_key_only(const std::string& pub) {
    o.authorized_keys = pub;
    o.logins = sshd_logins::keys_only;
  }
  sshd_options o;
  sshd_server srv;
};

// Right, wrong and missing passphrases of encrypted Ed25519 and RSA keys.
TEST_F(trust_ssh, EncryptedKeyTakesItsPassphrase) {
  const std::string pass = trim(key_fixture("passphrase.txt"));
  start_key_only(key_fixture("ed25519-enc16.pub") + key_fixture("rsa2048-enc4.pub"));
  TW_START_SSHD(srv, o);
  struct pass_case {
    const char* key;
    std::string passphrase;  // "-" for none
    int want;
    const char* says;
  } cases[] = {
      {"ed25519-enc16", pass, 0, ""},
      {"rsa2048-enc4", pass, 0, ""},
      {"ed25519-enc16", pass + "x", TWSFTPC_E_AUTH, "wrong passphrase"},
      {"rsa2048-enc4", "nope", TWSFTPC_E_AUTH, "wrong passphrase"},
      {"ed25519-enc16", "-", TWSFTPC_E_AUTH, "passphrase required"},
  };
  for (const pass_case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " / " + k.passphrase);
    std::vector<std::pair<std::string, std::string>> kv = {{"UserName", me()}, {"PrivateKey", key_fixture(k.key)}};
    if (k.passphrase != "-") kv.push_back({"PrivateKeyPassphrase", k.passphrase});
    int rc = twsftpc_connect_json(settings(srv.port(), kv).c_str());
    EXPECT_EQ(rc, k.want) << twsftpc_last_error() << "\n" << srv.log();
    if (k.want != 0) {
      EXPECT_NE(std::string(twsftpc_last_error()).find(k.says), std::string::npos) << twsftpc_last_error();
      continue;
    }
    std::string sj = twsftpc_session_json();
    EXPECT_NE(sj.find("\"auth\":\"publickey\""), std::string::npos) << sj;
    EXPECT_EQ(sj.find(k.passphrase), std::string::npos) << "the passphrase never shows";
    // The passphrase is kept for a reconnect like the key.
    EXPECT_EQ(twsftpc_reconnect(), 0) << twsftpc_last_error();
    EXPECT_GE(twsftpc_list("/"), 0) << twsftpc_last_error();
    twsftpc_disconnect();
  }
}

// The host's handler and the folder backend read the passphrase from their
// settings too: an encrypted key logs in through both.
TEST_F(trust_ssh, HandlerAndBackendPassThePassphrase) {
  const std::string pass = trim(key_fixture("passphrase.txt"));
  start_key_only(key_fixture("ed25519-enc16.pub"));
  TW_START_SSHD(srv, o);
  std::string s = settings(srv.port(), {{"UserName", me()},
                                        {"PrivateKey", key_fixture("ed25519-enc16")},
                                        {"PrivateKeyPassphrase", pass},
                                        {"IdleKeepMs", "-"}});
  // IdleKeepMs as a number, so that each front end makes its own connection.
  s.replace(s.find("\"IdleKeepMs\":\"-\""), std::strlen("\"IdleKeepMs\":\"-\""), "\"IdleKeepMs\":0");
  std::vector<char> out(1 << 16);
  const twrch_handler* h = twrch_get();
  EXPECT_EQ(h->list(nullptr, s.c_str(), "/", out.data(), (int)out.size()), TWRCH_OK) << out.data() << "\n"
                                                                                     << srv.log();
  ASSERT_EQ(twffa_register(static_cast<const twffa_backend*>(twsftpc_twffa_backend())), 0) << twffa_last_error();
  EXPECT_EQ(twffa_open("sftp", s.c_str()), 0) << twffa_last_error() << "\n" << twsftpc_last_error();
  twffa_close();
  twsftpc_disconnect();
}

// Given a key and a password, the key goes first: a key-only server lets us
// in, where before only the password was tried.
TEST_F(trust_ssh, KeyBeforePassword) {
  start_key_only(key_fixture("ed25519.pub"));
  TW_START_SSHD(srv, o);
  std::string s = settings(srv.port(), {{"UserName", me()}, {"Password", "not-used"}, {"PrivateKey", key_fixture("ed25519")}});
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error() << "\n" << srv.log();
  EXPECT_NE(std::string(twsftpc_session_json()).find("\"auth\":\"publickey\""), std::string::npos);
}

// A refused key falls through to the password on the same connection.
TEST_F(trust_ssh, RefusedKeyFallsBackToPassword) {
  test_user u;
  std::string why = u.create();
  if (!why.empty()) TW_SKIP_UNLESS_SSHD("password logins: " + why);
  o.authorized_keys = key_fixture("rsa2048.pub");  // not the key we offer
  o.logins = sshd_logins::password;
  TW_START_SSHD(srv, o);
  std::string s = settings(srv.port(), {{"UserName", u.name()}, {"Password", u.password()}, {"PrivateKey", key_fixture("ed25519")}});
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error() << "\n" << srv.log();
  EXPECT_NE(std::string(twsftpc_session_json()).find("\"auth\":\"password\""), std::string::npos);
  EXPECT_NE(srv.log().find("Accepted password"), std::string::npos);
}

// What the host-key callback saw, and whether any login had started then.
struct hostkey_seen {
  int calls = 0;
  int verdict = 0;
  std::string host, type, fp;
  int port = 0;
  int bloblen = 0;
  int login_started = 0;
  static int cb(void* ctx, const char* host, int port, const char* type, const char* fp, const unsigned char*,
                int bloblen) {
    auto* s = static_cast<hostkey_seen*>(ctx);
    s->calls++;
    s->host = host;
    s->port = port;
    s->type = type;
    s->fp = fp;
    s->bloblen = bloblen;
    s->login_started = sftpc_default().ssh->conn.svc_userauth || sftpc_default().ssh->conn.last_auth_req != AUTH_NONE;
    return s->verdict;
  }
};

// The caller decides on the host key after the exchange and before any
// login; a refusal ends the connect with the host-key code and the server
// never sees a login attempt.  A pin wins over the callback.
TEST_F(trust_ssh, HostKeyCallbackDecidesBeforeAnyLogin) {
  start_key_only(key_fixture("ed25519.pub"));
  TW_START_SSHD(srv, o);
  const std::string s = settings(srv.port(), {{"UserName", me()}, {"PrivateKey", key_fixture("ed25519")}});
  hostkey_seen seen;
  twsftpc_set_hostkey_callback(hostkey_seen::cb, &seen);

  seen.verdict = 1;
  EXPECT_EQ(twsftpc_connect_json(s.c_str()), TWSFTPC_E_HOSTKEY);
  EXPECT_NE(std::string(twsftpc_last_error()).find("not accepted"), std::string::npos) << twsftpc_last_error();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.port, srv.port());
  EXPECT_EQ(seen.type, "ssh-ed25519");
  EXPECT_EQ(seen.fp, srv.fingerprint());
  EXPECT_EQ(seen.bloblen, 51);
  EXPECT_EQ(seen.login_started, 0);
  EXPECT_EQ(srv.log().find("publickey"), std::string::npos) << srv.log();

  seen.verdict = 0;
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error();
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.login_started, 0);
  twsftpc_disconnect();

  // With a pin the callback is not asked.
  seen.verdict = 1;
  std::string pinned = settings(srv.port(), {{"UserName", me()}, {"PrivateKey", key_fixture("ed25519")},
                                             {"HostFingerprint", srv.fingerprint()}});
  EXPECT_EQ(twsftpc_connect_json(pinned.c_str()), 0) << twsftpc_last_error();
  EXPECT_EQ(seen.calls, 2);
}

// A server with an Ed25519 and an RSA host key: a pinned RSA key is found
// by asking for RSA after the Ed25519 key did not match, a caller naming RSA
// gets it at once, and a pin matching neither is still a changed key.
TEST_F(trust_ssh, PinnedRsaHostKeyOnAServerWithBoth) {
  o.more_hostkeys = {{"rsa", 2048}};
  start_key_only(key_fixture("ed25519.pub"));
  TW_START_SSHD(srv, o);
  const std::string rsa_fp = srv.fingerprint(1);
  ASSERT_EQ(rsa_fp.rfind("SHA256:", 0), 0u) << rsa_fp;
  ASSERT_NE(rsa_fp, srv.fingerprint());
  struct pin_case {
    const char* label;
    std::string pin;
    const char* types;
    int want;
    const char* hostkey;
  } cases[] = {
      {"rsa pin, default order", rsa_fp, nullptr, 0, "hostkey=rsa-sha2-512"},
      {"rsa pin, rsa known", rsa_fp, "ssh-rsa", 0, "hostkey=rsa-sha2-512"},
      {"ed25519 pin, rsa known", srv.fingerprint(), "ssh-rsa", 0, "hostkey=ssh-ed25519"},
      {"unknown pin", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr, TWSFTPC_E_HOSTKEY, ""},
  };
  for (const pin_case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_EQ(twsftpc_set_hostkey_types(k.types), 0);
    std::string s = settings(srv.port(), {{"UserName", me()}, {"PrivateKey", key_fixture("ed25519")},
                                          {"HostFingerprint", k.pin}});
    EXPECT_EQ(twsftpc_connect_json(s.c_str()), k.want) << twsftpc_last_error();
    if (k.want == 0) {
      EXPECT_NE(std::string(twsftpc_negotiated()).find(k.hostkey), std::string::npos) << twsftpc_negotiated();
      EXPECT_STREQ(twsftpc_host_fingerprint(), k.pin.c_str());
    } else {
      EXPECT_EQ(std::string(twsftpc_last_error()).find("HOSTKEY_CHANGED: pinned " + k.pin), 0u)
          << twsftpc_last_error();
    }
    twsftpc_disconnect();
  }
}

// The caller's keys (as an agent holds them) are tried in order after the
// settings' key: a refused one is passed over, the accepted one signs.
TEST_F(trust_ssh, SignerKeysAreTriedInOrder) {
  start_key_only(key_fixture("ed25519.pub"));
  TW_START_SSHD(srv, o);
  struct keyring {
    hostkey keys[2] = {};
    int signs[2] = {};
    static int list(void* ctx, int i, const unsigned char** blob, int* len) {
      auto* r = static_cast<keyring*>(ctx);
      if (i < 0 || i > 1) return -1;
      *blob = r->keys[i].blob;
      *len = static_cast<int>(r->keys[i].bloblen);
      return 0;
    }
    static int sign(void* ctx, int i, const char* alg, const unsigned char* d, int n, unsigned char* sig, int cap) {
      auto* r = static_cast<keyring*>(ctx);
      r->signs[i]++;
      wbuf_scope b;
      if (key_sign(&r->keys[i], alg, d, static_cast<size_t>(n), &b.b) != 0 || b.b.len > static_cast<size_t>(cap))
        return -1;
      std::memcpy(sig, b.b.p, b.b.len);
      return static_cast<int>(b.b.len);
    }
    ~keyring() {
      key_free(&keys[0]);
      key_free(&keys[1]);
    }
  } ring;
  char err[160];
  ASSERT_EQ(key_parse_private(key_fixture("rsa2048").c_str(), "ssh-rsa", nullptr, &ring.keys[0], err, sizeof err), 0);
  ASSERT_EQ(key_parse_private(key_fixture("ed25519").c_str(), "ssh-ed25519", nullptr, &ring.keys[1], err, sizeof err), 0);
  twsftpc_set_signer(keyring::list, keyring::sign, &ring);
  // No key and no password in the settings: the signer is enough.
  std::string s = settings(srv.port(), {{"UserName", me()}});
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error() << "\n" << srv.log();
  EXPECT_EQ(ring.signs[0], 0) << "the refused key is never asked to sign";
  EXPECT_EQ(ring.signs[1], 1);
  EXPECT_GE(twsftpc_list("/"), 0) << twsftpc_last_error();
}

// The banner reaches the caller with its control characters made harmless.
TEST_F(trust_ssh, BannerIsNeutralised) {
  o.banner = "\x1b[2JWelcome\r\n\x07" "Bell\x7f and \xc2\x9b" "CSI\tok\n";
  start_key_only(key_fixture("ed25519.pub"));
  TW_START_SSHD(srv, o);
  std::string s = settings(srv.port(), {{"UserName", me()}, {"PrivateKey", key_fixture("ed25519")}});
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error();
  EXPECT_STREQ(twsftpc_banner(), "?[2JWelcome\n?Bell? and ?CSI\tok\n");
  twsftpc_disconnect();
  srv.stop();

  // A banner far over what is kept (64 KiB) is kept cut, with a mark at
  // its end, and does not end the login.
  o.banner = std::string(200000, 'B');
  sshd_server big;
  TW_START_SSHD(big, o);
  s = settings(big.port(), {{"UserName", me()}, {"PrivateKey", key_fixture("ed25519")}});
  EXPECT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error() << big.log();
  const std::string mark = "\n[banner cut]\n";
  EXPECT_EQ(std::string(twsftpc_banner()), std::string(65536 - mark.size(), 'B') + mark);
}

}  // namespace
