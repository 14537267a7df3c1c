// Every address of a name: a name that resolves to ::1 before 127.0.0.1
// reaches a server listening on IPv4 only, the next address is tried at once
// when one fails and after the attempt delay when one hangs, and a name none
// of whose addresses answers names each address and its reason.  Each case
// runs in a child process with its own mount namespace, where a hosts file
// of the test's own is bound over /etc/hosts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ssh/client_state.h"
#include "sshd_fixture.h"

namespace {

constexpr char NAME[] = "dual-stack.twtest";

// Runs body in a child whose /etc/hosts is `hosts`; body returns "" on
// success or what went wrong.  "skip: ..." when the namespace cannot be made.
std::string with_hosts(const std::string& hosts, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    char tmpl[] = "/tmp/tw-hosts-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, hosts.data(), hosts.size()) != ssize_t(hosts.size())) {
      out = "skip: cannot write a hosts file";
    } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(tmpl, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      out = "skip: no private mount namespace here (needs root)";
    } else {
      out = body();
    }
    if (fd >= 0) close(fd);
    unlink(tmpl);
    (void)!write(fds[1], out.data(), out.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return "child ended abnormally";
  return got;
}

#define EXPECT_CHILD_OK(r)                                        \
  do {                                                            \
    std::string r_ = (r);                                         \
    if (r_.rfind("skip: ", 0) == 0) GTEST_SKIP() << r_.substr(6); \
    EXPECT_EQ(r_, "");                                            \
  } while (0)

// A listener on the loopback address of a family; port 0 picks one.
int listen_on(int family, int port, int backlog = 8) {
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(uint16_t(port));
    len = sizeof *a;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(uint16_t(port));
    len = sizeof *a;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int port_of(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int peer_family(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

const std::string kDualHosts = std::string("::1 ") + NAME + "\n127.0.0.1 " + NAME + "\n";

// The case of the field: the name's first address is ::1, the server listens
// on 127.0.0.1 only.  The refused first attempt does not end the connect,
// and the next one starts at once rather than after the attempt delay.
TEST(ConnectAddrs, V6FirstServerOnV4Only) {
  sshd_options o;
  sshd_server srv;
  TW_START_SSHD(srv, o);
  EXPECT_CHILD_OK(with_hosts(kDualHosts, [&]() -> std::string {
    client_state* c = twsshc_new();
    auto t0 = std::chrono::steady_clock::now();
    sock_t s = -1;
    int rc = tcp_connect(c, NAME, srv.port(), 5000, &s);
    long ms = ms_since(t0);
    std::string r;
    if (rc != 0) r = std::string("tcp_connect: ") + twsshc_last_error(c);
    else if (peer_family(s) != AF_INET) r = "not connected over IPv4";
    else if (ms >= 250) r = "waited " + std::to_string(ms) + " ms after a refused attempt";
    plat_sock_close(s);
    // The whole connect, key exchange included, by the name.
    if (r.empty() && twsshc_connect(c, NAME, srv.port(), nullptr, 10000) != 0)
      r = std::string("twsshc_connect: ") + twsshc_last_error(c);
    if (r.empty() && std::string(twsshc_host_fingerprint(c)) != srv.fingerprint()) r = "wrong host key";
    twsshc_free(c);
    return r;
  }));
}

// An address that never answers (its listener's queue is full) is given up
// on only at the deadline, but the next address starts after the attempt
// delay and wins; the hanging attempt is closed.
TEST(ConnectAddrs, HangingFirstAddressStaggersToTheNext) {
  int v4 = listen_on(AF_INET, 0);
  ASSERT_GE(v4, 0);
  int port = port_of(v4);
  int v6 = listen_on(AF_INET6, port, 0);
  if (v6 < 0) {
    close(v4);
    GTEST_SKIP() << "no IPv6 loopback listener on port " << port;
  }
  // Fill the IPv6 listener's queue so that a further SYN is dropped.
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) {
    int f = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(uint16_t(port));
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  usleep(50000);
  std::string r = with_hosts(kDualHosts, [&]() -> std::string {
    client_state* c = twsshc_new();
    auto t0 = std::chrono::steady_clock::now();
    sock_t s = -1;
    int rc = tcp_connect(c, NAME, port, 3000, &s);
    long ms = ms_since(t0);
    std::string out;
    if (rc != 0) out = std::string("tcp_connect: ") + twsshc_last_error(c);
    else if (peer_family(s) == AF_INET6) out = "skip: this kernel completes loopback connections beyond the backlog";
    else if (ms < 240 || ms > 2000) out = "the second attempt came after " + std::to_string(ms) + " ms";
    plat_sock_close(s);
    twsshc_free(c);
    return out;
  });
  for (int f : fillers) close(f);
  close(v6);
  close(v4);
  EXPECT_CHILD_OK(r);
}

// No address answers: the message names each address in the order tried
// (the families interleaved) and why it failed.
TEST(ConnectAddrs, EveryAddressNamedWhenAllFail) {
  int probe = listen_on(AF_INET, 0);
  ASSERT_GE(probe, 0);
  int port = port_of(probe);
  close(probe);  // nobody listens on this port now
  std::string hosts = std::string("127.0.0.1 ") + NAME + "\n127.0.0.2 " + NAME + "\n::1 " + NAME + "\n";
  EXPECT_CHILD_OK(with_hosts(hosts, [&]() -> std::string {
    client_state* c = twsshc_new();
    sock_t s = -1;
    int rc = tcp_connect(c, NAME, port, 3000, &s);
    std::string e = twsshc_last_error(c);
    twsshc_free(c);
    std::string p = std::to_string(port);
    // The resolver puts ::1 first; IPv4 follows, then the second IPv4.
    std::string want = std::string("connect: no address of ") + NAME + " answered: [::1]:" + p +
                       " Connection refused; 127.0.0.1:" + p + " Connection refused; 127.0.0.2:" + p +
                       " Connection refused";
    if (rc != TWSSHC_E_GONE) return "code " + std::to_string(rc) + ": " + e;
    return e == want ? "" : "message: " + e;
  }));
}

}  // namespace
