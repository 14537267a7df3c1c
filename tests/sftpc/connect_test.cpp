// Connecting: argument checks, the settings JSON, the version exchange,
// reconnecting, disconnecting and the session JSON.
#include <string>

#include "sftpc_test_util.h"
#include "base/tw_json.h"

using namespace sftpc_test;

namespace {

// Drives the twsftpc connection calls and checks return codes, last-error texts, the settings kept
// in G and the session JSON. The Connect tests run against a fake server holding one small tree,
// so their sessions need no network. One test goes to a real loopback port, and the Version tests
// queue hand-written replies and compare the bytes sent. All of them share the global G, so each
// test must start from a reset library, and a server mode or reply must be in place before the
// connect call that uses it.
const char *kTree = R"({"root":[{"name":"f","text":"abc"}]})";

// Loads the tree but opens no session, so each test starts unconnected and with no saved settings;
// ReconnectUsesTheSavedSettings depends on that for its first check.
class Connect : public ::testing::Test {
 protected:
  // The reset comes first because it would otherwise undo the fake mode. A failed assertion here
  // makes gtest skip the test body, so no test runs on without its tree.
  void SetUp() override {
    reset_library();
    ASSERT_EQ(twsftpc_use_fake(kTree), 0);
  }
  void TearDown() override { reset_library(); }
};

TEST_F(Connect, FakeSessionOpensWithoutNetwork) {
  // Port 0 and timeout 0 ask for the defaults: G.settings then holds 22 and 15000, and the session
  // JSON reports 22, not the 0 passed in.
  ASSERT_EQ(twsftpc_connect("any.host", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(twsftpc_is_connected(), 1);
  EXPECT_EQ(G.sess.chan, 1);
  EXPECT_EQ(G.settings->port, 22);
  EXPECT_EQ(G.settings->timeout_ms, 15000);
  EXPECT_EQ(twsftpc_frame_count(), 1);
  EXPECT_STREQ(twsftpc_host_fingerprint(), "SHA256:fake");
  EXPECT_STREQ(twsftpc_negotiated(), "kex=fake,hostkey=fake,c2s=none,s2c=none");
  // The whole text is compared, so member order and spacing are fixed too: adding, moving or
  // reformatting a member fails here.
  EXPECT_STREQ(twsftpc_session_json(),
               "{\"connected\":true,\"host\":\"any.host\",\"port\":22,\"user\":\"u\","
               "\"sftp_version\":3,\"auth\":\"password\","
               "\"negotiated\":\"kex=fake,hostkey=fake,c2s=none,s2c=none\","
               "\"fingerprint\":\"SHA256:fake\",\"frames\":1}");
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_INIT), 1);
}

// Each refused row breaks one requirement and keeps the other arguments valid, so the message
// shows which check fired. The port limits are tested on both sides: 65535 passes and 65536 does
// not.
TEST_F(Connect, ArgumentChecksInOrder) {
  // Strings at and just over the caps: a user of 128 bytes passes and 129 fails, a password of 256
  // passes and 257 fails. A host of 1024 is already too long; 1023 is accepted in
  // SessionJsonOfTheLongestHostAndUserIsWhole.
  const std::string h1024(1024, 'h'), u129(129, 'u'), u128(128, 'u'), p257(257, 'p'),
      p256(256, 'p');
  const char *port_msg = "port out of range (1 to 65535)";
  const char *none_msg =
      "Password or key required";
  // Columns follow the argument order of twsftpc_connect. The rows also fix how empty values
  // count: an empty pin means no pin, while an empty password and an empty key together count as
  // no credentials. The SHA256: prefix is case-sensitive, so "sha256:abc" is refused.
  struct {
    const char *host;
    int port;
    const char *user;
    const char *pass;
    const char *pin;
    const char *key;
    int code;
    // Null marks a row that must be accepted; the loop picks its branch by this field, not by the
    // code.
    const char *msg;
  } cases[] = {
      {nullptr, 22, "u", "p", nullptr, nullptr, -8, "host is required"},
      {"", 22, "u", "p", nullptr, nullptr, -8, "host is required"},
      {h1024.c_str(), 22, "u", "p", nullptr, nullptr, -8, "host is required"},
      {"h", 65536, "u", "p", nullptr, nullptr, -8, port_msg},
      {"h", -1, "u", "p", nullptr, nullptr, -8, port_msg},
      {"h", 65535, "u", "p", nullptr, nullptr, 0, nullptr},
      {"h", 1, nullptr, "p", nullptr, nullptr, -8, "UserName is required"},
      {"h", 1, "", "p", nullptr, nullptr, -8, "UserName is required"},
      {"h", 1, u129.c_str(), "p", nullptr, nullptr, -8, "UserName is required"},
      {"h", 1, u128.c_str(), "p", nullptr, nullptr, 0, nullptr},
      {"h", 1, "u", p257.c_str(), nullptr, nullptr, -8, "Password too long"},
      {"h", 1, "u", p256.c_str(), nullptr, nullptr, 0, nullptr},
      {"h", 1, "u", "p", "sha256:abc", nullptr, -8, "pinned fingerprint must be SHA256:..."},
      {"h", 1, "u", "p", "MD5:aa", nullptr, -8, "pinned fingerprint must be SHA256:..."},
      {"h", 1, "u", "p", "", nullptr, 0, nullptr},
      {"h", 1, "u", "p", "SHA256:abc", nullptr, 0, nullptr},
      {"h", 1, "u", nullptr, nullptr, nullptr, -8, none_msg},
      {"h", 1, "u", "", nullptr, "", -8, none_msg},
      {"h", 1, "u", nullptr, nullptr, "KEY", 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg ? c.msg : "accepted");
    // Opens a session before every row. Without it the check that a refused call leaves nothing
    // connected would pass trivially, and for an accepted row this shows that connecting over an
    // open session works.
    ASSERT_EQ(twsftpc_connect("prev", 0, "u", "p", nullptr, nullptr, 0), 0);
    int rc = twsftpc_connect(c.host, c.port, c.user, c.pass, c.pin, c.key, 0);
    EXPECT_EQ(rc, c.code);
    if (c.msg) {
      EXPECT_STREQ(twsftpc_last_error(), c.msg);
      EXPECT_EQ(twsftpc_last_code(), c.code);
      // A rejected call also ends the session that was open before.
      EXPECT_EQ(twsftpc_is_connected(), 0);
    } else {
      EXPECT_EQ(twsftpc_is_connected(), 1);
    }
  }
}

TEST_F(Connect, SettingsAreSavedEvenWithoutCredentials) {
  // No password and no key, so the call fails with -8, yet host, port and pin must already be
  // stored. The negative timeout is stored as the default 15000, not as -5.
  EXPECT_EQ(twsftpc_connect("saved", 2222, "me", nullptr, "SHA256:x", nullptr, -5), -8);
  EXPECT_STREQ(G.settings->host, "saved");
  EXPECT_EQ(G.settings->port, 2222);
  EXPECT_STREQ(G.settings->pin, "SHA256:x");
  EXPECT_EQ(G.settings->timeout_ms, 15000);
  // A positive timeout is kept as given, so only zero and negative values turn into the default.
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", "SHA256:abc", nullptr, 777), 0);
  EXPECT_EQ(G.settings->timeout_ms, 777);
}

// A pin or key longer than its cap would be cut into another pin or key:
// refused, as a long host, user or password is.
TEST_F(Connect, OverlongPinOrKeyIsRefusedNotCut) {
  // The prefix is 7 bytes, so 7 + 72 gives 79, the longest pin accepted; the row that appends one
  // more "f" has 80 and is refused.
  const std::string pin79 = "SHA256:" + std::string(72, 'f');
  const std::string key16383(16383, 'k');
  struct {
    // These are std::string members because some rows are built by concatenation; a plain pointer
    // into such a temporary would dangle once the table is initialised.
    std::string pin, key;
    int code;
    const char *msg;
  } cases[] = {
      {pin79, "", 0, nullptr},
      {pin79 + "f", "", -8, "pinned fingerprint too long"},
      {"", key16383, 0, nullptr},
      {"", key16383 + "k", -8, "PrivateKey too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg ? c.msg : "fits");
    EXPECT_EQ(twsftpc_connect("h", 0, "u", "p", c.pin.c_str(), c.key.c_str(), 0), c.code);
    if (c.msg) {
      EXPECT_STREQ(twsftpc_last_error(), c.msg);
    } else {
      // Comparing the stored text with the full input shows that a value exactly at its cap loses
      // no byte.
      EXPECT_EQ(std::string(G.settings->pin), c.pin);
      EXPECT_EQ(std::string(G.settings->keypem), c.key);
    }
  }
}

TEST_F(Connect, BothCredentialsReportPublickey) {
  // With both credentials given the key takes precedence in the report. The fake server accepts
  // this text although it is no real key.
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "pw", nullptr, "-----KEY-----", 0), 0);
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(twsftpc_session_json(), d, true));
  EXPECT_STREQ(d["auth"].GetString(), "publickey");
  std::string text = twsftpc_session_json();
  // Neither credential may leak into the session JSON. The search is case-sensitive, so the "key"
  // in "publickey" does not match "KEY", and "password" does not contain "pw".
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("KEY"), std::string::npos);
}

