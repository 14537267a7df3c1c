// twsshc_connect's argument checks and connection failures, each with its
// code and message and bounded in time, against small loopback servers run
// by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ssh_peer.h"

namespace {

// A one-connection loopback server running `script` on the accepted socket.
class loopback_server {
 public:
  // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back before the
  // thread starts, so port() is usable as soon as the constructor returns. A null script starts no
  // thread: connections then wait in the listener's queue and are not accepted.
  explicit loopback_server(std::function<void(int)> script, int backlog = 4) {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &al);
    port_ = ntohs(a.sin_port);
    listen(ls_, backlog);
    if (script) {
      th_ = std::thread([this, script] {
        pollfd pf{ls_, POLLIN, 0};
        // The wait is bounded because the destructor joins this thread: a test whose client never
        // connects still ends, after 5 seconds at most.
        if (poll(&pf, 1, 5000) <= 0) return;
        int s = accept(ls_, nullptr, nullptr);
        if (s < 0) return;
        script(s);
        close(s);
      });
    }
  }
  ~loopback_server() {
    // The join comes before the close because the thread still polls and accepts on ls_. A script
    // that captures locals by reference relies on it too, so those locals must be declared before
    // the server.
    if (th_.joinable()) th_.join();
    close(ls_);
  }
  int port() const { return port_; }
  int listener() const { return ls_; }

 private:
  int ls_ = -1;
  int port_ = 0;
  std::thread th_;
};

