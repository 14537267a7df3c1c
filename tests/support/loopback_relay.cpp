// The relay: one thread polls the listening socket and both sides of every
// link; flags set by the test are read at each pass.
#include "loopback_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Small request/answer messages go out at once rather than waiting for
// Nagle's algorithm, which would add round trips the client never asked for.
void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

loopback_relay::~loopback_relay() {
  if (outage_th_.joinable()) outage_th_.join();
  done_ = true;
  if (th_.joinable()) th_.join();
  close_all();
  if (lfd_ >= 0) close(lfd_);
}

bool loopback_relay::start(int target_port, down_filter f) {
  relay_options o;
  o.filter = std::move(f);
  return start(target_port, std::move(o));
}

bool loopback_relay::start(int target_port, relay_options o) {
  if (th_.joinable()) return false;
  target_ = target_port;
  opt_ = std::move(o);
  buf_.resize(65536);
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 8) != 0 ||
      getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { run(); });
  return true;
}

void loopback_relay::request(std::atomic<bool>& flag) {
  if (!th_.joinable()) return;
  flag = true;
  while (flag && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void loopback_relay::drop_all() { request(drop_all_); }

void loopback_relay::outage(bool cut, int ms) {
  if (outage_th_.joinable()) outage_th_.join();
  outage_on_ = true;
  if (cut) {
    drop = true;
  } else {
    stall_down = true;
    stall_up = true;
  }
  outage_th_ = std::thread([this, cut, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (cut) {
      drop = false;
    } else {
      stall_down = false;
      stall_up = false;
    }
    outage_on_ = false;
  });
}
void loopback_relay::silence_open() { request(silence_); }

void loopback_relay::close_link(link& l) {
  if (l.c >= 0) {
    close(l.c);
    open_--;
  }
  if (l.s >= 0) close(l.s);
  l.c = l.s = -1;
}

void loopback_relay::close_all() {
  for (link& l : links_) close_link(l);
  links_.clear();
}

void loopback_relay::accept_one(bool refuse) {
  int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  if (refuse) {
    close(c);
    return;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (s < 0 || inet_pton(AF_INET, opt_.target_ip.c_str(), &a.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    if (s >= 0) close(s);
    return;
  }
  nodelay(c);
  nodelay(s);
  link l;
  l.c = c;
  l.s = s;
  links_.push_back(std::move(l));
  accepted_++;
  open_++;
}

// Moves what one side sent; false when that side closed.
bool loopback_relay::pump(link& l, bool from_client) {
  ssize_t n = recv(from_client ? l.c : l.s, buf_.data(), buf_.size(), MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n < 0) return true;
  size_t len = static_cast<size_t>(n);
  if (from_client) {
    if (l.server_spoke) flights_++;
    l.server_spoke = false;
    return write_all(l.s, buf_.data(), len);
  }
  if (opt_.filter) len = std::min(len, opt_.filter(buf_.data(), len));
  if (len == 0) return true;
  if (trigger_left_ >= 0 && (trigger_left_ -= static_cast<long long>(len)) < 0) {
    fired_ = true;
    outage(trigger_cut_, trigger_ms_);
  }
  if (l.held.empty()) l.held_since = clk::now();
  l.held.insert(l.held.end(), buf_.data(), buf_.data() + len);
  return true;
}

// Hands the held server bytes over once the oldest has waited hold_ms.
bool loopback_relay::release(link& l) {
  if (l.held.empty() || clk::now() - l.held_since < std::chrono::milliseconds(opt_.hold_ms)) return true;
  bool ok = write_all(l.c, l.held.data(), l.held.size());
  l.held.clear();
  l.server_spoke = true;
  return ok;
}

// Short while server bytes wait to be handed over, else a pass every 20 ms
// for the flags.
int loopback_relay::poll_timeout_ms() const {
  int t = 20;
  for (const link& l : links_) {
    if (l.silent || l.held.empty()) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        l.held_since + std::chrono::milliseconds(opt_.hold_ms) - clk::now());
    t = std::min<int>(t, std::max<int>(1, static_cast<int>(left.count()) + 1));
  }
  return t;
}

void loopback_relay::run() {
  clk::time_point stalled_since{};
  bool was_stalled = false;
  while (!done_) {
    if (drop_all_) {
      close_all();
      drop_all_ = false;
    }
    if (silence_) {
      for (link& l : links_) l.silent = true;
      silence_ = false;
    }
    const bool down_stalled = stall_down;
    if (down_stalled && !was_stalled) stalled_since = clk::now();
    was_stalled = down_stalled;
    if (down_stalled && hang_up_after_stall_ms > 0 &&
        clk::now() - stalled_since > std::chrono::milliseconds(hang_up_after_stall_ms))
      drop = true;
    const bool dropping = drop;
    if (dropping) close_all();
    const bool up_stalled = stall_up;

    std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
    for (const link& l : links_) {
      fds.push_back({l.c, static_cast<short>(l.silent || up_stalled ? 0 : POLLIN), 0});
      fds.push_back({l.s, static_cast<short>(l.silent || down_stalled ? 0 : POLLIN), 0});
    }
    if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) accept_one(dropping);
    const short ready = POLLIN | POLLHUP | POLLERR;
    // Links accepted in this pass have no entry in fds yet.
    const size_t polled = (fds.size() - 1) / 2;
    for (size_t i = 0; i < polled; i++) {
      link& l = links_[i];
      if (l.silent) continue;
      bool ok = true;
      if (fds[1 + 2 * i].events && (fds[1 + 2 * i].revents & ready)) ok = pump(l, true);
      if (ok && fds[2 + 2 * i].events && (fds[2 + 2 * i].revents & ready)) ok = pump(l, false);
      if (ok) ok = release(l);
      if (!ok) {
        // What the server said before it closed still reaches the client.
        if (!l.held.empty() && l.c >= 0) write_all(l.c, l.held.data(), l.held.size());
        close_link(l);
      }
    }
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const link& l) { return l.c < 0; }),
                 links_.end());
  }
}
