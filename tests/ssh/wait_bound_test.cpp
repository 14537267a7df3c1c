// Every wait of the SSH client that takes no time-out argument ends at the
// connection's bound (the time-out the caller gave the connect), not at the
// 30 s read time-out: a scripted server stalls at one stage of the set-up
// and, should the client still be waiting five seconds later, hangs up, which
// would end the wait with a different code and text.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "auth_script.h"

using namespace auth_script;

namespace {

constexpr int BOUND_MS = 300;
constexpr int HANG_UP_AFTER_MS = 5000;

struct stage_case {
  const char* label;
  // The server's part up to the stall.
  void (*script)(peer&);
  // The client's call, made with the bound set.
  int (*call)();
  const char* want_err;
  int want = TWSSHC_E_TIMEOUT;
};

class WaitBound : public scripted, public ::testing::WithParamInterface<stage_case> {
 protected:
  // Plays the script, then stalls until the client is done or hangs up.
  void stall_after(void (*script)(peer&)) {
    serve([this, script](peer& p) {
      script(p);
      for (int waited = 0; !done_ && waited < HANG_UP_AFTER_MS; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done_) shutdown(server_fd_, SHUT_RDWR);
    });
  }
  std::atomic<bool> done_{false};
};

void expect_service(peer& p) { p.expect(MSG_SERVICE_REQUEST); }
void expect_login(peer& p) { p.expect(MSG_USERAUTH_REQUEST); }
void expect_open(peer& p) { p.expect(MSG_CHANNEL_OPEN); }
void confirm_then_expect_request(peer& p) {
  bytes m = p.expect(MSG_CHANNEL_OPEN);
  if (m.size() < 20) return;
  p.send(msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(be32(m.data() + 12)).u32(100).u32(1 << 20).u32(32768));
  p.expect(MSG_CHANNEL_REQUEST);
}
void confirm_with_a_big_window(peer& p) {
  bytes m = p.expect(MSG_CHANNEL_OPEN);
  if (m.size() < 20) return;
  p.send(msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(be32(m.data() + 12)).u32(100).u32(1u << 30).u32(32768));
}
void confirm_with_no_window(peer& p) {
  bytes m = p.expect(MSG_CHANNEL_OPEN);
  if (m.size() < 20) return;
  p.send(msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(be32(m.data() + 12)).u32(100).u32(0).u32(32768));
}

int login() {
  C.conn.svc_userauth = 0;  // the test state has the service already
  return twsshc_auth_password(&C, "tester", "pw");
}
int login_after_service() { return twsshc_auth_password(&C, "tester", "pw"); }
int open_channel() { return twsshc_channel_open(&C); }
int open_subsystem() { return twsshc_subsystem_open(&C, "sftp"); }
int write_without_window() {
  int ch = twsshc_channel_open(&C);
  if (ch < 0) return ch;
  return twsshc_channel_write(&C, ch, "x", 1);
}

// The server stops reading: the send waiting for room gives up at the bound
// and the next call reports it.
int write_into_a_full_socket() {
  int ch = twsshc_channel_open(&C);
  if (ch < 0) return ch;
  std::vector<char> big(8 << 20, 'd');
  twsshc_channel_write(&C, ch, big.data(), int(big.size()));
  return twsshc_channel_write(&C, ch, "x", 1);
}

TEST_P(WaitBound, StallEndsAtTheConnectionsBound) {
  const stage_case& k = GetParam();
  twsshc_set_timeouts(&C, 20000, 30000, 3600000);
  C.conn.wait_ms = BOUND_MS;  // as the connect records the caller's time-out
  stall_after(k.script);
  int r = k.call();
  done_ = true;
  join();
  EXPECT_EQ(r, k.want) << twsshc_last_error(&C);
  EXPECT_STREQ(twsshc_last_error(&C), k.want_err);
}

const stage_case kStages[] = {
    {"service_request", expect_service, login, "auth: timed out waiting for ssh-userauth"},
    {"login_verdict", expect_login, login_after_service, "auth: timed out"},
    {"channel_open", expect_open, open_channel, "channel open: timed out"},
    {"subsystem_request", confirm_then_expect_request, open_subsystem, "subsystem: timed out"},
    {"window", confirm_with_no_window, write_without_window, "channel_write: window timed out"},
    {"send_room", confirm_with_a_big_window, write_into_a_full_socket, "channel_write: send failed: Connection timed out",
     TWSSHC_E_STATE},
};

INSTANTIATE_TEST_SUITE_P(All, WaitBound, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<stage_case>& i) { return std::string(i.param.label); });

// Without a bound from the connect the read time-out applies, as before.
TEST_F(scripted, WithoutABoundTheReadTimeOutApplies) {
  twsshc_set_timeouts(&C, 20000, BOUND_MS, 3600000);
  EXPECT_EQ(C.conn.wait_ms, 0);
  serve([](peer& p) {
    p.expect(MSG_CHANNEL_OPEN);
    p.next(HANG_UP_AFTER_MS);
  });
  EXPECT_EQ(twsshc_channel_open(&C), TWSSHC_E_TIMEOUT);
  EXPECT_STREQ(twsshc_last_error(&C), "channel open: timed out");
}

}  // namespace