TEST_F(Connect, SettingsJson) {
  // Messages that start with "settings: " concern the JSON itself; the others have the same text
  // as a direct twsftpc_connect. Port 4294967318 is 2^32 + 22 and would pass as 22 if it were cut
  // to 32 bits, so it must be reported as out of range. 2222.0 is refused although its value is
  // whole, and an empty ServerPort string means the default.
  struct {
    const char *json;
    int code;
    const char *msg;
    // Port and timeout are compared only for accepted rows; refused rows just carry zeros.
    int port;
    int timeout;
  } cases[] = {
      {nullptr, -8, "settings: NULL", 0, 0},
      {"{", -8, "settings: not JSON", 0, 0},
      {"{\"HostName\":\"h\",}", -8, "settings: not JSON", 0, 0},
      {"{\"HostName\":\"h\"} x", -8, "settings: not JSON", 0, 0},
      {"[1]", -8, "settings: not an object", 0, 0},
      {"{\"UserName\":\"u\",\"Password\":\"p\"}", -8, "settings: HostName is required", 0, 0},
      {"{\"HostName\":\"\",\"UserName\":\"u\",\"Password\":\"p\"}", -8,
       "settings: HostName is required", 0, 0},
      {"{\"HostName\":7,\"UserName\":\"u\",\"Password\":\"p\"}", -8,
       "settings: HostName must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"Password\":\"p\"}", -8, "UserName is required", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\"}", -8,
       "Password or key required", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":\"2222\"}", 0,
       nullptr, 2222, 15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":\" +2200x\"}", -8,
       "settings: ServerPort must be an integer or a string of digits", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":\"\"}", 0, nullptr, 22,
       15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":2022}", 0, nullptr,
       2022, 15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":2222.0}", -8,
       "settings: ServerPort must be an integer or a string of digits", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":\"abc\"}", -8,
       "settings: ServerPort must be an integer or a string of digits", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":true}", -8,
       "settings: ServerPort must be an integer or a string of digits", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":70000}", -8,
       "port out of range (1 to 65535)", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":4294967318}", -8,
       "port out of range (1 to 65535)", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"TimeoutMs\":\"5\"}", -8,
       "settings: TimeoutMs must be an integer", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"TimeoutMs\":2.5}", -8,
       "settings: TimeoutMs must be an integer", 0, 0},
      // A pin of the wrong type must not switch pinning off.
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":7}", -8,
       "settings: HostFingerprint must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":true}", -8,
       "settings: HostFingerprint must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":{}}", -8,
       "settings: HostFingerprint must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":null}", -8,
       "settings: HostFingerprint must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":[\"u\"],\"Password\":\"p\"}", -8,
       "settings: UserName must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":1}", -8, "settings: Password must be a string",
       0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"PrivateKey\":false}", -8,
       "settings: PrivateKey must be a string", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"PrivateKey\":\"K\",\"PrivateKeyPassphrase\":5}", -8,
       "settings: PrivateKeyPassphrase must be a string", 0, 0},
      // An embedded NUL would cut the text where C strings end.
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\\u0000q\"}", -8,
       "settings: Password contains a NUL byte", 0, 0},
      {"{\"HostName\":\"h\\u0000evil\",\"UserName\":\"u\",\"Password\":\"p\"}", -8,
       "settings: HostName contains a NUL byte", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":\"\"}", 0, nullptr,
       22, 15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"TimeoutMs\":-3}", 0, nullptr, 22,
       15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"TimeoutMs\":2500}", 0, nullptr,
       22, 2500},
      {"{\"HostName\":\"h\",\"HostName\":\"other\",\"UserName\":\"u\",\"PrivateKey\":\"K\","
       "\"Extra\":[1,{}]}",
       0, nullptr, 22, 15000},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":\"md5\"}", -8,
       "pinned fingerprint must be SHA256:...", 0, 0},
      {"{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"\xff\"}", -8, "settings: not JSON", 0,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(null)");
    twsftpc_disconnect();  // each case from no session
    EXPECT_EQ(twsftpc_connect_json(c.json), c.code);
    if (c.msg) {
      EXPECT_STREQ(twsftpc_last_error(), c.msg);
      EXPECT_EQ(twsftpc_is_connected(), 0);
    } else {
      EXPECT_EQ(twsftpc_is_connected(), 1);
      EXPECT_EQ(G.settings->port, c.port);
      EXPECT_EQ(G.settings->timeout_ms, c.timeout);
      // This also settles duplicates: the row with HostName "h" and then "other" must connect to
      // "h", so the first member wins. The same row shows that unknown members are ignored.
      EXPECT_STREQ(G.settings->host, "h");
    }
  }
}

