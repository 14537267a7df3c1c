// Access patterns of a host over one connection, for the WAN rig
// (bench/wan_read.sh runs it in the rig's client namespace):
//
//   bench_read_patterns SETTINGS_JSON small DIR N
//       opens, reads whole and closes DIR/f0 .. DIR/f<N-1>: seconds, ms a file
//   bench_read_patterns SETTINGS_JSON previews PATH N
//       the first 1 MiB of PATH.0 .. PATH.<N-1> in 64 KiB twsftpc_read_at
//       calls, each closed after: bytes the READs asked for / bytes read
//   bench_read_patterns SETTINGS_JSON paced PATH MBPS SECONDS
//       64 KiB calls on the schedule of a MBPS MB/s player for SECONDS (or
//       to the end of the file), playback starting when the first call has
//       returned: the largest lag behind the schedule
//   bench_read_patterns SETTINGS_JSON first PATH
//       connect, open and one 64 KiB read, its bytes written to stdout (the
//       caller times the first byte from the process start)
//
// One line of figures on stdout (except `first`); without arguments it says
// it is skipped and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../tests/support/read_requests.h"
#include "bench_util.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

int fail(const char *what) {
  std::fprintf(stderr, "bench_read_patterns: %s: %s\n", what, twsftpc_last_error());
  return 1;
}

int small_files(const std::string &dir, int n) {
  std::vector<unsigned char> buf(1 << 20);
  const auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    int idx = twsftpc_open(path.c_str());
    if (idx < 0) return fail("open");
    // Calls of 1 MiB until one comes back short: one call for a small file.
    for (long long off = 0;;) {
      int k = twsftpc_read_at(idx, off, buf.data(), static_cast<int>(buf.size()));
      if (k < 0) return fail("read");
      off += k;
      if (k < static_cast<int>(buf.size())) break;
    }
    twsftpc_close(idx);
  }
  const double s = since(t0);
  std::printf("%.3f s for %d files, %.1f ms a file\n", s, n, s * 1e3 / n);
  return 0;
}

int previews(const std::string &path, int n) {
  sf_buf sent{};
  sftpc_default().hooks.capture = &sent;
  std::vector<unsigned char> buf(65536);
  long long read = 0;
  const auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) {
    int idx = twsftpc_open((path + "." + std::to_string(i)).c_str());
    if (idx < 0) return fail("open");
    for (long long off = 0; off < (1 << 20); off += 65536) {
      int k = twsftpc_read_at(idx, off, buf.data(), 65536);
      if (k < 0) return fail("read");
      if (k == 0) break;
      read += k;
    }
    twsftpc_close(idx);
  }
  const double s = since(t0);
  sftpc_default().hooks.capture = nullptr;
  const long long asked = read_bytes_asked(sent);
  sf_buf_free(&sent);
  std::printf("%.3f asked/read (%lld of %lld bytes), %.2f s\n", static_cast<double>(asked) / static_cast<double>(read),
              asked, read, s);
  return 0;
}

int paced(const std::string &path, double mbps, double secs) {
  // TW_PACED_TRACE=1: each call's end time (from the open) and offset on stderr.
  const bool trace = std::getenv("TW_PACED_TRACE") != nullptr;
  const auto t_open = clock_type::now();
  int idx = twsftpc_open(path.c_str());
  if (idx < 0) return fail("open");
  std::vector<unsigned char> buf(65536);
  // Playback starts when the first piece is there, as a player's does.
  int k0 = twsftpc_read_at(idx, 0, buf.data(), 65536);
  if (k0 <= 0) return fail("read");
  const auto t0 = clock_type::now();
  if (trace) std::fprintf(stderr, "open+first call %.3f s\n", since(t_open));
  double worst = 0;
  long long off = k0;
  while (since(t0) < secs) {
    // The player wants bytes [off, off + 64 KiB) by the time they play.
    const double due = static_cast<double>(off - k0) / (mbps * 1e6);
    const double now = since(t0);
    if (now < due) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
    int k = twsftpc_read_at(idx, off, buf.data(), 65536);
    if (k < 0) return fail("read");
    if (k == 0) break;
    const double lag = since(t0) - (static_cast<double>(off + k - k0) / (mbps * 1e6));
    if (trace) std::fprintf(stderr, "%.3f %lld lag %.3f\n", since(t_open), off + k, lag);
    if (lag > worst) worst = lag;
    off += k;
  }
  twsftpc_close(idx);
  std::printf("%.3f s largest lag behind a %.1f MB/s schedule (%lld bytes)\n", worst, mbps, off);
  return 0;
}

int first(const std::string &path) {
  int idx = twsftpc_open(path.c_str());
  if (idx < 0) return fail("open");
  std::vector<unsigned char> buf(65536);
  int k = twsftpc_read_at(idx, 0, buf.data(), 65536);
  if (k < 0) return fail("read");
  if (k > 0 && write(STDOUT_FILENO, buf.data(), static_cast<size_t>(k)) < 0) return 1;
  twsftpc_close(idx);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::printf("bench_read_patterns: skipped (run by bench/wan_read.sh)\n");
    return 0;
  }
  std::string settings;
  if (!bench_slurp(argv[1], settings)) {
    std::fprintf(stderr, "bench_read_patterns: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string mode = argv[2];
  if (twsftpc_connect_json(settings.c_str()) != 0) return fail("connect");
  int rc = 2;
  if (mode == "small" && argc > 4) rc = small_files(argv[3], std::atoi(argv[4]));
  if (mode == "previews" && argc > 4) rc = previews(argv[3], std::atoi(argv[4]));
  if (mode == "paced" && argc > 5) rc = paced(argv[3], std::atof(argv[4]), std::atof(argv[5]));
  if (mode == "first") rc = first(argv[3]);
  twsftpc_disconnect();
  return rc;
}