// Reads what the client sends for up to ms milliseconds.
std::string read_for(int s, int ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Polling in 20 ms slices keeps the overrun past the deadline small. When the peer closes or the
  // socket fails, recv returns 0 or less and the loop ends early with what has arrived so far.
  while (std::chrono::steady_clock::now() < until) {
    pollfd pf{s, POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// MSG_NOSIGNAL turns a write to a client that has already hung up into an ignored error; without
// it SIGPIPE would end the whole test process.
void send_text(int s, const std::string& t) { (void)!send(s, t.data(), t.size(), MSG_NOSIGNAL); }

class Connect : public ::testing::Test {
 protected:
  void SetUp() override { client_fresh(); }
  void TearDown() override { twsshc_disconnect(&C); }

  // Runs a connect and checks its result, message and duration.
  void expect_fail(const char* host, int port, const char* pin, int timeout_ms, int code, const std::string& text,
                   int max_ms = 3000) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(twsshc_connect(&C, host, port, pin, timeout_ms), code);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(std::string(twsshc_last_error(&C)), text);
    EXPECT_LE(ms, max_ms);
    EXPECT_EQ(twsshc_is_connected(&C), 0);
    // A failed connect must leave no socket in the client state, so the handle has to be back at
    // -1.
    EXPECT_EQ(C.conn.s, -1);
  }
};

TEST_F(Connect, ArgumentsCheckedBeforeAnythingIsSent) {
  // 1024 bytes is the shortest name refused for its length; the 1023-byte name in
  // UnresolvableNameFailsAtOnce gets past this check.
  std::string h1024(1024, 'h');
  struct {
    const char* host;
    int port;
    const char* pin;
    std::string text;
  } cases[] = {
      {nullptr, 22, nullptr, "connect: empty host"},
      {"", 22, nullptr, "connect: empty host"},
      {"127.0.0.1", 0, nullptr, "connect: port 0 out of range 1..65535"},
      {"127.0.0.1", 65536, nullptr, "connect: port 65536 out of range 1..65535"},
      {"127.0.0.1", -5, nullptr, "connect: port -5 out of range 1..65535"},
      {h1024.c_str(), 22, nullptr, "connect: host too long"},
      {"127.0.0.1", 22, "sha256:abcdefghijklmnop", "connect: pin must be \"SHA256:...\" (got sha256:abcde)"},
      {"127.0.0.1", 22, "MD5:aa:bb", "connect: pin must be \"SHA256:...\" (got MD5:aa:bb)"},
  };
  // The 100 ms cap is far below the 1000 ms time-out, so waiting on the network would show. The
  // pin message quotes at most 12 characters of the pin: "sha256:abcdefghijklmnop" appears as
  // "sha256:abcde", while the 9 characters of "MD5:aa:bb" appear whole.
  for (const auto& c : cases) expect_fail(c.host, c.port, c.pin, 1000, -1, c.text, 100);
}

TEST_F(Connect, UnresolvableNameFailsAtOnce) {
  // Names under .invalid never resolve (RFC 6761); no query leaves the machine.
  expect_fail("no-such-host.invalid", 22, nullptr, 1000, -1, "connect: cannot resolve no-such-host.invalid", 100);
  // Upper case and a trailing dot make no difference to the result, and the message keeps the
  // caller's spelling.
  expect_fail("INVALID.", 22, nullptr, 1000, -1, "connect: cannot resolve INVALID.", 100);
  // A 1023-byte name passes the length check and fails only at resolution
  // (the message is cut to the 511 bytes of the error text).
  std::string h1023 = std::string(1023 - 8, 'a') + ".invalid";
  // The prefix takes 24 bytes, which leaves 487 of the name's 1023 in the message. The empty pin
  // is not refused as malformed, since the call gets as far as resolution.
  expect_fail(h1023.c_str(), 22, "", 1000, -1, ("connect: cannot resolve " + h1023).substr(0, 511), 100);
}

TEST_F(Connect, RefusedPort) {
  int port;
  {
    // The inner block destroys the server and closes its listener before the connect, leaving a
    // port number that was free a moment ago and has nobody listening.
    loopback_server gone(nullptr);
    port = gone.port();
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(twsshc_connect(&C, "127.0.0.1", port, nullptr, 2000), -3);
  std::string e = twsshc_last_error(&C);
  EXPECT_TRUE(e == "connect: refused" || e == "connect: Connection refused") << e;
  // Half the 2000 ms time-out is the limit here, so a refusal has to be reported when it arrives
  // and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(C.conn.s, -1);
}

TEST_F(Connect, SilentServerTimesOut) {
  // The server would hold the connection for 1500 ms, longer than the 1200 ms allowed, so it is
  // the client's own 400 ms time-out that must end the call. The code is -3 because TCP was
  // already up; TcpConnectTimesOut expects -10 for a connection never made.
  loopback_server srv([](int s) { read_for(s, 1500); });
  expect_fail("127.0.0.1", srv.port(), nullptr, 400, -3, "connect: timed out", 1200);
}

TEST_F(Connect, ServerClosesDuringHandshake) {
  std::string got;
  loopback_server srv([&](int s) {
    // Nothing is sent until these 200 ms are over, so whatever is collected was sent without
    // waiting for the server's version line. Draining it also matters for the close: on Linux,
    // closing a socket with unread data sends a reset instead of an orderly end.
    got = read_for(s, 200);
    send_text(s, "SSH-2.0-closer\r\n");
  });
  expect_fail("127.0.0.1", srv.port(), nullptr, 3000, -3, "connect: connection closed by peer");
  // Our version line went out first, then our KEXINIT.
  EXPECT_EQ(got.rfind("SSH-2.0-twsshc_1.0\r\n", 0), 0u);
}

TEST_F(Connect, GarbageInsteadOfVersion) {
  struct {
    std::string reply;
    std::string text;
  } cases[] = {
      {std::string(300, 'x'), "connect: version line too long"},
      {"SSH-1.5-old\r\n", "connect: only SSH-2.0 is supported"},
      {[] {
         std::string s;
         for (int i = 0; i < 40; i++) s += "noise\r\n";
         return s;
       }(),
       "connect: too many lines before version"},
  };
  for (const auto& c : cases) {
    loopback_server srv([&](int s) {
      read_for(s, 50);
      send_text(s, c.reply);
      // Staying open after the reply makes the client fail on what it read and not on a closed
      // connection. The read ends early once the client hangs up.
      read_for(s, 300);
    });
    expect_fail("127.0.0.1", srv.port(), nullptr, 3000, -3, c.text);
  }
}

TEST_F(Connect, AlreadyConnected) {
  // The hook makes the client count as connected without a server. The refused second connect must
  // leave that state alone, which the check for 1 below confirms.
  twsshc_test_skip_kex(&C, 0, nullptr);
  EXPECT_EQ(twsshc_connect(&C, "127.0.0.1", 22, nullptr, 1000), -2);
  EXPECT_STREQ(twsshc_last_error(&C), "connect: already connected");
  EXPECT_EQ(twsshc_is_connected(&C), 1);
  twsshc_disconnect(&C);
  // C outlives this test, so the field is put back to 0 by hand.
  C.test.fuzz = 0;
}

// The listener's queue is full and nobody accepts: the TCP connection is
// never made, and the connect gives up after its time-out.
TEST_F(Connect, TcpConnectTimesOut) {
  loopback_server srv(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) {
    // Non-blocking sockets let connect return at once even for the fillers whose handshake never
    // completes; their results do not matter.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(srv.port()));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  int rc = twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 500);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The fillers are closed before the checks because GTEST_SKIP returns from the test.
  for (int s : fillers) close(s);
  // Code -3 with this text is the result SilentServerTimesOut expects: TCP was established after
  // all and the handshake timed out, so the case under test did not arise.
  if (rc == -3 && std::string(twsshc_last_error(&C)) == "connect: timed out") {
    GTEST_SKIP() << "this kernel completes loopback connections beyond the backlog";
  }
  EXPECT_EQ(rc, -10) << twsshc_last_error(&C);
  EXPECT_STREQ(twsshc_last_error(&C), "connect: timed out");
  EXPECT_LE(ms, 1500);
  EXPECT_EQ(C.conn.s, -1);
}

}  // namespace