// A string longer than its cap is refused with the member's name; one at the
// cap is kept whole.
TEST_F(Connect, SettingsJsonRefusesLongStrings) {
  struct {
    const char *member;
    // Longest accepted length in bytes, without the terminating NUL.
    size_t cap;
  } cases[] = {{"HostName", 1023}, {"UserName", 128}, {"Password", 256},
               {"PrivateKey", 16383}, {"HostFingerprint", 79}, {"PrivateKeyPassphrase", 256}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.member);
    std::string base = R"({"HostName":"h","UserName":"u","Password":"p")";
    // Puts the member under test in front of the base object, whose opening brace substr(1) drops.
    // HostName, UserName and Password then occur twice, and the long one counts because the first
    // duplicate wins.
    auto with = [&](size_t n) {
      // A pin must begin with SHA256: or it is refused for its form, not its length. The 7-byte
      // prefix is taken off n, so n = 79 yields 72 filler bytes.
      std::string text = c.member == std::string("HostFingerprint") ? "SHA256:" + std::string(n - 7, 'f')
                                                                     : std::string(n, 'x');
      return "{\"" + std::string(c.member) + "\":\"" + text + "\"," + base.substr(1) + "}";
    };
    EXPECT_EQ(twsftpc_connect_json(with(c.cap).c_str()), 0) << twsftpc_last_error();
    EXPECT_EQ(twsftpc_connect_json(with(c.cap + 1).c_str()), -8);
    // The JSON route names the member and its cap, for example "settings: UserName longer than 128
    // bytes", where a direct connect with 129 bytes says "UserName is required".
    EXPECT_EQ(std::string(twsftpc_last_error()),
              "settings: " + std::string(c.member) + " longer than " + std::to_string(c.cap) + " bytes");
  }
}

