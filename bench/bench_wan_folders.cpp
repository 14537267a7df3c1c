// Folders over a slow link, side by side with OpenSSH's sftp: a media tree
// with a 10,000-entry folder and a folder of 200 symlinks, names with spaces
// and non-ASCII letters. Medians (and ranges) of interleaved runs:
//
//   - connect + listing of each folder: the library as it lists (READDIRs
//     pipelined, link STATs in bursts), the same with one request at a time
//     (the reference of the old behaviour), and `sftp -b` with `ls -1f`;
//   - the folder backend's first page of the big folder on an open
//     connection, in round trips of the link;
//   - a cancel set 20 ms into a backend listing of the big folder: the time
//     from the cancel to the return;
//   - the handler's list of the big folder from a 64 KiB first buffer: the
//     first call (told the size needed) and the retry with that size.
//
// With WAN_SERVER in the environment (as `wan.sh run` sets it) it measures
// that server, TW_WAN_RTT naming the link's round trip in ms; otherwise it
// starts a private sshd on loopback (root only). The folders are made in a
// temporary folder of this machine, which the rig's server sees as well.
// TW_BENCH_RUNS sets the runs (default 5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client/sftpc_internal.h"
#include "twffa.h"
#include "twffa_host.h"
#include "twrch.h"
#include "twsftpc.h"
// The test sshd fixture: one implementation for tests and benchmarks.
#include "bench_process.h"
#include "../tests/support/loopback_relay.h"
#include "../tests/support/loopback_relay.cpp"
#include "../tests/support/sshd_fixture.h"
#include "../tests/support/sshd_fixture.cpp"
#include "../tests/support/test_files.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

struct figure {
  explicit figure(const char *l) : label(l) {}
  const char *label;
  std::vector<double> v;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const figure &f, double ref, double rtt) {
  if (f.v.empty()) {
    std::printf("  %-58s failed\n", f.label);
    return;
  }
  auto [lo, hi] = std::minmax_element(f.v.begin(), f.v.end());
  double m = median(f.v);
  std::printf("  %-58s %9.1f ms (%.1f..%.1f)", f.label, m, *lo, *hi);
  if (ref > 0) std::printf("  %.2fx sftp", m / ref);
  if (rtt > 0) std::printf("  %.1f RTT", m / rtt);
  std::printf("\n");
}

