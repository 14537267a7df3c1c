// A loopback TCP proxy that counts round trips: it forwards each connection
// it accepts to a server port, holds what the server sends for a short delay
// (so that a burst the server writes in pieces reaches the client as one),
// and counts the client's flights: a flight begins when the client sends
// after the server's bytes reached it, so a request/answer protocol spends
// one flight per round trip it waits for.  It can also drop every connection
// (as a server that went away) or stop forwarding (as a link that went
// silent).  Header-only so that benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class flight_proxy {
 public:
  // Listens on an ephemeral loopback port and forwards to target_ip:target.
  explicit flight_proxy(int target, int delay_ms = 10, const char* target_ip = "127.0.0.1")
      : target_(target), delay_ms_(delay_ms) {
    inet_pton(AF_INET, target_ip, &target_ip_);
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (ls_ < 0 || bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &al) != 0 || listen(ls_, 8) != 0)
      return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~flight_proxy() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    for (pair& p : pairs_) close_pair(p);
    if (ls_ >= 0) close(ls_);
  }
  flight_proxy(const flight_proxy&) = delete;
  flight_proxy& operator=(const flight_proxy&) = delete;

  // 0 when the proxy could not listen.
  int port() const { return port_; }
  // Client flights since the last reset_flights.
  int flights() const { return flights_; }
  void reset_flights() { flights_ = 0; }
  // Connections accepted so far, and those still open.
  int accepted() const { return accepted_; }
  int open_now() const { return open_; }
  // Closes every connection on both sides at the proxy's next pass.
  void drop_all() {
    drop_ = true;
    while (drop_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // From the proxy's next pass on, nothing more is forwarded on the
  // connections open now (they stay up); later connections work.
  void silence_open() {
    silence_ = true;
    while (silence_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  using clk = std::chrono::steady_clock;
  struct pair {
    int c = -1, s = -1;            // client side, server side
    std::vector<uint8_t> to_c;     // server bytes held back
    clk::time_point first_held{};  // when the oldest of them arrived
    bool server_spoke = true;      // server bytes reached the client since the last flight
    bool silent = false;           // nothing forwarded any more
  };

  static void nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  void close_pair(pair& p) {
    if (p.c >= 0) {
      close(p.c);
      open_--;
    }
    if (p.s >= 0) close(p.s);
    p.c = p.s = -1;
  }
  void accept_one() {
    int c = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = target_ip_;
    a.sin_port = htons(uint16_t(target_));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      if (s >= 0) close(s);
      return;
    }
    nodelay(c);
    nodelay(s);
    pair p;
    p.c = c;
    p.s = s;
    pairs_.push_back(std::move(p));
    accepted_++;
    open_++;
  }
  // Moves what one side sent; false when that side closed.
  bool pump(pair& p, bool from_client) {
    uint8_t buf[65536];
    ssize_t n = recv(from_client ? p.c : p.s, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n < 0) return true;
    if (from_client) {
      if (p.server_spoke) flights_++;
      p.server_spoke = false;
      return send_all(p.s, buf, size_t(n));
    }
    if (p.to_c.empty()) p.first_held = clk::now();
    p.to_c.insert(p.to_c.end(), buf, buf + n);
    return true;
  }
  // Hands the held server bytes over once the oldest has waited its delay.
  bool release(pair& p) {
    if (p.to_c.empty() || clk::now() - p.first_held < std::chrono::milliseconds(delay_ms_)) return true;
    bool ok = send_all(p.c, p.to_c.data(), p.to_c.size());
    p.to_c.clear();
    p.server_spoke = true;
    return ok;
  }
  void run() {
    while (!stop_) {
      if (drop_) {
        for (pair& p : pairs_) close_pair(p);
        pairs_.clear();
        drop_ = false;
      }
      if (silence_) {
        for (pair& p : pairs_) p.silent = true;
        silence_ = false;
      }
      std::vector<pollfd> fds{{ls_, POLLIN, 0}};
      for (pair& p : pairs_) {
        fds.push_back({p.c, short(p.silent ? 0 : POLLIN), 0});
        fds.push_back({p.s, short(p.silent ? 0 : POLLIN), 0});
      }
      poll(fds.data(), fds.size(), 2);
      if (fds[0].revents & POLLIN) accept_one();
      for (size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < fds.size(); i++) {
        pair& p = pairs_[i];
        if (p.silent) continue;
        bool ok = true;
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(p, true);
        if (ok && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) ok = pump(p, false);
        if (ok) ok = release(p);
        if (!ok) {
          // What the server said before it closed still reaches the client.
          if (!p.to_c.empty() && p.c >= 0) send_all(p.c, p.to_c.data(), p.to_c.size());
          close_pair(p);
        }
      }
      for (size_t i = pairs_.size(); i-- > 0;)
        if (pairs_[i].c < 0) pairs_.erase(pairs_.begin() + long(i));
    }
  }

  int target_;
  in_addr target_ip_{};
  int delay_ms_;
  int ls_ = -1;
  int port_ = 0;
  std::vector<pair> pairs_;  // owned by the proxy's thread
  std::atomic<int> flights_{0}, accepted_{0}, open_{0};
  std::atomic<bool> stop_{false}, drop_{false}, silence_{false};
  std::thread th_;
};
