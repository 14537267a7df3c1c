// The thread contract of the exported calls: sessions made with
// twsftpc_session_new are driven from different threads at once and never
// see each other's listings, handles, bytes or failures; a thread entering
// a session another thread is inside is refused with TWSFTPC_E_BUSY and
// that session is left alone; the last error a thread reads is whole. The
// ThreadSanitizer build of `./run test` runs these.

// GCC 12 reports a false -Wrestrict inside std::string's operator+ when it is
// inlined (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

struct session_del {
  void operator()(twsftpc_session *s) const { twsftpc_session_free(s); }
};
using session_ptr = std::unique_ptr<twsftpc_session, session_del>;

// A fake tree of one folder holding `n` files f0..f<n-1>, file i of size
// 1000 + i, and the folder's name.
std::string tree(const std::string &folder, int n) {
  std::string t = "{\"root\":[{\"name\":\"" + folder + "\",\"children\":[";
  for (int i = 0; i < n; ++i)
    t += (i ? "," : "") + std::string("{\"name\":\"f") + std::to_string(i) + "\",\"size\":" +
         std::to_string(1000 + i) + "}";
  return t + "]}]}";
}

// Lists, opens, reads, stats and fails on session `s` many times; every
// answer must be this session's own.
void drive(twsftpc_session *s, const std::string &folder, int n, std::atomic<int> *bad) {
  auto check = [bad](bool ok) {
    if (!ok) ++*bad;
  };
  const std::string dir = "/" + folder;
  std::vector<unsigned char> buf(4096);
  for (int round = 0; round < 100; ++round) {
    check(twsftpc_s_list(s, dir.c_str()) == n);
    check(twsftpc_s_list_count(s) == n);
    check(std::string(twsftpc_s_item_json(s, 0)).find("\"name\":\"f0\"") != std::string::npos);
    check(std::string(twsftpc_s_list_json(s)).find(dir) != std::string::npos);
    const int i = round % n;
    const std::string file = dir + "/f" + std::to_string(i);
    int h = twsftpc_s_open(s, file.c_str());
    check(h >= 1);
    check(twsftpc_s_size(s, h) == 1000 + i);
    check(twsftpc_s_read_at(s, h, 0, buf.data(), static_cast<int>(buf.size())) == 1000 + i);
    twsftpc_s_close(s, h);
    check(twsftpc_s_read_file(s, file.c_str(), nullptr, 0, nullptr, 0) == 1000 + i);
    char st[512];
    check(twsftpc_s_stat(s, (dir + "/absent").c_str(), st, sizeof st) == TWSFTPC_E_NOTFOUND);
    check(twsftpc_s_last_code(s) == TWSFTPC_E_NOTFOUND);
    check(std::string(twsftpc_s_last_error(s)).find("absent") != std::string::npos ||
          std::string(twsftpc_s_last_error(s)).find("NO_SUCH_FILE") != std::string::npos);
    check(twsftpc_s_set_pipeline(s, 1 + round % 64) == 0);
  }
}

TEST(Threads, SessionsOnThreadsStayApart) {
  const int kThreads = 4;
  std::vector<session_ptr> ss;
  for (int t = 0; t < kThreads; ++t) {
    ss.emplace_back(twsftpc_session_new());
    ASSERT_TRUE(ss.back());
    twsftpc_session *s = ss.back().get();
    ASSERT_EQ(twsftpc_s_use_fake(s, tree("d" + std::to_string(t), 3 + t).c_str()), 0);
    ASSERT_EQ(twsftpc_s_connect(s, "fakehost", 0, "u", "p", nullptr, nullptr, 0), 0) << twsftpc_s_last_error(s);
  }
  // The default session works alongside on its own tree.
  ASSERT_EQ(twsftpc_use_fake(tree("main", 2).c_str()), 0);
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t)
    th.emplace_back([&, t] { drive(ss[t].get(), "d" + std::to_string(t), 3 + t, &bad); });
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(twsftpc_list("/main"), 2);
    char st[512];
    EXPECT_EQ(twsftpc_stat("/main/none", st, sizeof st), TWSFTPC_E_NOTFOUND);
  }
  for (auto &x : th) x.join();
  EXPECT_EQ(bad.load(), 0);
  // Each session's server saw only its own requests.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(twsftpc_s_fake_calls(ss[t].get(), 11 /* OPENDIR */), 100);
  EXPECT_EQ(twsftpc_fake_calls(11), 100);
  twsftpc_disconnect();
  twsftpc_use_ssh();
}

// A listener that never answers: a connect to it stays inside its session
// until the time-out.
struct silent_listener {
  int fd = -1;
  int port = 0;
  silent_listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~silent_listener() {
    if (fd >= 0) close(fd);
  }
  // Waits until a connection is queued (the connecting thread is inside).
  bool wait_for_client() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }
};

