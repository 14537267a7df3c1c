// A TCP relay on loopback in front of a test server (sshd), for counting and
// for faults between the client and the server.  It forwards every
// connection it accepts to the server and can
//  - count the client's flights: a flight begins when the client sends after
//    the server's bytes reached it, so a request/answer protocol spends one
//    flight per round trip it waits for;
//  - hold what the server sends for `hold_ms`, so that a burst the server
//    writes in pieces reaches the client as one (or as a stand-in for a link
//    of that round-trip time);
//  - pass each piece the server sends through a filter that may change it
//    and pass on only its front;
//  - stall either direction, cut every link for good (`drop`) or once
//    (`drop_all`), or silence the links open now (`silence_open`);
//  - take the link down for a while: cut (every link closed, new ones
//    refused) or stalled (nothing passes either way), then back up;
//  - send later connections to another server (`retarget`).
// Benchmarks build it from source too (they link no test library).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Called on the relay's thread with each piece from the server: returns the
// count of its first bytes to pass on (the rest is dropped); it may change
// the bytes, and set the relay's stall_down or drop.
using relay_filter = std::function<size_t(uint8_t* p, size_t n)>;

struct relay_options {
  std::string target_ip = "127.0.0.1";
  // Server bytes are held this long after the first of them arrived, then
  // handed over together; 0 passes them on at once.
  int hold_ms = 0;
  relay_filter filter;
};

class loopback_relay {
 public:
  using down_filter = relay_filter;

  // Set from any thread, read at the relay's next pass.  stall_down stops
  // passing the server's bytes, stall_up the client's; drop closes every link
  // and each one accepted later.
  std::atomic<bool> stall_down{false}, stall_up{false}, drop{false};
  // When above 0 (set before start): once the server side has been stalled
  // this long the relay drops, as a peer that gave up would.
  int hang_up_after_stall_ms = 0;

  loopback_relay() = default;
  loopback_relay(const loopback_relay&) = delete;
  loopback_relay& operator=(const loopback_relay&) = delete;
  ~loopback_relay();

  // Listens on an ephemeral loopback port and relays each connection to
  // target_port (on o.target_ip).  False when no port could be had.
  bool start(int target_port, relay_options o);
  bool start(int target_port, down_filter f = {});
  // 0 before a successful start.
  int port() const { return port_; }

  // Client flights since the start or the last reset_flights.
  int flights() const { return flights_; }
  void reset_flights() { flights_ = 0; }
  // Connections relayed so far, and those still open.
  int accepted() const { return accepted_; }
  int open_now() const { return open_; }
  // Closes every link open now on both sides; later connections work.
  // Returns once the relay has done it.
  void drop_all();
  // Forwards nothing more on the links open now (they stay up); later
  // connections work.  Returns once the relay has done it.
  void silence_open();
  // Takes the link down for `ms` from now, then brings it back: `cut`
  // closes every link and refuses new ones meanwhile; otherwise nothing
  // passes either way (links open and new ones stay up, silent). Returns at
  // once; a later call waits for the one before to end.
  void outage(bool cut, int ms);
  // outage(cut, ms) once the server has sent `after_bytes` more through the
  // relay (set before the stream starts). fired() says whether it came.
  void outage_after(long long after_bytes, bool cut, int ms) {
    trigger_cut_ = cut;
    trigger_ms_ = ms;
    trigger_left_ = after_bytes;
  }
  bool fired() const { return fired_; }
  // True while an outage is on.
  bool in_outage() const { return outage_on_; }
  // Connections accepted from now on go to `target_port` instead.
  void retarget(int target_port) { target_ = target_port; }

 private:
  using clk = std::chrono::steady_clock;
  struct link {
    int c = -1, s = -1;            // client side, server side
    std::vector<uint8_t> held;     // server bytes not yet handed over
    clk::time_point held_since{};  // when the oldest of them arrived
    bool server_spoke = true;      // server bytes reached the client since the client's last flight
    bool silent = false;           // nothing forwarded any more
  };

  void run();
  void accept_one(bool refuse);
  bool pump(link& l, bool from_client);
  bool release(link& l);
  void close_link(link& l);
  void close_all();
  void request(std::atomic<bool>& flag);
  int poll_timeout_ms() const;

  relay_options opt_;
  int lfd_ = -1, port_ = 0;
  std::atomic<int> target_{0};
  std::atomic<bool> outage_on_{false};
  std::atomic<long long> trigger_left_{-1};
  std::atomic<bool> fired_{false};
  bool trigger_cut_ = false;
  int trigger_ms_ = 0;
  std::thread outage_th_;
  std::vector<link> links_;     // owned by the relay's thread
  std::vector<uint8_t> buf_;    // the relay thread's read buffer
  std::atomic<int> flights_{0}, accepted_{0}, open_{0};
  std::atomic<bool> done_{false}, drop_all_{false}, silence_{false};
  std::thread th_;
};
