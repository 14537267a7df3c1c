// A one-connection TCP relay on loopback in front of a test server (sshd),
// for faults between the client and the server: `stall_down` stops passing
// the server's bytes to the client, `stall_up` the client's to the server,
// `drop` closes both sides.  A filter may look at and change each piece the
// server sends before it is passed on, and pass on only its front.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

class loopback_relay {
 public:
  // Called with each piece from the server: the count of its first bytes to
  // pass on (the rest is dropped); it may change the bytes, and set
  // stall_down or drop.
  using down_filter = std::function<size_t(uint8_t* p, size_t n)>;

  std::atomic<bool> stall_down{false}, stall_up{false}, drop{false};
  // When above 0: a relay whose server side has been stalled this long
  // drops the connection.
  int hang_up_after_stall_ms = 0;

  loopback_relay() = default;
  loopback_relay(const loopback_relay&) = delete;
  loopback_relay& operator=(const loopback_relay&) = delete;
  ~loopback_relay();

  // Listens on an ephemeral loopback port and relays its first connection
  // to target_port.  False when no port could be had.
  bool start(int target_port, down_filter f = {});
  int port() const { return port_; }

 private:
  void run();
  int lfd_ = -1, port_ = 0, target_ = 0;
  down_filter filter_;
  std::atomic<bool> done_{false};
  std::thread th_;
};