bool touch(const std::string &p) {
  int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The media tree: big/ with 10,000 files, recent/ with 200 links to them.
bool make_media(const std::string &root) {
  if (mkdir((root + "/big").c_str(), 0755) != 0 || mkdir((root + "/recent").c_str(), 0755) != 0) return false;
  for (int i = 0; i < 10000; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/big/Track %05d - Caf\xc3\xa9 \xe2\x99\xaa.mp3", i);
    if (!touch(root + name)) return false;
  }
  for (int i = 0; i < 200; ++i) {
    char name[96], target[96];
    std::snprintf(name, sizeof name, "/recent/Added %03d \xc3\xbc.mp3", i);
    std::snprintf(target, sizeof target, "../big/Track %05d - Caf\xc3\xa9 \xe2\x99\xaa.mp3", i * 37);
    if (symlink(target, (root + name).c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

int main() {
  const char *wan = std::getenv("WAN_SERVER");
  const char *runs_env = std::getenv("TW_BENCH_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  const double rtt = std::getenv("TW_WAN_RTT") ? std::atof(std::getenv("TW_WAN_RTT")) : 0;
  std::string ip = "127.0.0.1", user = "root", key_path, known_hosts;
  int port = 0;
  tw_test::temp_dir work;
  if (!work.make("tw-bench-folders")) return 1;
  chmod(work.path().c_str(), 0755);
  sshd_server srv;
  if (wan) {
    ip = wan;
    port = std::getenv("WAN_PORT") ? std::atoi(std::getenv("WAN_PORT")) : 22;
    if (const char *u = std::getenv("WAN_USER")) user = u;
    if (const char *k = std::getenv("WAN_KEY")) key_path = k;
    if (const char *kh = std::getenv("WAN_KNOWN_HOSTS")) known_hosts = kh;
  } else {
    std::string why = sshd_unavailable_reason();
    if (!why.empty()) {
      std::printf("bench_wan_folders: skipped: %s\n", why.c_str());
      return 0;
    }
    std::string pub;
    key_path = sshd_make_user_key(work.path(), &pub);
    sshd_options o;
    o.authorized_keys = pub;
    o.log_level = "ERROR";
    o.extra.push_back("MaxStartups 100");
    if (key_path.empty() || !srv.start(o)) {
      std::printf("bench_wan_folders: skipped: sshd did not start: %s\n", srv.error().c_str());
      return 0;
    }
    port = srv.port();
  }
  const std::string root = work.path();
  if (!make_media(root)) {
    std::printf("bench_wan_folders: could not make the media tree in %s\n", root.c_str());
    return 1;
  }
  std::string key_text;
  {
    std::ifstream f(key_path);
    std::stringstream ss;
    ss << f.rdbuf();
    key_text = ss.str();
  }
  const std::string settings = sshd_login_settings(ip, port, user, key_text, ",\"TimeoutMs\":60000");
  sf_session &s = sftpc_default();

  auto sftp_ls = [&](const std::string &folder) {
    std::string batch = root + "/batch";
    std::ofstream(batch) << "ls -1f \"" << folder << "\"\n";
    std::vector<std::string> a = {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-i", key_path, "-o", "IdentitiesOnly=yes",
                                  "-o", "BatchMode=yes", "-P", std::to_string(port), "-b", batch};
    if (known_hosts.empty()) {
      a.insert(a.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
    } else {
      a.insert(a.end(), {"-o", "UserKnownHostsFile=" + known_hosts, "-o", "HostKeyAlias=" + ip});
    }
    a.push_back(user + "@" + ip);
    return bench_run_process(a);
  };
  auto lib_list = [&](const std::string &folder, int depth, int want) {
    twsftpc_disconnect();
    s.list_depth = depth;
    auto t0 = clk::now();
    int rc = twsftpc_connect(ip.c_str(), port, user.c_str(), nullptr, nullptr, key_text.c_str(), 60000);
    if (rc == 0) rc = twsftpc_list(folder.c_str());
    double ms = ms_since(t0);
    s.list_depth = SF_DIR_REQS;
    return rc == want ? ms : -1;
  };

  const twffa_backend *backend = static_cast<const twffa_backend *>(twsftpc_twffa_backend());
  twffa_reset();
  twffa_register(backend);
  const twrch_handler *h = twrch_get();

  figure big_lib{"10,000 entries: connect + list, pipelined"};
  figure big_one{"10,000 entries: connect + list, one request at a time"};
  figure big_sftp{"10,000 entries: sftp connect + ls -1f"};
  figure links_lib{"200 links: connect + list (targets resolved), pipelined"};
  figure links_one{"200 links: connect + list, one request at a time"};
  figure links_sftp{"200 links: sftp connect + ls -1f"};
  figure first_page{"backend first page of 10,000 entries, kept connection"};
  figure all_pages{"backend all pages of 10,000 entries, kept connection"};
  figure cancel_ms{"backend cancel at 20 ms: cancel to return"};
  figure h_first{"handler list from a 64 KiB buffer: first call"};
  figure h_retry{"handler list: retry with the size needed"};
  int h_listings_bad = 0;
  std::vector<char> out;

  for (int r = 0; r < runs; ++r) {
    double ms;
    if ((ms = lib_list(root + "/big", SF_DIR_REQS, 10000)) >= 0) big_lib.v.push_back(ms);
    if ((ms = lib_list(root + "/big", 1, 10000)) >= 0) big_one.v.push_back(ms);
    if ((ms = sftp_ls(root + "/big")) >= 0) big_sftp.v.push_back(ms);
    if ((ms = lib_list(root + "/recent", SF_DIR_REQS, 200)) >= 0) links_lib.v.push_back(ms);
    if ((ms = lib_list(root + "/recent", 1, 200)) >= 0) links_one.v.push_back(ms);
    if ((ms = sftp_ls(root + "/recent")) >= 0) links_sftp.v.push_back(ms);

    // The backend on a kept connection (a source opened, a folder listed
    // and closed before): the first page, then the rest.
    twsftpc_disconnect();
    if (twffa_open("sftp", settings.c_str()) == 0) {
      twffa_list(root.c_str());
      twffa_close();
    }
    if (twffa_open("sftp", settings.c_str()) == 0) {
      auto t0 = clk::now();
      if (twffa_list((root + "/big").c_str()) == 0) first_page.v.push_back(ms_since(t0));
      while (twffa_list_next() == 1) {
      }
      if (twffa_count() == 10000) all_pages.v.push_back(ms_since(t0));
      // A cancel from another thread 20 ms into a listing of the folder.
      std::atomic<long long> cancelled_at{0};
      auto start = clk::now();
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancelled_at = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - start).count();
        twffa_cancel();
      });
      int rc = twffa_list((root + "/big").c_str());
      while (rc == 0 && twffa_list_next() == 1) {
      }
      long long done_us = std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - start).count();
      canceller.join();
      if (twffa_last_code() == TWFFA_CANCELLED) cancel_ms.v.push_back((done_us - cancelled_at) / 1000.0);
      twffa_close();
    }
    twsftpc_disconnect();

    // The handler: a 64 KiB first buffer, then the size it is told.
    out.assign(64 << 10, 0);
    auto t0 = clk::now();
    int rc = h->list(nullptr, settings.c_str(), (root + "/big").c_str(), out.data(), (int)out.size());
    double first = ms_since(t0);
    long need = 0;
    if (rc == TWRCH_E_BUFFER) {
      const char *at = std::strstr(out.data(), "\"needed\":");
      if (at) need = std::atol(at + 9);
    }
    if (need > 0) {
      h_first.v.push_back(first);
      out.assign(static_cast<size_t>(need), 0);
      auto t1 = clk::now();
      rc = h->list(nullptr, settings.c_str(), (root + "/big").c_str(), out.data(), (int)out.size());
      double retry = ms_since(t1);
      if (rc == TWRCH_OK) h_retry.v.push_back(retry);
      // A retry that went to the network would cost at least a round trip.
      if (rtt > 0 && retry >= rtt) ++h_listings_bad;
    }
    twsftpc_disconnect();
  }

  // The request flights of the backend's first page on a kept connection,
  // counted by a relay in front of the server that holds each of the
  // server's bursts 2 ms, so that a burst written in pieces counts once.
  int first_page_flights = -1;
  {
    relay_options o;
    o.target_ip = ip;
    o.hold_ms = 2;
    loopback_relay relay;
    if (relay.start(port, o)) {
      const std::string via = sshd_login_settings("127.0.0.1", relay.port(), user, key_text, ",\"TimeoutMs\":60000");
      twsftpc_disconnect();
      if (twffa_open("sftp", via.c_str()) == 0) {
        twffa_list(root.c_str());
        twffa_close();
      }
      if (twffa_open("sftp", via.c_str()) == 0) {
        // The answer to the last listing's CLOSE, sent without waiting,
        // passes the relay first: the page's first flight then counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(rtt > 0 ? static_cast<int>(2 * rtt) : 50));
        relay.reset_flights();
        if (twffa_list((root + "/big").c_str()) == 0) first_page_flights = relay.flights();
        twffa_close();
      }
      twsftpc_disconnect();
    }
  }

  std::printf("bench_wan_folders: %s%s, %d runs interleaved\n", wan ? ("server " + ip).c_str() : "loopback sshd",
              rtt > 0 ? (", RTT " + std::to_string((int)rtt) + " ms").c_str() : "", runs);
  double ref_big = median(big_sftp.v), ref_links = median(links_sftp.v);
  print(big_lib, ref_big, 0);
  print(big_one, ref_big, 0);
  print(big_sftp, 0, 0);
  print(links_lib, ref_links, 0);
  print(links_one, ref_links, 0);
  print(links_sftp, 0, 0);
  print(first_page, 0, rtt);
  std::printf("  %-58s %d\n", "backend first page, kept connection: request flights", first_page_flights);
  print(all_pages, 0, rtt);
  print(cancel_ms, 0, rtt);
  print(h_first, 0, rtt);
  print(h_retry, 0, rtt);
  if (rtt > 0)
    std::printf("  handler retries that took a round trip or more: %d of %zu\n", h_listings_bad, h_retry.v.size());
  std::printf("targets: 10,000 entries <= 0.25x sftp; 200 links <= 0.6x sftp; first page <= 3 RTT;"
              " cancel <= 1 RTT; handler retry without a round trip\n");
  twffa_reset();
  return 0;
}
