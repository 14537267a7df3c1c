// Platform layer: thin wrappers over POSIX calls.
#include "platform/plat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int plat_net_init() {
  // Nothing process-wide: a host's signal dispositions are its own.  The
  // sends say MSG_NOSIGNAL, and plat_sock_nosigpipe covers the platforms
  // that spell it as a socket option.
  return 0;
}

void plat_sock_nosigpipe(sock_t s) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)s;
#endif
}

void plat_sock_close(sock_t s) {
  if (s >= 0) close(s);
}

void plat_mutex_init_shared(plat_mutex *m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void plat_mutex_lock(plat_mutex *m) { pthread_mutex_lock(m); }

void plat_mutex_unlock(plat_mutex *m) { pthread_mutex_unlock(m); }

void plat_mutex_destroy(plat_mutex *m) { pthread_mutex_destroy(m); }

int plat_sock_nonblock(sock_t s) {
  int fl = fcntl(s, F_GETFL, 0);
  if (fl < 0) return -1;
  if (fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
  return 0;
}

int plat_would_block() {
  int e = errno;
  return (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EALREADY) ? 1 : 0;
}

uint64_t plat_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t plat_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void plat_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

namespace {
int ready_bits(short revents) {
  int bits = 0;
  if (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) bits |= PLAT_READ;
  if (revents & POLLOUT) bits |= PLAT_WRITE;
  return bits;
}
}  // namespace

int plat_poll_many(const sock_t *s, int n, int want, int *ready, int timeout_ms) {
  constexpr int POLL_MANY_MAX = 64;
  if (n < 0 || n > POLL_MANY_MAX) return -1;
  struct pollfd pf[POLL_MANY_MAX];
  for (int i = 0; i < n; i++) {
    pf[i].fd = s[i];
    pf[i].events = 0;
    pf[i].revents = 0;
    if (want & PLAT_READ) pf[i].events |= POLLIN;
    if (want & PLAT_WRITE) pf[i].events |= POLLOUT;
    ready[i] = 0;
  }
  int r = poll(pf, static_cast<nfds_t>(n), timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n && r > 0; i++) ready[i] = ready_bits(pf[i].revents);
  return r;
}

int plat_poll1(sock_t s, int want, int timeout_ms) {
  struct pollfd pf;
  pf.fd = s;
  pf.events = 0;
  pf.revents = 0;
  if (want & PLAT_READ) pf.events |= POLLIN;
  if (want & PLAT_WRITE) pf.events |= POLLOUT;
  int r = poll(&pf, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int bits = 0;
  if (pf.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) bits |= PLAT_READ;
  if (pf.revents & POLLOUT) bits |= PLAT_WRITE;
  return bits;
}
