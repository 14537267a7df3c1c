// Platform layer with real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/plat.h"

namespace {

// A connected TCP pair on 127.0.0.1, closed on scope exit.
struct tcp_pair {
  sock_t a = -1, b = -1;
  tcp_pair() {
    sock_t l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
      plat_sock_close(l);
      return;
    }
    a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) b = accept(l, nullptr, nullptr);
    plat_sock_close(l);
  }
  ~tcp_pair() {
    plat_sock_close(a);
    plat_sock_close(b);
  }
};

TEST(PlatPoll, ReadableWritableAndTimeout) {
  tcp_pair p;
  ASSERT_GE(p.b, 0);
  EXPECT_EQ(plat_poll1(p.a, PLAT_READ, 0), 0);  // nothing to read: time-out at once
  EXPECT_EQ(plat_poll1(p.a, PLAT_WRITE, 0), PLAT_WRITE);
  uint64_t t0 = plat_now_ms();
  EXPECT_EQ(plat_poll1(p.a, PLAT_READ, 30), 0);
  EXPECT_GE(plat_now_ms() - t0, 25u);
  ASSERT_EQ(send(p.b, "x", 1, 0), 1);
  EXPECT_EQ(plat_poll1(p.a, PLAT_READ, 1000), PLAT_READ);
  EXPECT_EQ(plat_poll1(p.a, PLAT_READ | PLAT_WRITE, 1000), PLAT_READ | PLAT_WRITE);
}

TEST(PlatPoll, ClosedPeerReadsAsReadable) {
  tcp_pair p;
  ASSERT_GE(p.b, 0);
  plat_sock_close(p.b);
  p.b = -1;
  EXPECT_EQ(plat_poll1(p.a, PLAT_READ, 1000) & PLAT_READ, PLAT_READ);
  char c;
  EXPECT_EQ(recv(p.a, &c, 1, 0), 0);
}

TEST(PlatPoll, BadDescriptorIsNotATimeout) {
  // A descriptor that is not open must not look like "nothing happened yet".
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(plat_poll1(fds[0], PLAT_READ, 0), 0);
}

// The host's disposition stays as the host set it (here the default, which
// ends the process): a send to a broken connection fails with EPIPE because
// of MSG_NOSIGNAL and the socket option, not because SIGPIPE was ignored.
TEST(PlatNet, BrokenConnectionGivesEpipeNotSignal) {
  struct sigaction dfl{}, sa{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, nullptr), 0);
  ASSERT_EQ(plat_net_init(), 0);
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);

  tcp_pair p;
  ASSERT_GE(p.b, 0);
  // Close the peer with a reset so the next writes fail.
  linger lg{1, 0};
  setsockopt(p.b, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  plat_sock_close(p.b);
  p.b = -1;
  plat_sock_nosigpipe(p.a);
  ASSERT_EQ(plat_poll1(p.a, PLAT_READ, 1000) & PLAT_READ, PLAT_READ);
  char buf[4096] = {};
  int last_errno = 0;
  for (int i = 0; i < 50; ++i) {
    if (send(p.a, buf, sizeof buf, MSG_NOSIGNAL) < 0) {
      last_errno = errno;
      if (last_errno == EPIPE) break;
    }
  }
  EXPECT_EQ(last_errno, EPIPE);  // ECONNRESET first is possible; EPIPE follows
}

TEST(PlatSock, NonblockAndClose) {
  tcp_pair p;
  ASSERT_GE(p.b, 0);
  ASSERT_EQ(plat_sock_nonblock(p.a), 0);
  EXPECT_NE(fcntl(p.a, F_GETFL, 0) & O_NONBLOCK, 0);
  char c;
  errno = 0;
  EXPECT_LT(recv(p.a, &c, 1, 0), 0);
  EXPECT_EQ(plat_would_block(), 1);
  EXPECT_EQ(plat_sock_nonblock(-1), -1);
  plat_sock_close(-1);  // ignored

  struct {
    int e, want;
  } cases[] = {{EINTR, 1}, {EAGAIN, 1}, {EINPROGRESS, 1}, {EALREADY, 1}, {ECONNREFUSED, 0}, {0, 0}};
  for (const auto &c2 : cases) {
    errno = c2.e;
    EXPECT_EQ(plat_would_block(), c2.want) << c2.e;
  }
}

TEST(PlatTime, MonotonicClockAndSleep) {
  uint64_t prev = plat_now_ms();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = plat_now_ms();
    ASSERT_GE(now, prev);
    prev = now;
  }
  uint64_t t0 = plat_now_ms();
  plat_sleep_ms(20);
  uint64_t dt = plat_now_ms() - t0;
  EXPECT_GE(dt, 19u);
  t0 = plat_now_ms();
  plat_sleep_ms(0);
  plat_sleep_ms(-5);
  EXPECT_LT(plat_now_ms() - t0, 1000u);
}

TEST(PlatMutex, RecursiveLockAndThreads) {
  plat_mutex m;
  plat_mutex_init_shared(&m);
  plat_mutex_lock(&m);
  plat_mutex_lock(&m);  // the holder may lock again
  EXPECT_NE(pthread_mutex_trylock(&m), EDEADLK);
  pthread_mutex_unlock(&m);
  plat_mutex_unlock(&m);

  // Another thread waits for the holder to let go.
  std::atomic<int> counter{0};
  std::thread t([&] {
    plat_mutex_lock(&m);
    counter.fetch_add(1);
    plat_mutex_unlock(&m);
  });
  plat_mutex_unlock(&m);
  t.join();
  EXPECT_EQ(counter.load(), 1);
  pthread_mutex_destroy(&m);
}

}  // namespace