TEST_F(Connect, SessionJsonOfTheLongestHostAndUserIsWhole) {
  // Every byte of both is a control byte, written as a six-byte escape.
  const std::string host(1023, '\x01'), user(128, '\x1f');
  ASSERT_EQ(twsftpc_connect(host.c_str(), 65535, user.c_str(), "p", nullptr, nullptr, 0), 0);
  const std::string text = twsftpc_session_json();
  // 6 * 1151 = 6906 bytes for the two escaped strings alone; the rest of the object comes on top,
  // hence strictly greater.
  EXPECT_GT(text.size(), 6u * (1023 + 128));
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(text.c_str(), d, true)) << text.substr(0, 80);
  EXPECT_EQ(std::string(d["host"].GetString()), host);
  EXPECT_EQ(std::string(d["user"].GetString()), user);
  EXPECT_EQ(d["port"].GetInt64(), 65535);
  EXPECT_EQ(d["frames"].GetInt64(), 1);
  // The doubled backslash searches for the written escape itself, not for the control byte.
  EXPECT_NE(text.find("\\u0001\\u0001"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(Connect, ReconnectUsesTheSavedSettings) {
  // The library was reset in SetUp, so there is nothing saved to reconnect with.
  EXPECT_EQ(twsftpc_reconnect(), -7);
  EXPECT_STREQ(twsftpc_last_error(), "reconnect: no previous connection");
  ASSERT_EQ(twsftpc_connect("h", 2022, "u", "p", nullptr, nullptr, 4321), 0);
  // Disconnecting ends the session but keeps the saved settings, which the reconnect below needs,
  // and leaves the last code at 0.
  twsftpc_disconnect();
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_last_code(), 0);
  ASSERT_EQ(twsftpc_reconnect(), 0);
  EXPECT_EQ(twsftpc_is_connected(), 1);
  EXPECT_EQ(G.settings->port, 2022);
  EXPECT_EQ(G.settings->timeout_ms, 4321);
  EXPECT_EQ(twsftpc_frame_count(), 1);
  EXPECT_EQ(twsftpc_last_code(), 0);
  // A reconnect while connected starts a fresh session.
  char out[256];
  // The stat is a request of its own on the open session, so a frame count of 1 after the next
  // reconnect shows that counting started again.
  ASSERT_EQ(twsftpc_stat("/f", out, sizeof out), 0);
  ASSERT_EQ(twsftpc_reconnect(), 0);
  EXPECT_EQ(twsftpc_frame_count(), 1);
}

TEST_F(Connect, FakeModeWithoutTreeFails) {
  // Takes the tree away while the library stays in fake mode. Connecting must then fail with -4
  // and not fall back to the network.
  sf_fake_stop(G.fake);
  EXPECT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), -4);
  EXPECT_STREQ(twsftpc_last_error(), "fake server failed");
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

