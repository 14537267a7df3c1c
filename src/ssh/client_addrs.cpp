// The TCP connection to a name: every address the resolver gives, tried the
// Happy Eyeballs way (RFC 8305): in the resolver's order with the two
// families interleaved, the next attempt starting 250 ms after the one
// before it unless that one failed sooner, the first to connect kept and the
// others closed, all within the connect's time-out.
#include <errno.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "ssh/client_state.h"

namespace {

// RFC 8305 section 5: the recommended Connection Attempt Delay.
constexpr int ATTEMPT_DELAY_MS = 250;
// Addresses tried at most; a resolver answer longer than this is cut.
constexpr int ADDRS_MAX = 16;
// Room for "[v6 address%scope]:port".
constexpr size_t ADDR_TEXT_MAX = INET6_ADDRSTRLEN + 16 + 8;

// RFC 6761 section 6.4: names under "invalid." never resolve; answer at once
// instead of asking the resolver (which could send them to the network).
bool is_invalid_tld(const char* host) {
  size_t n = std::strlen(host);
  while (n > 0 && host[n - 1] == '.') n--;
  if (n == 7 && strncasecmp(host, "invalid", 7) == 0) return true;
  return n > 8 && strncasecmp(host + n - 8, ".invalid", 8) == 0;
}

struct attempt {
  const struct addrinfo* ai = nullptr;
  sock_t s = -1;
  bool started = false;
  bool done = false;  // failed and closed
  char where[ADDR_TEXT_MAX] = {};
  char why[64] = {};
};

// RFC 8305 section 4: the first address's family first, then the other
// family's first, and so on alternately; each family keeps the resolver's
// order.
int interleave(const struct addrinfo* res, attempt* out, int cap) {
  const struct addrinfo* fam[2][ADDRS_MAX];
  int nf[2] = {0, 0};
  const int first = res ? res->ai_family : AF_INET6;
  for (const struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    int k = a->ai_family == first ? 0 : 1;
    if (nf[k] < ADDRS_MAX) fam[k][nf[k]++] = a;
  }
  int n = 0;
  for (int i = 0; n < cap && (i < nf[0] || i < nf[1]); i++)
    for (int k = 0; k < 2 && n < cap; k++)
      if (i < nf[k]) out[n++].ai = fam[k][i];
  return n;
}

void describe(attempt& a, int port) {
  char host[INET6_ADDRSTRLEN + 16];  // a numeric address, with a scope name at most
  if (getnameinfo(a.ai->ai_addr, a.ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    snprintf(host, sizeof host, "?");
  if (a.ai->ai_family == AF_INET6)
    snprintf(a.where, sizeof a.where, "[%s]:%d", host, port);
  else
    snprintf(a.where, sizeof a.where, "%s:%d", host, port);
}

void fail(attempt& a, const char* why) {
  plat_sock_close(a.s);
  a.s = -1;
  a.done = true;
  snprintf(a.why, sizeof a.why, "%s", why);
}

// Starts one attempt; false when it failed at once (a.why says why).
// A connection made at once leaves a.s connected and a.done false.
bool start(attempt& a) {
  a.started = true;
  a.s = socket(a.ai->ai_family, a.ai->ai_socktype | SOCK_CLOEXEC, a.ai->ai_protocol);
  if (a.s < 0) {
    fail(a, strerror(errno));
    return false;
  }
  plat_sock_nonblock(a.s);
  plat_sock_nosigpipe(a.s);
  // The handshake is a series of small request/answer steps; with Nagle's
  // algorithm each could wait for a delayed ACK.
  int one = 1;
  setsockopt(a.s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(a.s, a.ai->ai_addr, a.ai->ai_addrlen) != 0 && !plat_would_block()) {
    fail(a, strerror(errno));
    return false;
  }
  return true;
}

// The socket's connect outcome once poll reports it: 0, or the error.
int connect_result(sock_t s) {
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  return soerr;
}

// The failure text: one address says why alone (as a numeric host names
// itself); several name each address and its reason in the order tried.
int report(client_state* c, const char* host, attempt* at, int n, bool timed_out) {
  if (n == 1) {
    set_err(c, "connect: %s", at[0].why);
  } else {
    char msg[1024];
    int len = snprintf(msg, sizeof msg, "connect: no address of %s answered:", host);
    for (int i = 0; i < n && len > 0 && static_cast<size_t>(len) < sizeof msg; i++) {
      if (!at[i].started) continue;
      len += snprintf(msg + len, sizeof msg - static_cast<size_t>(len), "%s %s %s", i ? ";" : "", at[i].where,
                      at[i].why);
    }
    set_err(c, "%s", msg);
  }
  return timed_out ? TWSSHC_E_TIMEOUT : TWSSHC_E_GONE;
}

}  // namespace

int tcp_connect(client_state* c, const char* host, int port, int timeout_ms, sock_t* out) {
  if (is_invalid_tld(host)) {
    set_err(c, "connect: cannot resolve %s", host);
    return TWSSHC_E_ARG;
  }
  char svc[16];
  snprintf(svc, sizeof svc, "%d", port);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, svc, &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    set_err(c, "connect: cannot resolve %s", host);
    return TWSSHC_E_ARG;
  }
  attempt at[ADDRS_MAX];
  const int n = interleave(res, at, ADDRS_MAX);
  if (n == 0) {  // no IPv4 or IPv6 address among the answers
    freeaddrinfo(res);
    set_err(c, "connect: cannot resolve %s", host);
    return TWSSHC_E_ARG;
  }
  for (int i = 0; i < n; i++) describe(at[i], port);

  const uint64_t t0 = plat_now_ms();
  const uint64_t deadline = t0 + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  uint64_t last_start = 0;
  int next = 0;
  int winner = -1;
  bool timed_out = false;
  while (winner < 0) {
    uint64_t now = plat_now_ms();
    int pending = 0;
    for (int i = 0; i < next; i++) pending += at[i].done ? 0 : 1;
    // The next address starts once the one before failed or its delay is over.
    if (next < n && (pending == 0 || now - last_start >= static_cast<uint64_t>(ATTEMPT_DELAY_MS))) {
      attempt& a = at[next++];
      last_start = now;
      if (start(a)) pending++;
      continue;
    }
    if (pending == 0) break;  // every address failed
    if (now >= deadline) {
      for (int i = 0; i < next; i++)
        if (!at[i].done) fail(at[i], "timed out");
      timed_out = true;
      break;
    }
    uint64_t wait = deadline - now;
    if (next < n) {
      uint64_t to_next = last_start + ATTEMPT_DELAY_MS - now;
      if (to_next < wait) wait = to_next;
    }
    sock_t socks[ADDRS_MAX];
    int idx[ADDRS_MAX], ready[ADDRS_MAX];
    int m = 0;
    for (int i = 0; i < next; i++)
      if (!at[i].done) {
        socks[m] = at[i].s;
        idx[m++] = i;
      }
    int pr = plat_poll_many(socks, m, PLAT_WRITE, ready, static_cast<int>(wait));
    if (pr < 0) {
      for (int i = 0; i < next; i++)
        if (!at[i].done) fail(at[i], "poll failed");
      break;
    }
    for (int j = 0; j < m && winner < 0; j++) {
      if (!ready[j]) continue;
      attempt& a = at[idx[j]];
      int e = connect_result(a.s);
      if (e == 0)
        winner = idx[j];
      else
        fail(a, strerror(e));
    }
  }
  freeaddrinfo(res);
  if (winner < 0) return report(c, host, at, n, timed_out);
  // The first to connect wins; the attempts still under way are dropped.
  for (int i = 0; i < next; i++)
    if (i != winner && !at[i].done) fail(at[i], "not needed");
  *out = at[winner].s;
  return 0;
}
