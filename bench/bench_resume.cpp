// A paced stream (4 MB/s of 64 KiB twsftpc_s_read_at calls, as a player
// reads) through a relay that takes the link down for 20 s mid-stream, cut
// (every link closed, new ones refused) or stalled (nothing passes): prints
// the time from the outage's end to data flowing again (the first call that
// was waiting when the link came back returning), the longest call, and
// whether any call failed.
//
//   bench_resume              private sshd on loopback, relay in front
//   wan.sh run bench_resume   (WAN_SERVER etc. set) the rig's sshd behind
//                             the relay, over the rig's round trip
//
// Environment: TW_RESUME_RUNS (2) runs per case, TW_RESUME_DOWN_MS (20000).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "twsftpc.h"
// The test sshd fixture and the relay: one implementation for tests and
// benchmarks.
#include "../tests/support/loopback_relay.cpp"
#include "../tests/support/loopback_relay.h"
#include "../tests/support/sshd_fixture.cpp"
#include "../tests/support/sshd_fixture.h"
#include "../tests/support/test_files.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int k_call = 65536;
constexpr double k_rate = 4e6;       // bytes per second the player takes
constexpr int k_lead_ms = 4000;      // streaming before the outage
constexpr int k_after_ms = 4000;     // streaming after it

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct run_result {
  bool ok = false;
  std::string err;
  double back_ms = -1;   // outage end to the waiting call's return
  double longest_ms = 0;  // longest call
};

run_result one_run(const std::string &settings, loopback_relay &px, bool cut, int down_ms, const std::string &path) {
  run_result res;
  twsftpc_session *s = twsftpc_session_new();
  if (!s) return res;
  if (twsftpc_s_connect_json(s, settings.c_str()) != 0) {
    res.err = twsftpc_s_last_error(s);
    twsftpc_session_free(s);
    return res;
  }
  int h = twsftpc_s_open(s, path.c_str());
  if (h < 1) {
    res.err = twsftpc_s_last_error(s);
    twsftpc_session_free(s);
    return res;
  }
  std::vector<unsigned char> buf(k_call);
  const auto t0 = clk::now();
  clk::time_point end_at{};
  bool down = false;
  long long off = 0;
  for (;;) {
    const auto due = t0 + std::chrono::microseconds(static_cast<long long>(off / k_rate * 1e6));
    std::this_thread::sleep_until(due);
    if (!down && clk::now() - t0 >= std::chrono::milliseconds(k_lead_ms)) {
      px.outage(cut, down_ms);
      end_at = clk::now() + std::chrono::milliseconds(down_ms);
      down = true;
    }
    const auto c0 = clk::now();
    int n = twsftpc_s_read_at(s, h, off, buf.data(), k_call);
    const auto c1 = clk::now();
    if (n <= 0) {
      res.err = n == 0 ? "end of file before the run ended" : twsftpc_s_last_error(s);
      break;
    }
    off += n;
    res.longest_ms = std::max(res.longest_ms, ms(c1 - c0));
    if (down && res.back_ms < 0 && c1 >= end_at) res.back_ms = c0 < end_at ? ms(c1 - end_at) : 0;
    if (down && c1 - end_at >= std::chrono::milliseconds(k_after_ms)) {
      res.ok = true;
      break;
    }
  }
  twsftpc_s_close(s, h);
  twsftpc_session_free(s);
  return res;
}

void report(const char *label, std::vector<run_result> &rs) {
  std::vector<double> back, longest;
  int failed = 0;
  for (auto &r : rs) {
    if (!r.ok) {
      ++failed;
      printf("  %s: run failed: %s\n", label, r.err.c_str());
      continue;
    }
    back.push_back(r.back_ms);
    longest.push_back(r.longest_ms);
  }
  if (back.empty()) return;
  std::sort(back.begin(), back.end());
  std::sort(longest.begin(), longest.end());
  printf("  %-10s outage end -> data: median %8.0f ms (range %.0f .. %.0f)   longest call %8.0f ms   failed runs %d/%zu\n",
         label, back[back.size() / 2], back.front(), back.back(), longest.back(), failed, rs.size());
}

}  // namespace

int main() {
  const int runs = getenv("TW_RESUME_RUNS") ? atoi(getenv("TW_RESUME_RUNS")) : 2;
  const int down_ms = getenv("TW_RESUME_DOWN_MS") ? atoi(getenv("TW_RESUME_DOWN_MS")) : 20000;
  std::string target_ip = "127.0.0.1", user, key_pem, path;
  int target_port = 0;
  sshd_server srv;
  char tmpl[] = "/tmp/tw-bench-resume-XXXXXX";
  std::string dir;
  const char *wan = getenv("WAN_SERVER");
  if (wan && *wan) {
    target_ip = wan;
    target_port = getenv("WAN_PORT") ? atoi(getenv("WAN_PORT")) : 22;
    user = getenv("WAN_USER") ? getenv("WAN_USER") : "root";
    key_pem = getenv("WAN_KEY") ? tw_test::read_text(getenv("WAN_KEY")) : "";
    path = getenv("WAN_FILE") ? getenv("WAN_FILE") : "";
    printf("bench_resume: WAN rig server %s:%d, file %s\n", target_ip.c_str(), target_port, path.c_str());
  } else {
    std::string why = sshd_unavailable_reason();
    if (!why.empty() || !mkdtemp(tmpl)) {
      printf("bench_resume: skipped (%s)\n", why.empty() ? "mkdtemp failed" : why.c_str());
      return 0;
    }
    dir = tmpl;
    std::string pub;
    const std::string key_path = sshd_make_user_key(dir, &pub);
    key_pem = tw_test::read_text(key_path);
    path = dir + "/stream.bin";
    // The stream reads at most rate x (lead + after) + what read-ahead takes.
    std::ofstream(path).close();
    if (truncate(path.c_str(), 256ll << 20) != 0) {
      printf("bench_resume: skipped (cannot size the file)\n");
      return 0;
    }
    sshd_options o;
    o.authorized_keys = pub;
    if (!srv.start(o)) {
      printf("bench_resume: skipped (%s)\n", srv.error().c_str());
      return 0;
    }
    target_port = srv.port();
    user = "root";
    printf("bench_resume: private sshd on loopback (no added round trip)\n");
  }
  printf("  paced stream %.0f MB/s, %d KiB calls, outage %d ms after %d ms, %d runs per case\n", k_rate / 1e6,
         k_call / 1024, down_ms, k_lead_ms, runs);
  for (bool cut : {true, false}) {
    std::vector<run_result> rs;
    for (int i = 0; i < runs; ++i) {
      loopback_relay px;
      relay_options ro;
      ro.target_ip = target_ip;
      if (!px.start(target_port, ro)) {
        printf("  relay failed to start\n");
        return 1;
      }
      const std::string settings = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" + std::to_string(px.port()) +
                                   ",\"UserName\":" + tw_test::json_string(user) + ",\"PrivateKey\":" + tw_test::json_string(key_pem) +
                                   ",\"ResumeMs\":60000}";
      rs.push_back(one_run(settings, px, cut, down_ms, path));
    }
    report(cut ? "cut" : "stall", rs);
  }
  srv.stop();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