TEST_F(Connect, ModeSwitches) {
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  // A bad tree costs more than an error code: the open session ends and the earlier tree is gone,
  // which the -4 from the next connect confirms.
  EXPECT_EQ(twsftpc_use_fake("not json"), -8);
  EXPECT_STREQ(twsftpc_last_error(), "fake tree JSON is invalid");
  EXPECT_EQ(sftpc_mode(G), sf_mode::fake);  // unchanged, but now without a tree
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), -4);
  ASSERT_EQ(twsftpc_use_fake(kTree), 0);
  // A successful switch clears the code left behind by the failed connect.
  EXPECT_EQ(twsftpc_last_code(), 0);
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(twsftpc_use_ssh(), 0);
  EXPECT_EQ(sftpc_mode(G), sf_mode::ssh);
  EXPECT_EQ(twsftpc_is_connected(), 0);
  // Valid JSON, but root is an object where the tree needs an array. A refused tree does not
  // switch the mode, so SSH stays selected.
  EXPECT_EQ(twsftpc_use_fake("{\"root\":{}}"), -8);
  EXPECT_EQ(sftpc_mode(G), sf_mode::ssh);  // still SSH
  // Faults can be set while SSH mode is selected; only an unknown or null name is refused.
  EXPECT_EQ(twsftpc_fake_set_fault("page", 2), 0);
  EXPECT_EQ(twsftpc_fake_set_fault("bogus", 2), -8);
  EXPECT_EQ(twsftpc_fake_set_fault(nullptr, 2), -8);
  // Packet types are a single byte, so -1 and 256 lie just outside the range and must yield 0.
  EXPECT_EQ(twsftpc_fake_calls(-1), 0);
  EXPECT_EQ(twsftpc_fake_calls(256), 0);
}

