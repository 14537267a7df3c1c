// The library's login past a key it cannot use, against OpenSSH's sshd: a
// key of a type or format not read, or encrypted with no passphrase given,
// is skipped when a password remains, and its reason stays in the error
// text when the rest fails too; a key that is merely wrong still ends the
// login.
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "auth_test_user.h"
#include "keys/keyload.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

using tw_test::key_fixture;

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::string json_text(const std::string &s) {
  std::string o = "\"";
  for (char c : s) o += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return o + "\"";
}

TEST(KeySkip, UnusableKeyGivesWayToThePassword) {
  test_user u;
  std::string why = u.create();
  if (!why.empty()) GTEST_SKIP() << "password logins: " << why;
  sshd_options o;
  o.logins = sshd_logins::password;
  sshd_server srv;
  TW_START_SSHD(srv, o);
  struct {
    const char *key;
    const char *reason;
  } cases[] = {
      {"ec-secp256k1-pem", "unsupported EC curve 1.3.132.0.10"},
      {"ec-secp256k1-pkcs8", "unsupported EC curve 1.3.132.0.10"},
      {"rsa2048-pkcs8-enc", "passphrase required"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = key_fixture(c.key);
    const std::string right = sshd_login_settings("127.0.0.1", srv.port(), u.name(), key,
                                                  ",\"Password\":" + json_text(u.password()));
    ASSERT_EQ(twsftpc_connect_json(right.c_str()), 0) << twsftpc_last_error();
    EXPECT_TRUE(has(twsftpc_session_json(), "\"auth\":\"password\"")) << twsftpc_session_json();
    twsftpc_disconnect();

    const std::string wrong = sshd_login_settings("127.0.0.1", srv.port(), u.name(), key,
                                                  ",\"Password\":\"not-the-password\"");
    EXPECT_EQ(twsftpc_connect_json(wrong.c_str()), TWSFTPC_E_AUTH);
    const std::string e = twsftpc_last_error();
    EXPECT_TRUE(has(e, "key skipped: ")) << e;
    EXPECT_TRUE(has(e, c.reason)) << e;
    twsftpc_disconnect();
  }

  // A wrong passphrase is a mistake in the settings, not an unusable key.
  const std::string bad = sshd_login_settings(
      "127.0.0.1", srv.port(), u.name(), key_fixture("rsa2048-pkcs8-enc"),
      ",\"PrivateKeyPassphrase\":\"wrong passphrase\",\"Password\":" + json_text(u.password()));
  EXPECT_EQ(twsftpc_connect_json(bad.c_str()), TWSFTPC_E_AUTH);
  EXPECT_TRUE(has(twsftpc_last_error(), "wrong passphrase")) << twsftpc_last_error();
  EXPECT_FALSE(has(twsftpc_last_error(), "key skipped")) << twsftpc_last_error();
  twsftpc_disconnect();
}

// A signer holding one key, as an agent would.
struct one_key_signer {
  hostkey k{};
  ~one_key_signer() { key_free(&k); }
  static int keys(void *ctx, int i, const unsigned char **blob, int *len) {
    auto *s = static_cast<one_key_signer *>(ctx);
    if (i != 0) return -1;
    *blob = s->k.blob;
    *len = static_cast<int>(s->k.bloblen);
    return 0;
  }
  static int sign(void *ctx, int i, const char *alg, const unsigned char *data, int len, unsigned char *sig,
                  int cap) {
    auto *s = static_cast<one_key_signer *>(ctx);
    wbuf_scope b;
    if (i != 0 || key_sign(&s->k, alg, data, static_cast<size_t>(len), &b.b) != 0 || b.b.len > (size_t)cap)
      return -1;
    std::memcpy(sig, b.b.p, b.b.len);
    return static_cast<int>(b.b.len);
  }
};

// With no password, the signer's key logs in after the unusable key.
TEST(KeySkip, UnusableKeyGivesWayToTheSigner) {
  sshd_options o;
  o.logins = sshd_logins::keys_only;
  o.authorized_keys = key_fixture("ed25519.pub");
  sshd_server srv;
  TW_START_SSHD(srv, o);
  one_key_signer signer;
  char err[200];
  ASSERT_EQ(key_load(key_fixture("ed25519").c_str(), nullptr, &signer.k, err, sizeof err, nullptr), 0) << err;
  twsftpc_set_signer(one_key_signer::keys, one_key_signer::sign, &signer);
  const std::string s = sshd_login_settings("127.0.0.1", srv.port(), sshd_login_user(), key_fixture("ec-secp256k1-pem"));
  EXPECT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error();
  EXPECT_TRUE(has(twsftpc_session_json(), "\"auth\":\"publickey\"")) << twsftpc_session_json();
  twsftpc_disconnect();
  twsftpc_set_signer(nullptr, nullptr, nullptr);

  // Without the signer nothing remains: the key's reason is the error.
  EXPECT_EQ(twsftpc_connect_json(s.c_str()), TWSFTPC_E_AUTH);
  EXPECT_TRUE(has(twsftpc_last_error(), "unsupported EC curve 1.3.132.0.10")) << twsftpc_last_error();
  EXPECT_FALSE(has(twsftpc_last_error(), "key skipped")) << twsftpc_last_error();
  twsftpc_disconnect();
}

}  // namespace
