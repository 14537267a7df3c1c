// Round trips and kept connections against OpenSSH's sshd, through a
// loopback proxy that counts the client's flights: connect, login and the
// first listing stay within their round trips; a host operation's connection
// is kept for the next one with the same settings (and only the same), is
// closed when its time is up at the next call, by twsftpc_disconnect, and is
// replaced unseen when it died meanwhile.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_relay.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twffa.h"
#include "twrch.h"
#include "twsftpc.h"

namespace {

// Round trips from a fresh TCP connection to an open SFTP session: our
// version line with our KEXINIT, the key exchange, the login (ssh-userauth
// and the signed request together), the channel, the subsystem request, and
// the INIT: OpenSSH grants a session channel no window until its subsystem
// runs, so the INIT cannot travel with the request here.
constexpr int kConnectFlights = 6;
// A listing: REALPATH with OPENDIR, READDIR, READDIR to the end, and the
// CLOSE, whose answer the listing does not wait for.
constexpr int kListFlights = 4;
// A small file read whole: STAT with OPEN (the first READs follow the handle
// at once), then the READs' answers; the CLOSE is not waited for.
constexpr int kSmallFileFlights = 2;
constexpr int kSmallFile = 100 * 1024;

// Waits up to 2 s for cond (the proxy sees closes a little after they happen).
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 400 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

class RoundTrips : public ::testing::Test {
 protected:
  static sshd_server* srv;
  static std::string why, user, dir;

  static void SetUpTestSuite() {
    why = sshd_unavailable_reason();
    if (!why.empty()) return;
    user = sshd_login_user();
    srv = new sshd_server();
    sshd_options o;
    o.authorized_keys = tw_test::key_fixture("ed25519.pub");
    o.setup = [](sshd_server& s) {
      dir = s.dir() + "/data";
      sshd_run("mkdir -p '" + dir + "/a' '" + dir + "/b' && touch '" + dir + "/a/one' '" + dir + "/b/two'");
      sshd_run("mkdir -p '" + dir + "/small' && for i in 0 1 2 3 4; do head -c " + std::to_string(kSmallFile) +
               " /dev/urandom >'" + dir + "/small/f'$i; done");
      return true;
    };
    if (!srv->start(o)) why = srv->error();
  }
  static void TearDownTestSuite() {
    twsftpc_disconnect();
    if (srv) srv->stop();
    delete srv;
    srv = nullptr;
  }
  void SetUp() override {
    TW_SKIP_UNLESS_SSHD(why);
    twsftpc_disconnect();
    // Server bursts held 40 ms, so that one written in pieces counts once,
    // and a client descheduled between two writes it makes without waiting
    // (a close, then the next open) on a loaded machine still sends them in
    // one flight, as it would over any real link.
    relay_options o;
    o.hold_ms = 40;
    proxy = std::make_unique<loopback_relay>();
    ASSERT_TRUE(proxy->start(srv->port(), o));
  }
  void TearDown() override {
    twsftpc_disconnect();
    proxy.reset();
  }

  // Handler settings for the proxy; `extra` adds members.
  std::string settings(const std::string& extra = "") const {
    return sshd_login_settings("127.0.0.1", proxy->port(), user, tw_test::key_fixture("ed25519"), extra);
  }
  // One handler listing of `folder`: the handler's code.
  static int host_list(const std::string& s, const std::string& folder) {
    std::vector<char> out(1 << 16);
    return twrch_get()->list(nullptr, s.c_str(), folder.c_str(), out.data(), (int)out.size());
  }

