// Connect + login + first listing, and a second listing of the same server
// within the idle time, side by side with OpenSSH's sftp: wall time (median
// and range of interleaved runs) and round trips (the client's flights,
// counted by a relay in front of the server).
//
// Cases: the library (twsftpc_connect + twsftpc_list), the host handler's
// list (first, then a second one that takes up the kept connection), the CLI
// (`twsftp ls`, `twsftp host list`) and `sftp -b` with one `ls`, each a
// fresh process like the CLI.
//
// Without WAN_SERVER in the environment it starts a private sshd on loopback
// (root only).  With it (as `wan.sh run` sets it: WAN_SERVER, WAN_PORT,
// WAN_USER, WAN_KEY, WAN_KNOWN_HOSTS, WAN_FILE) it measures that server and
// lists the folder of WAN_FILE.  TW_BENCH_RUNS sets the runs (default 5);
// TW_BENCH_DELAY_MS times the cases through a relay that holds each server
// burst that long, a stand-in for a link of that round-trip time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "twrch.h"
#include "twsftpc.h"
// The test sshd fixture and the counting relay: one implementation for
// tests and benchmarks.
#include "../tests/support/loopback_relay.h"
#include "../tests/support/loopback_relay.cpp"
#include "bench_process.h"
#include "../tests/support/sshd_fixture.h"
#include "../tests/support/sshd_fixture.cpp"
#include "../tests/support/test_files.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// Where and how to log in, and what to list.
struct target {
  std::string ip = "127.0.0.1";
  int port = 0;
  std::string user = "root";
  std::string key_path, key_text;
  std::string known_hosts;  // for sftp; empty: host keys not checked
  std::string folder;
  std::string workdir;      // settings files
};

std::string settings_json(const target& t, const std::string& host, int port) {
  return sshd_login_settings(host, port, t.user, t.key_text, ",\"TimeoutMs\":60000");
}

// One measured case: run(host, port) does the work against that server and
// returns its wall time in ms (-1 on failure); `flights` is filled by the
// counted run.
struct bench_case {
  bench_case(const char* l, std::function<double(const std::string&, int)> r, bool p = false)
      : label(l), run(std::move(r)), process(p) {}
  const char* label;
  std::function<double(const std::string& host, int port)> run;
  bool process;  // a whole process: its last flight is the closing one, never answered
  std::vector<double> ms;
  int flights = -1;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void report(std::vector<bench_case>& cases, const char* ref_label) {
  double ref = -1;
  for (bench_case& c : cases)
    if (std::strcmp(c.label, ref_label) == 0) ref = median(c.ms);
  std::printf("%-44s %9s %19s %11s %9s\n", "case", "median ms", "range ms", "round trips", "/ sftp");
  for (bench_case& c : cases) {
    if (c.ms.empty()) {
      std::printf("%-44s %9s\n", c.label, "failed");
      continue;
    }
    auto [lo, hi] = std::minmax_element(c.ms.begin(), c.ms.end());
    double m = median(c.ms);
    char ratio[16] = "-";
    if (ref > 0 && std::strcmp(c.label, ref_label) != 0) std::snprintf(ratio, sizeof ratio, "%.2f", m / ref);
    std::printf("%-44s %9.1f %9.1f..%-9.1f %11d %9s\n", c.label, m, *lo, *hi, c.flights, ratio);
  }
}

}  // namespace