// Uses no fixture, so no tree is loaded and nothing has connected: numbers must read 0, strings
// must be empty and auth must be "none".
TEST(ConnectFresh, SessionJsonOfAFreshLibrary) {
  reset_library();
  std::string text = twsftpc_session_json();
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(text.c_str(), d, true)) << text;
  EXPECT_FALSE(d["connected"].GetBool());
  EXPECT_EQ(d["port"].GetInt64(), 0);
  EXPECT_EQ(d["sftp_version"].GetInt64(), 0);
  EXPECT_STREQ(d["auth"].GetString(), "none");
  EXPECT_EQ(d["frames"].GetInt64(), 0);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind("{\"connected\":false,\"host\":\"\",\"port\":0,\"user\":\"\","
                       "\"sftp_version\":0,\"auth\":\"none\"",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(",\"frames\":0}"), std::string::npos);
  reset_library();
}

// After the reset no fake is selected, so this call opens a real socket. The failure must be -1,
// the same value as the last code, and the settings are saved even so.
TEST(ConnectSsh, RefusedTcpConnectIsANetworkFailure) {
  reset_library();
  // Port 1 on loopback: nothing listens, so the connect is refused at once.
  int rc = twsftpc_connect("127.0.0.1", 1, "u", "p", nullptr, nullptr, 2000);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(rc, twsftpc_last_code());
  EXPECT_TRUE(rc == -1) << rc << " " << twsftpc_last_error();
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(G.settings->port, 1);
  reset_library();
}

// The version exchange, with VERSION replies written by the test.
class Version : public RawSession {};

TEST_F(Version, InitBytesAndAnswers) {
  // The leading length counts the type byte and the payload. A plain VERSION is 1 + 4 = 5; with
  // the extension pair "ext" and "" it is 1 + 4 + 7 + 4 = 16. The short row declares 4, which
  // leaves three bytes for a four-byte version.
  struct {
    std::string reply;
    int code;
    const char *msg;
    // The server's own number is kept: a reply of 6 is accepted and stored as 6, while 2 is
    // refused with -10.
    unsigned version;
  } cases[] = {
      {be32(5) + "\x02" + be32(3), 0, nullptr, 3},
      {be32(16) + "\x02" + be32(6) + str("ext") + str(""), 0, nullptr, 6},
      {be32(5) + "\x02" + be32(2), -10, "server speaks SFTP v2, we need v3", 0},
      {be32(4) + "\x02" + std::string(3, '\0'), -4, "VERSION: short reply", 0},
      {status(0, 8, "no"), -4, "INIT answered 101 (OP_UNSUPPORTED)", 0},
      {pkt(SSH_FXP_STATUS, 0, ""), -4, "INIT answered 101 (BAD_MESSAGE)", 0},
      {pkt(SSH_FXP_NAME, 0, be32(0)), -4, "INIT answered 104 (BAD_MESSAGE)", 0},
      {"", -4, "fake reply short", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg ? c.msg : "accepted");
    // Rebuilds the fixture for each row so that no queued reply, sent byte or session state
    // carries over from the row before.
    TearDown();
    SetUp();
    G.sess.connected = 0;
    // Must be queued before connecting, because the whole exchange runs inside twsftpc_connect.
    reply(c.reply);
    EXPECT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), c.code);
    // Length 5, type 1 (INIT), version 3. The explicit size 9 is needed because the literal
    // contains NUL bytes that would otherwise end the string at once.
    EXPECT_EQ(sent_bytes(), std::string("\0\0\0\x05\x01\0\0\0\x03", 9));
    // Checked for refused replies as well: a failed exchange must leave nothing pending.
    EXPECT_EQ(sftpc_test_pending(G), 0u);
    if (c.msg) {
      EXPECT_STREQ(twsftpc_last_error(), c.msg);
      EXPECT_EQ(twsftpc_is_connected(), 0);
    } else {
      EXPECT_EQ(twsftpc_is_connected(), 1);
      EXPECT_EQ(G.sess.version, c.version);
      EXPECT_EQ(G.sess.next_id, 1u);  // INIT carries no request id
    }
  }
}

}  // namespace
