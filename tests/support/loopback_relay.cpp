#include "loopback_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Writes all n bytes; false when the peer is gone.
bool write_all(int to, const uint8_t* p, size_t n) {
  for (size_t o = 0; o < n;) {
    ssize_t w = send(to, p + o, n - o, MSG_NOSIGNAL);
    if (w <= 0) return false;
    o += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

loopback_relay::~loopback_relay() {
  done_ = true;
  if (th_.joinable()) th_.join();
  if (lfd_ >= 0) close(lfd_);
}

bool loopback_relay::start(int target_port, down_filter f) {
  target_ = target_port;
  filter_ = std::move(f);
  lfd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 1) != 0 ||
      getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { run(); });
  return true;
}

void loopback_relay::run() {
  pollfd lp{lfd_, POLLIN, 0};
  while (!done_ && poll(&lp, 1, 50) <= 0) {
  }
  if (done_) return;
  int c = accept(lfd_, nullptr, nullptr);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (c < 0 || s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (c >= 0) close(c);
    if (s >= 0) close(s);
    return;
  }
  using clk = std::chrono::steady_clock;
  clk::time_point stalled_since{};
  bool was_stalled = false;
  std::vector<uint8_t> buf(65536);
  while (!done_ && !drop) {
    const bool down_stalled = stall_down;
    if (down_stalled && !was_stalled) stalled_since = clk::now();
    was_stalled = down_stalled;
    if (down_stalled && hang_up_after_stall_ms > 0 &&
        clk::now() - stalled_since > std::chrono::milliseconds(hang_up_after_stall_ms))
      break;
    pollfd p[2] = {{c, static_cast<short>(stall_up ? 0 : POLLIN), 0},
                   {s, static_cast<short>(down_stalled ? 0 : POLLIN), 0}};
    if (poll(p, 2, 20) < 0) break;
    const short ready = POLLIN | POLLHUP | POLLERR;
    if (p[0].revents & ready) {
      ssize_t k = read(c, buf.data(), buf.size());
      if (k <= 0 || !write_all(s, buf.data(), static_cast<size_t>(k))) break;
    }
    if (p[1].revents & ready) {
      ssize_t k = read(s, buf.data(), buf.size());
      if (k <= 0) break;
      size_t pass = static_cast<size_t>(k);
      if (filter_) pass = std::min(pass, filter_(buf.data(), pass));
      if (!write_all(c, buf.data(), pass)) break;
    }
  }
  close(c);
  close(s);
}