// While one thread waits inside a session, every call of another thread on
// it is refused and the session is untouched; the refusal is that thread's
// last error until it enters the session again.
TEST(Threads, SecondThreadInABusySessionIsRefused) {
  silent_listener l;
  ASSERT_GT(l.port, 0);
  struct {
    const char *name;
    bool dflt;
  } cases[] = {{"own session", false}, {"default session", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    session_ptr own(c.dflt ? nullptr : twsftpc_session_new());
    twsftpc_session *s = own.get();
    int inside_rc = 0;
    std::thread inside([&] {
      inside_rc = c.dflt ? twsftpc_connect("127.0.0.1", l.port, "u", "p", nullptr, nullptr, 1500)
                         : twsftpc_s_connect(s, "127.0.0.1", l.port, "u", "p", nullptr, nullptr, 1500);
    });
    ASSERT_TRUE(l.wait_for_client());
    char out[256];
    unsigned char buf[16];
    if (c.dflt) {
      EXPECT_EQ(twsftpc_list("/"), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_open("/x"), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_read_at(1, 0, buf, sizeof buf), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_stat("/", out, sizeof out), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_set_read_ahead(0), TWSFTPC_E_BUSY);
      EXPECT_STREQ(twsftpc_list_json(), "{}");
      EXPECT_STREQ(twsftpc_session_json(), "");
      EXPECT_EQ(twsftpc_is_connected(), 0);
      twsftpc_disconnect();  // refused: the connect goes on
      EXPECT_EQ(twsftpc_last_code(), TWSFTPC_E_BUSY);
      EXPECT_STREQ(twsftpc_last_error(), "session busy: in use by another thread");
    } else {
      EXPECT_EQ(twsftpc_s_list(s, "/"), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_s_open(s, "/x"), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_s_read_at(s, 1, 0, buf, sizeof buf), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_s_read_file(s, "/x", nullptr, 0, nullptr, 0), TWSFTPC_E_BUSY);
      EXPECT_EQ(twsftpc_s_set_pipeline(s, 4), TWSFTPC_E_BUSY);
      EXPECT_STREQ(twsftpc_s_list_json(s), "{}");
      EXPECT_STREQ(twsftpc_s_item_json(s, 0), "");
      twsftpc_s_disconnect(s);
      twsftpc_session_free(s);  // refused: never freed under the other thread
      EXPECT_EQ(twsftpc_s_last_code(s), TWSFTPC_E_BUSY);
      EXPECT_STREQ(twsftpc_s_last_error(s), "session busy: in use by another thread");
    }
    inside.join();
    EXPECT_EQ(inside_rc, TWSFTPC_E_NETWORK);
    // The refusal stays this thread's answer until it enters again; then
    // the session's own failure shows.
    EXPECT_EQ(c.dflt ? twsftpc_last_code() : twsftpc_s_last_code(s), TWSFTPC_E_BUSY);
    EXPECT_EQ(c.dflt ? twsftpc_is_connected() : twsftpc_s_is_connected(s), 0);
    EXPECT_EQ(c.dflt ? twsftpc_last_code() : twsftpc_s_last_code(s), TWSFTPC_E_NETWORK);
    const std::string err = c.dflt ? twsftpc_last_error() : twsftpc_s_last_error(s);
    EXPECT_EQ(err.find("busy"), std::string::npos) << err;
    EXPECT_FALSE(err.empty());
    // Accept the queued connection so the next case finds an empty queue.
    int a = accept(l.fd, nullptr, nullptr);
    if (a >= 0) close(a);
  }
}

// A NULL session is refused as a bad argument by every kind of call.
TEST(Threads, NullSessionIsABadArgument) {
  char out[16];
  EXPECT_EQ(twsftpc_s_connect_json(nullptr, "{}"), TWSFTPC_E_INVALID_ARG);
  EXPECT_EQ(twsftpc_s_stat(nullptr, "/", out, sizeof out), TWSFTPC_E_INVALID_ARG);
  EXPECT_EQ(twsftpc_s_size(nullptr, 1), TWSFTPC_E_INVALID_ARG);
  EXPECT_EQ(twsftpc_s_last_code(nullptr), TWSFTPC_E_INVALID_ARG);
  EXPECT_STREQ(twsftpc_s_last_error(nullptr), "");
  EXPECT_EQ(twsftpc_s_list_count(nullptr), 0);
  EXPECT_STREQ(twsftpc_s_list_json(nullptr), "{}");
  twsftpc_s_close(nullptr, 1);
  twsftpc_session_free(nullptr);
}

// One thread fails again and again on the default session while another
// reads its last error: every text read is whole, one of the failures or
// the refusal, never a mix.
TEST(Threads, LastErrorOfTheDefaultSessionIsNeverTorn) {
  ASSERT_EQ(twsftpc_use_fake(tree("t", 1).c_str()), 0);
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  ASSERT_EQ(twsftpc_open(nullptr), TWSFTPC_E_INVALID_ARG);  // a known message to start from
  const std::string long_path(5000, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> recorded{0};
  std::thread failing([&] {
    char out[64];
    for (int i = 0; i < 3000; ++i) {
      int rc = twsftpc_stat(i % 2 ? "/absent" : long_path.c_str(), out, sizeof out);
      if (rc != TWSFTPC_E_BUSY) ++recorded;
      twsftpc_open(nullptr);
      std::this_thread::yield();
    }
    stop = true;
  });
  int reads = 0, odd = 0;
  std::string first_odd;
  do {
    const std::string e = twsftpc_last_error();
    const int code = twsftpc_last_code();
    ++reads;
    // Three failures of different lengths, and the refusal.
    const bool known = e == "session busy: in use by another thread" || e == "path: NULL" ||
                       e == "status NO_SUCH_FILE: no such file" || e == "path too long";
    if (!known || code > 0) {
      if (!odd) first_odd = e;
      ++odd;
    }
    // Entering the session again ends this thread's own refusal, so the
    // next read shows the session's message once more.
    twsftpc_is_connected();
    std::this_thread::yield();
  } while (!stop);
  failing.join();
  EXPECT_GT(recorded.load(), 0);
  EXPECT_EQ(odd, 0) << first_odd << " (" << reads << " reads)";
  twsftpc_disconnect();
  twsftpc_use_ssh();
}

// A callback runs on the thread inside the session and may call back into
// it: the host-key callback reads the session's state during the connect.
TEST(Threads, CallbackMayCallBackIntoItsSession) {
  const std::string skip = sshd_unavailable_reason();
  TW_SKIP_UNLESS_SSHD(skip);
  sshd_options o;
  o.authorized_keys = tw_test::key_fixture("ed25519.pub");
  sshd_server srv;
  TW_START_SSHD(srv, o);
  session_ptr s(twsftpc_session_new());
  ASSERT_TRUE(s);
  struct seen {
    twsftpc_session *s = nullptr;
    int code = 1;
    std::string fp, fp_from_session;
  } w;
  w.s = s.get();
  twsftpc_s_set_hostkey_callback(
      s.get(),
      [](void *ctx, const char *, int, const char *, const char *fp, const unsigned char *, int) {
        auto *w = static_cast<seen *>(ctx);
        w->fp = fp;
        w->code = twsftpc_s_last_code(w->s);
        w->fp_from_session = twsftpc_s_host_fingerprint(w->s);
        return 0;
      },
      &w);
  const std::string pem = tw_test::key_fixture("ed25519");
  ASSERT_EQ(twsftpc_s_connect(s.get(), "127.0.0.1", srv.port(), "root", nullptr, nullptr, pem.c_str(), 15000), 0)
      << twsftpc_s_last_error(s.get());
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.fp, srv.fingerprint());
  EXPECT_EQ(w.fp_from_session, w.fp);
}

// Two sessions stream different files over sshd on two threads at once;
// each gets its own file's bytes.
TEST(Threads, TwoSessionsStreamOverSshAtOnce) {
  const std::string skip = sshd_unavailable_reason();
  TW_SKIP_UNLESS_SSHD(skip);
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-threads"));
  std::vector<std::vector<unsigned char>> bytes(2);
  std::mt19937 rng(5);
  for (int f = 0; f < 2; ++f) {
    bytes[f].resize(3u << 20);
    for (auto &b : bytes[f]) b = static_cast<unsigned char>(rng());
    std::ofstream(tmp.path() + "/f" + std::to_string(f), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes[f].data()), static_cast<std::streamsize>(bytes[f].size()));
  }
  sshd_options o;
  o.authorized_keys = tw_test::key_fixture("ed25519.pub");
  sshd_server srv;
  TW_START_SSHD(srv, o);
  const std::string pem = tw_test::key_fixture("ed25519");
  std::atomic<int> bad{0};
  auto stream = [&](int f) {
    session_ptr s(twsftpc_session_new());
    if (!s || twsftpc_s_connect(s.get(), "127.0.0.1", srv.port(), "root", nullptr, nullptr, pem.c_str(), 30000) != 0) {
      ++bad;
      return;
    }
    const std::string path = tmp.path() + "/f" + std::to_string(f);
    int h = twsftpc_s_open(s.get(), path.c_str());
    std::vector<unsigned char> buf(65536);
    long long off = 0;
    for (int n; (n = twsftpc_s_read_at(s.get(), h, off, buf.data(), 65536)) > 0; off += n)
      if (std::memcmp(buf.data(), bytes[f].data() + off, static_cast<size_t>(n)) != 0) ++bad;
    if (off != static_cast<long long>(bytes[f].size())) ++bad;
    twsftpc_s_disconnect(s.get());
  };
  std::thread a(stream, 0), b(stream, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