  std::unique_ptr<loopback_relay> proxy;
};

sshd_server* RoundTrips::srv = nullptr;
std::string RoundTrips::why, RoundTrips::user, RoundTrips::dir;

TEST_F(RoundTrips, ConnectLoginAndFirstListing) {
  std::string key = tw_test::key_fixture("ed25519");
  ASSERT_EQ(twsftpc_connect("127.0.0.1", proxy->port(), user.c_str(), nullptr, nullptr, key.c_str(), 10000), 0)
      << twsftpc_last_error();
  int connect_flights = proxy->flights();
  proxy->reset_flights();
  ASSERT_EQ(twsftpc_list((dir + "/a").c_str()), 1) << twsftpc_last_error();
  int list_flights = proxy->flights();
  std::printf("round trips after TCP: connect and login %d, first listing %d\n", connect_flights, list_flights);
  EXPECT_LE(connect_flights, kConnectFlights);
  EXPECT_LE(list_flights, kListFlights);

  // The CLOSE's answer, left unread, is no other request's answer.
  char st[1024];
  ASSERT_EQ(twsftpc_stat((dir + "/a/one").c_str(), st, sizeof st), 0) << twsftpc_last_error();
  EXPECT_NE(std::string(st).find("\"folder\":false"), std::string::npos) << st;
  ASSERT_EQ(twsftpc_list((dir + "/b").c_str()), 1) << twsftpc_last_error();
  EXPECT_NE(std::string(twsftpc_list_json()).find("\"two\""), std::string::npos);
  ASSERT_EQ(twsftpc_list((dir + "/a").c_str()), 1) << twsftpc_last_error();
  int h = twsftpc_open((dir + "/a/one").c_str());
  ASSERT_GE(h, 0) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_size(h), 0);
  twsftpc_close(h);
}

TEST_F(RoundTrips, SecondHostListingTakesUpTheKeptConnection) {
  const std::string s = settings();
  ASSERT_EQ(host_list(s, dir + "/a"), TWRCH_OK);
  EXPECT_LE(proxy->flights(), kConnectFlights + kListFlights);
  // Kept, but closed to every caller until a connect takes it up.
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_list((dir + "/a").c_str()), TWSFTPC_E_NO_SESSION);
  EXPECT_EQ(proxy->open_now(), 1);

  proxy->reset_flights();
  ASSERT_EQ(host_list(s, dir + "/b"), TWRCH_OK);
  std::printf("round trips of the second host listing: %d\n", proxy->flights());
  EXPECT_LE(proxy->flights(), kListFlights);
  EXPECT_EQ(proxy->accepted(), 1);

  // twsftpc_disconnect closes what is kept.
  twsftpc_disconnect();
  EXPECT_TRUE(eventually([&] { return proxy->open_now() == 0; }));
}

