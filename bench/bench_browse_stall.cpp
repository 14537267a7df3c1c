// Largest stall of a paced stream on its own session, alone and while
// another thread lists a big folder through the handler (which works on
// connections of its own). A host's player reads 64 KiB at a time at its
// bit rate; what it feels is the longest single read. Run over the WAN rig
// by bench/wan_browse.sh; prints the two figures in milliseconds and their
// difference in round trips.
//
//   bench_browse_stall SETTINGS_JSON_FILE FILE FOLDER [SECONDS [RTT_MS [RATE_MB_S]]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client/sftpc_internal.h"
#include "twrch.h"
#include "twsftpc.h"

namespace {

using clk = std::chrono::steady_clock;

struct stream_figures {
  double max_ms = -1;   // the longest read
  double steady_ms = -1;  // the longest after the first second (the open and the read-ahead's start)
  double p99_ms = -1;
  long long bytes = 0;
  int failed = 0;
};

// Streams `path` on a session of its own at `rate` bytes/s in 64 KiB reads
// for `seconds`, timing every read.
stream_figures stream(const std::string &settings, const std::string &path, double seconds, double rate) {
  stream_figures f;
  sf_session_ptr s = sftpc_session_new();
  sf_login_ptr login = sf_login_new();
  char msg[SF_ERR_CAP] = "";
  if (!s || !login || sf_login_read(settings.c_str(), nullptr, 0, login->data(), msg, sizeof msg) != 0 ||
      sftpc_connect_settings(*s, login->get().conn) != 0) {
    std::fprintf(stderr, "connect: %s%s\n", msg, s ? sf_error(*s) : "");
    f.failed = 1;
    return f;
  }
  int h = sftpc_open(*s, path.c_str());
  if (h < 0) {
    std::fprintf(stderr, "open: %s\n", sf_error(*s));
    f.failed = 1;
    return f;
  }
  constexpr int k_read = 64 << 10;
  std::vector<unsigned char> buf(k_read);
  std::vector<double> ms;
  long long size = sftpc_size(*s, h);
  auto start = clk::now();
  for (long long off = 0; std::chrono::duration<double>(clk::now() - start).count() < seconds; off += k_read) {
    if (size > 0 && off >= size) off = 0;
    std::this_thread::sleep_until(start + std::chrono::microseconds((long long)(f.bytes / rate * 1e6)));
    auto t0 = clk::now();
    int n = sftpc_read_at(*s, h, off, buf.data(), k_read);
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    if (std::chrono::duration<double>(t0 - start).count() >= 1.0) f.steady_ms = std::max(f.steady_ms, ms.back());
    if (n <= 0) {
      ++f.failed;
      std::fprintf(stderr, "read_at %lld: %s\n", off, sf_error(*s));
      break;
    }
    f.bytes += n;
  }
  sftpc_close(*s, h);
  if (!ms.empty()) {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    f.max_ms = sorted.back();
    f.p99_ms = sorted[(size_t)(0.99 * (double)(sorted.size() - 1))];
  }
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SETTINGS_JSON_FILE FILE FOLDER [SECONDS [RTT_MS [RATE_MB_S]]]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string settings = ss.str();
  const std::string file = argv[2], folder = argv[3];
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  const double rtt_ms = argc > 5 ? std::atof(argv[5]) : 50;
  const double rate = (argc > 6 ? std::atof(argv[6]) : 4) * 1e6;

  stream_figures alone = stream(settings, file, seconds, rate);

  std::atomic<bool> done{false};
  std::atomic<int> listings{0}, list_failures{0};
  std::atomic<long long> list_entries{0};
  std::thread ui([&] {
    std::vector<char> out(16 << 20);
    while (!done.load()) {
      int rc = twrch_get()->list(nullptr, settings.c_str(), folder.c_str(), out.data(), (int)out.size());
      if (rc != TWRCH_OK) {
        ++list_failures;
        std::fprintf(stderr, "list: %d %.200s\n", rc, out.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      long long n = 0;
      for (const char *p = out.data(); (p = std::strstr(p, "\"name\":")) != nullptr; p += 7) ++n;
      list_entries = n;
      ++listings;
    }
  });
  stream_figures busy = stream(settings, file, seconds, rate);
  done = true;
  ui.join();

  double diff = busy.max_ms - alone.max_ms;
  double steady_diff = busy.steady_ms - alone.steady_ms;
  std::printf("paced stream %.1f MB/s, 64 KiB reads, %.0f s each, RTT %.0f ms\n", rate / 1e6, seconds, rtt_ms);
  std::printf("largest stall alone:                 %8.1f ms (p99 %.1f ms, %lld bytes, %d failed)\n", alone.max_ms,
              alone.p99_ms, alone.bytes, alone.failed);
  std::printf("largest stall while another lists:   %8.1f ms (p99 %.1f ms, %lld bytes, %d failed)\n", busy.max_ms,
              busy.p99_ms, busy.bytes, busy.failed);
  std::printf("listings of %lld entries meanwhile: %d (%d failed)\n", list_entries.load(), listings.load(),
              list_failures.load());
  std::printf("after the first second: alone %.1f ms, beside the listing %.1f ms\n", alone.steady_ms, busy.steady_ms);
  std::printf("difference: %.1f ms = %.2f round trips (target <= 2); after the first second %.1f ms = %.2f\n", diff,
              diff / rtt_ms, steady_diff, steady_diff / rtt_ms);
  return alone.failed || busy.failed ? 1 : 0;
}