int main() {
  target t;
  sshd_server srv;
  const char* wan = std::getenv("WAN_SERVER");
  const char* runs_env = std::getenv("TW_BENCH_RUNS");
  int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  tw_test::temp_dir work;
  if (!work.make("tw-bench-rtt")) return 1;
  t.workdir = work.path();
  if (wan) {
    t.ip = wan;
    t.port = std::getenv("WAN_PORT") ? std::atoi(std::getenv("WAN_PORT")) : 22;
    if (const char* u = std::getenv("WAN_USER")) t.user = u;
    if (const char* k = std::getenv("WAN_KEY")) t.key_path = k;
    if (const char* kh = std::getenv("WAN_KNOWN_HOSTS")) t.known_hosts = kh;
    std::string file = std::getenv("WAN_FILE") ? std::getenv("WAN_FILE") : "/";
    t.folder = file.substr(0, file.rfind('/'));
    if (t.folder.empty()) t.folder = "/";
  } else {
    std::string why = sshd_unavailable_reason();
    if (!why.empty()) {
      std::printf("bench_round_trips: skipped: %s\n", why.c_str());
      return 0;
    }
    std::string pub;
    t.key_path = sshd_make_user_key(t.workdir, &pub);
    sshd_options o;
    o.authorized_keys = pub;
    o.log_level = "ERROR";
    o.extra.push_back("MaxStartups 100");
    if (t.key_path.empty() || !srv.start(o)) {
      std::printf("bench_round_trips: skipped: sshd did not start: %s\n", srv.error().c_str());
      return 0;
    }
    t.port = srv.port();
    t.folder = srv.dir();
  }
  {
    std::ifstream f(t.key_path);
    std::stringstream ss;
    ss << f.rdbuf();
    t.key_text = ss.str();
  }
  const std::string twsftp = std::string(TW_BINARY_DIR) + "/twsftp";
  const twrch_handler* h = twrch_get();
  std::vector<char> out(1 << 20);

  // Settings files for the CLI, one per port (direct, and through the relay).
  auto settings_file = [&](const std::string& host, int port) {
    std::string p = t.workdir + "/settings-" + std::to_string(port) + ".json";
    std::ofstream(p) << settings_json(t, host, port);
    return p;
  };
  auto sftp_argv = [&](const std::string& host, int port) {
    std::string batch = t.workdir + "/batch";
    std::ofstream(batch) << "ls " << t.folder << "\n";
    std::vector<std::string> a = {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-i", t.key_path, "-o",
                                  "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-P", std::to_string(port), "-b",
                                  batch};
    if (t.known_hosts.empty()) {
      a.insert(a.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
    } else {
      a.insert(a.end(), {"-o", "UserKnownHostsFile=" + t.known_hosts, "-o", "HostKeyAlias=" + t.ip});
    }
    a.push_back(t.user + "@" + host);
    return a;
  };

  // The CLI checks the host key before it logs in: it records the bench
  // server's key on first sight in a file of its own.
  const std::string cli_known = t.workdir + "/twsftp_known_hosts";
  std::vector<bench_case> cases;
  cases.emplace_back("library: connect+login+first listing", [&](const std::string& host, int port) {
                     twsftpc_disconnect();  // no kept connection of another case
                     auto t0 = clk::now();
                     int rc = twsftpc_connect(host.c_str(), port, t.user.c_str(), nullptr, nullptr, t.key_text.c_str(),
                                              60000);
                     if (rc == 0) rc = twsftpc_list(t.folder.c_str()) < 0 ? -1 : 0;
                     double ms = ms_since(t0);
                     return rc == 0 ? ms : -1;
                   });
  // The handler's first listing (fresh), and a second one within the idle
  // time; the second is what a host browsing a further folder pays.
  double second_ms = -1;
  cases.emplace_back("host handler: first listing", [&](const std::string& host, int port) {
                     twsftpc_disconnect();
                     std::string s = settings_json(t, host, port);
                     auto t0 = clk::now();
                     int rc = h->list(nullptr, s.c_str(), t.folder.c_str(), out.data(), (int)out.size());
                     double ms = ms_since(t0);
                     auto t1 = clk::now();
                     int rc2 = h->list(nullptr, s.c_str(), t.folder.c_str(), out.data(), (int)out.size());
                     second_ms = rc2 == TWRCH_OK ? ms_since(t1) : -1;
                     return rc == TWRCH_OK ? ms : -1;
                   });
  cases.emplace_back("host handler: second listing, kept connection",
                   [&](const std::string&, int) { return second_ms; });
  cases.emplace_back("twsftp ls (process)", [&](const std::string& host, int port) {
                     return bench_run_process({twsftp, "--known-hosts", cli_known, "--accept-new", "--settings", settings_file(host, port), "ls", t.folder});
                   }, true);
  cases.emplace_back("twsftp host list (process)", [&](const std::string& host, int port) {
                     return bench_run_process({twsftp, "--known-hosts", cli_known, "--accept-new", "--settings", settings_file(host, port), "host", "list", t.folder});
                   }, true);
  cases.emplace_back("OpenSSH sftp -b: ls (process)",
                   [&](const std::string& host, int port) { return bench_run_process(sftp_argv(host, port)); }, true);

  // The times, every case once per run in turn: on the direct path, or with
  // TW_BENCH_DELAY_MS through a relay that holds each of the server's bursts
  // that long (a link of that round-trip time for request/answer traffic).
  const char* delay_env = std::getenv("TW_BENCH_DELAY_MS");
  int delay = delay_env ? std::max(0, std::atoi(delay_env)) : 0;
  // A relay in front of the server that holds its bursts hold_ms.
  auto relay_to = [&](int hold_ms) {
    relay_options o;
    o.target_ip = t.ip;
    o.hold_ms = hold_ms;
    auto r = std::make_unique<loopback_relay>();
    if (!r->start(t.port, o))
      std::printf("bench_round_trips: the relay found no port\n");
    return r;
  };
  std::unique_ptr<loopback_relay> slow;
  if (delay > 0) slow = relay_to(delay);
  for (int r = 0; r < runs; r++) {
    for (bench_case& c : cases) {
      double ms = slow ? c.run("127.0.0.1", slow->port()) : c.run(t.ip, t.port);
      if (ms >= 0) c.ms.push_back(ms);
    }
  }
  // One counted pass per case through a relay that holds the server's bursts
  // for 2 ms, so that a burst written in pieces counts once.
  for (bench_case& c : cases) {
    if (std::strstr(c.label, "second listing")) continue;
    auto counted = relay_to(2);
    c.run("127.0.0.1", counted->port());
    int flights = counted->flights();
    twsftpc_disconnect();
    if (std::strstr(c.label, "first listing") && std::strstr(c.label, "handler")) {
      // The handler case ran two listings: count them apart.
      auto again = relay_to(2);
      std::string s = settings_json(t, "127.0.0.1", again->port());
      h->list(nullptr, s.c_str(), t.folder.c_str(), out.data(), (int)out.size());
      int first = again->flights();
      again->reset_flights();
      h->list(nullptr, s.c_str(), t.folder.c_str(), out.data(), (int)out.size());
      c.flights = first;
      for (bench_case& d : cases)
        if (std::strstr(d.label, "second listing")) d.flights = again->flights();
      twsftpc_disconnect();
      continue;
    }
    c.flights = c.process ? flights - 1 : flights;
  }
  std::printf("bench_round_trips: %s%s, folder %s, %d runs interleaved; round trips: the client's\n"
              "flights that wait for an answer, without the TCP handshake and the closing flight\n",
              wan ? ("server " + t.ip).c_str() : "loopback sshd",
              delay > 0 ? (", server bursts held " + std::to_string(delay) + " ms").c_str() : "", t.folder.c_str(),
              runs);
  report(cases, "OpenSSH sftp -b: ls (process)");
  return 0;
}