TEST_F(RoundTrips, OnlyTheSameSettingsShareAConnection) {
  struct {
    const char* label;
    std::string first, second;
    int connections;
  } cases[] = {
      {"same settings", "", "", 1},
      {"other time-out", "", ",\"TimeoutMs\":9000", 2},
      {"pinned host key", "", ",\"HostFingerprint\":\"" + srv->fingerprint() + "\"", 2},
      {"keeping off", ",\"IdleKeepMs\":0", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ASSERT_EQ(host_list(settings(c.first), dir + "/a"), TWRCH_OK);
    ASSERT_EQ(host_list(settings(c.second), dir + "/b"), TWRCH_OK);
    EXPECT_EQ(proxy->accepted(), c.connections);
    // Never two at once: a connection not taken up is closed first.
    EXPECT_TRUE(eventually([&] { return proxy->open_now() <= 1; }));
  }
}

TEST_F(RoundTrips, KeptConnectionClosesAtTheFirstCallAfterItsTime) {
  ASSERT_EQ(host_list(settings(",\"IdleKeepMs\":200"), dir + "/a"), TWRCH_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // No thread or timer closed it meanwhile.
  EXPECT_EQ(proxy->open_now(), 1);
  twsftpc_is_connected();
  EXPECT_TRUE(eventually([&] { return proxy->open_now() == 0; }));
}

TEST_F(RoundTrips, DeadKeptConnectionIsReplacedUnseen) {
  struct {
    const char* label;
    bool silent;  // the link went quiet rather than the server closing
  } cases[] = {{"closed by the server", false}, {"gone silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const std::string s = settings(",\"TimeoutMs\":1500");
    ASSERT_EQ(host_list(s, dir + "/a"), TWRCH_OK);
    if (c.silent)
      proxy->silence_open();
    else
      proxy->drop_all();
    std::vector<char> out(1 << 16);
    EXPECT_EQ(twrch_get()->list(nullptr, s.c_str(), (dir + "/b").c_str(), out.data(), (int)out.size()), TWRCH_OK)
        << out.data();
    EXPECT_NE(std::string(out.data()).find("\"two\""), std::string::npos) << out.data();
    EXPECT_EQ(proxy->accepted(), 2);
  }
}

TEST_F(RoundTrips, BackendKeepsItsConnectionAcrossSources) {
  const twffa_backend* b = static_cast<const twffa_backend*>(twsftpc_twffa_backend());
  const std::string s = settings();
  std::vector<twffa_item> items(16);
  for (const char* sub : {"/a", "/b"}) {
    SCOPED_TRACE(sub);
    ASSERT_EQ(b->open(b->ctx, s.c_str()), 0);
    twffa_page pg{};
    pg.items = items.data();
    pg.cap = items.size();
    EXPECT_EQ(b->list(b->ctx, (dir + sub).c_str(), &pg), 0);
    EXPECT_EQ(pg.count, 1u);
    b->close(b->ctx);
  }
  EXPECT_EQ(proxy->accepted(), 1);
}

}  // namespace

namespace {

std::string local_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(RoundTrips, SmallFilesOpenReadAndCloseInTwoRoundTrips) {
  std::string key = tw_test::key_fixture("ed25519");
  ASSERT_EQ(twsftpc_connect("127.0.0.1", proxy->port(), user.c_str(), nullptr, nullptr, key.c_str(), 10000), 0)
      << twsftpc_last_error();
  std::vector<char> buf(kSmallFile + 1);
  constexpr int kFiles = 5;
  // The relay counts a flight whenever the client sends after the server's
  // bytes reached it, so a client descheduled between two writes it makes
  // without waiting can only add flights, never save one: the fewest of a
  // few passes is what the protocol costs.
  int flights = 1 << 30;
  for (int pass = 0; pass < 3 && flights > kFiles * kSmallFileFlights; ++pass) {
    proxy->reset_flights();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = dir + "/small/f" + std::to_string(i);
      int h = twsftpc_open(path.c_str());
      ASSERT_GE(h, 1) << path << ": " << twsftpc_last_error();
      EXPECT_EQ(twsftpc_size(h), kSmallFile);
      ASSERT_EQ(twsftpc_read_at(h, 0, buf.data(), (int)buf.size()), kSmallFile) << twsftpc_last_error();
      EXPECT_EQ(std::string(buf.data(), kSmallFile), local_bytes(path)) << path;
      twsftpc_close(h);
    }
    flights = std::min(flights, proxy->flights());
  }
  std::printf("round trips for %d files of %d bytes: %d\n", kFiles, kSmallFile, flights);
  EXPECT_LE(flights, kFiles * kSmallFileFlights);

  // Refused paths open nothing and leave nothing unread: the requests after
  // them get their own answers.
  struct {
    std::string path;
    int code;
  } refused[] = {{dir + "/small", TWSFTPC_E_PERM}, {dir + "/small/none", TWSFTPC_E_NOTFOUND}};
  for (const auto& r : refused) {
    EXPECT_EQ(twsftpc_open(r.path.c_str()), r.code) << r.path;
    char st[1024];
    ASSERT_EQ(twsftpc_stat((dir + "/small/f1").c_str(), st, sizeof st), 0) << twsftpc_last_error();
    EXPECT_NE(std::string(st).find("\"size\":" + std::to_string(kSmallFile)), std::string::npos) << st;
  }
  // A file read from elsewhere than its start gets the right bytes though
  // the open asked for its start.
  const std::string path = dir + "/small/f2";
  int h = twsftpc_open(path.c_str());
  ASSERT_GE(h, 1) << twsftpc_last_error();
  ASSERT_EQ(twsftpc_read_at(h, 50000, buf.data(), 1000), 1000) << twsftpc_last_error();
  EXPECT_EQ(std::string(buf.data(), 1000), local_bytes(path).substr(50000, 1000));
  twsftpc_close(h);
  ASSERT_EQ(twsftpc_list((dir + "/small").c_str()), kFiles) << twsftpc_last_error();
}

}  // namespace
