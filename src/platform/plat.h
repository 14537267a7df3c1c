// Platform layer of the SSH transport client: the thin wrappers over POSIX
// through which the client reaches the operating system (socket close and
// flags, one-socket polling, transient-error test, monotonic clock, sleeping,
// recursive mutex, SIGPIPE). They keep no state of their own and
// report failures by result only.
#pragma once

#include <pthread.h>

#include <cstdint>

// A socket descriptor; -1 means no socket.
using sock_t = int;
// A POSIX mutex (made recursive by plat_mutex_init_shared).
using plat_mutex = pthread_mutex_t;

// Bits of plat_poll1's `want` and result.
inline constexpr int PLAT_READ = 1;
inline constexpr int PLAT_WRITE = 2;

// Network start-up, once per process.  It changes no signal disposition:
// writing to a connection whose peer has gone fails with EPIPE because every
// send passes MSG_NOSIGNAL (and plat_sock_nosigpipe where the platform has
// SO_NOSIGPIPE instead).  Returns 0.
int plat_net_init();
// Asks that writes to socket `s` never raise SIGPIPE, on platforms with
// SO_NOSIGPIPE; elsewhere nothing (MSG_NOSIGNAL does it per send).
void plat_sock_nosigpipe(sock_t s);
// Closes `s` when it is 0 or more; a negative value is ignored.
void plat_sock_close(sock_t s);
// Initialises `m` as a recursive mutex.
void plat_mutex_init_shared(plat_mutex *m);
// Locks / unlocks a mutex made by plat_mutex_init_shared.
void plat_mutex_lock(plat_mutex *m);
void plat_mutex_unlock(plat_mutex *m);
// Releases a mutex made by plat_mutex_init_shared; it must not be held.
void plat_mutex_destroy(plat_mutex *m);
// Adds O_NONBLOCK to the descriptor's status flags: 0, or -1 when F_GETFL or
// F_SETFL fails.
int plat_sock_nonblock(sock_t s);
// 1 when errno is EINTR, EAGAIN, EINPROGRESS or EALREADY, else 0.
int plat_would_block();
// Milliseconds of the monotonic clock (CLOCK_MONOTONIC).
uint64_t plat_now_ms();
// Microseconds of the same clock.
uint64_t plat_now_us();
// Sleeps `ms` milliseconds; an interrupted sleep is not resumed.
void plat_sleep_ms(int ms);
// Waits at most `timeout_ms` (-1: no limit) for `s` to become readable (want
// bit 1) and/or writable (bit 2). Returns -1 on a poll error other than
// EINTR, 0 on time-out or EINTR, else the ready bits: 1 for POLLIN, POLLERR or
// POLLHUP (a closed or failed connection reads as readable, so the reader goes
// on to recv and learns of it), 2 for POLLOUT.
int plat_poll1(sock_t s, int want, int timeout_ms);
// plat_poll1 over n sockets at once (n at most 64): waits at most
// `timeout_ms` for any of them and writes each one's ready bits to ready[i]
// (0 for one not ready). Returns -1 on a poll error other than EINTR, 0 on
// time-out or EINTR (ready all 0), else the number of sockets ready.
int plat_poll_many(const sock_t *s, int n, int want, int *ready, int timeout_ms);
