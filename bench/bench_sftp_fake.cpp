// Fake-mode SFTP figures: read throughput through the pipelined client
// against the content rule alone, listing speed of large folders, and the
// peak resident memory of a `twsftp get` of a large file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

constexpr long long k_mib = 1 << 20;

// Without the variable, or with any value but "1", the file is 256 MiB (268435456 bytes); a
// sanitizer build that sets it to "1" gets 32 MiB.
long long file_size() {
  const char *s = std::getenv("TW_SANITIZER_BUILD");
  return (s && std::strcmp(s, "1") == 0 ? 32 : 256) * k_mib;
}

// The tree gives only a name and a size, no content: file_bytes generates the bytes. The
// reference, the client runs and the child process all build their file from this one string.
std::string big_tree(long long size) {
  return R"({"root":[{"name":"big.bin","size":)" + std::to_string(size) + "}]}";
}

// The fake tree is handed over before the connect, which then logs in with placeholder values.
// False means either step failed.
bool connect_fake(const std::string &tree) {
  if (twsftpc_use_fake(tree.c_str()) != 0) return false;
  return twsftpc_connect("fake", 22, "bench", "bench-placeholder", nullptr, nullptr, 0) == 0;
}

// Best of `reps` runs of the content rule filling `size` bytes 1 MiB at a time.
double content_rule_secs(long long size, int reps) {
  auto fake = std::make_unique<sf_fake_server>();
  if (sf_fake_start(*fake, big_tree(size).c_str()) != 0) return -1;
  fnode *n = walk(*fake, "/big.bin");
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_mib]);
  double best = 1e30;
  // Adding up one byte of each block and testing the sum after the loop gives the filled buffer a
  // use, so the optimizer has no ground to drop the timed work.
  unsigned sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = clk::now();
    for (long long off = 0; off < size; off += k_mib) {
      size_t k = file_bytes(n, off, buf.get(), k_mib);
      sink += buf[k - 1];
    }
    best = std::min(best, secs_since(t0));
  }
  sf_fake_stop(*fake);
  if (sink == 0xdeadbeef) std::printf(" ");
  return best;
}

// Best of `reps` whole-file reads through twsftpc_read_at with 1 MiB reads.
double client_read_secs(long long size, int depth, int reps) {
  twsftpc_set_pipeline(depth);
  if (!connect_fake(big_tree(size))) return -1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_mib]);
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    int h = twsftpc_open("/big.bin");
    if (h < 0) return -1;
    long long off = 0;
    // The clock starts after the open and stops before the close, so it covers only the reads. A
    // 256 MiB file takes at least 256 calls with data, plus the one returning 0 that ends the
    // loop.
    auto t0 = clk::now();
    for (;;) {
      int k = twsftpc_read_at(h, off, buf.get(), static_cast<int>(k_mib));
      if (k < 0) return -1;
      if (k == 0) break;
      off += k;
    }
    best = std::min(best, secs_since(t0));
    twsftpc_close(h);
    // A read that ends early would look fast, so a wrong total counts as failure.
    if (off != size) return -1;
  }
  twsftpc_disconnect();
  return best;
}

// Best of `reps` listings of a folder of `n` entries.
double list_secs(int n, int reps) {
  std::string tree = R"({"root":[{"name":"folder","children":[)";
  // 48 bytes an entry is enough at the sizes used: the longest, number 49999 with size 50999,
  // takes 42 with its comma, so the string grows without reallocating.
  tree.reserve(static_cast<size_t>(n) * 48);
  for (int i = 0; i < n; ++i) {
    if (i) tree += ',';
    tree += R"({"name":"episode-)" + std::to_string(i) + R"(.mkv","size":)" + std::to_string(1000 + i) + "}";
  }
  tree += "]}]}";
  if (!connect_fake(tree)) return -1;
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = clk::now();
    int got = twsftpc_list("/folder");
    double t = secs_since(t0);
    // The result is the entry count, so a listing that lost entries fails instead of being timed
    // as a quick one.
    if (got != n) {
      std::printf("  listing failed: %d %s\n", got, twsftpc_last_error());
      return -1;
    }
    best = std::min(best, t);
  }
  twsftpc_disconnect();
  return best;
}

// Runs `twsftp get` of the large file as a child; its peak RSS in KiB.
long get_peak_rss_kib(long long size) {
  std::string bin = TW_BINARY_DIR "/twsftp";
  if (access(bin.c_str(), X_OK) != 0) return -2;
  char tmpl[] = "/tmp/twsftp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return -1;
  std::string dir = tmpl, tree = dir + "/tree.json", out = dir + "/big.bin";
  // The temporary stream closes at the end of this statement, so the tree is fully written before
  // the child starts.
  std::ofstream(tree) << big_tree(size);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(bin.c_str(), bin.c_str(), "--fake", tree.c_str(), "get", "/big.bin", out.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the stdio flush, which would print the parent's
    // buffered lines a second time; 127 then makes the parent return -1.
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  long rss = -1;
  // wait4 reports the usage of this one child. The peak counts only after exit status 0 and an
  // output file of the full size.
  if (pid > 0 && wait4(pid, &st, 0, &ru) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    struct stat sb{};
    if (stat(out.c_str(), &sb) == 0 && sb.st_size == size) rss = ru.ru_maxrss;
  }
  // rmdir removes only an empty folder, so both files go first, also after a failed run.
  unlink(out.c_str());
  unlink(tree.c_str());
  rmdir(dir.c_str());
  return rss;
}

}  // namespace

int main() {
  const long long size = file_size();
  const double mib = static_cast<double>(size) / k_mib;
  std::printf("fake-mode read of a %.0f MiB generated file, 1 MiB reads (best of 3 interleaved rounds)\n", mib);
  // Rounds alternate the reference and the client runs, so a busy machine
  // slows both alike.
  const int depths[] = {1, 16, 64};
  double ref = 1e30, best[3] = {1e30, 1e30, 1e30};
  bool failed[3] = {false, false, false};
  for (int round = 0; round < 3; ++round) {
    ref = std::min(ref, content_rule_secs(size, 1));
    for (int d = 0; d < 3; ++d) {
      double t = client_read_secs(size, depths[d], 1);
      // One failed round marks the depth as failed, even if its other rounds gave a time.
      if (t < 0) failed[d] = true;
      else best[d] = std::min(best[d], t);
    }
  }
  std::printf("  content rule alone:  %8.1f MiB/s\n", mib / ref);
  for (int d = 0; d < 3; ++d) {
    if (failed[d]) {
      std::printf("  depth %2d: failed: %s\n", depths[d], twsftpc_last_error());
      continue;
    }
    // The size cancels out, so the ratio of times is the ratio of speeds: 0.100 s against 0.125 s
    // gives 0.80.
    std::printf("  depth %2d:            %8.1f MiB/s  ratio to content rule %.2f%s\n", depths[d], mib / best[d],
                ref / best[d], depths[d] == 16 ? "  (target >= 0.50)" : "");
  }

  std::printf("listing large folders\n");
  double t5 = list_secs(5000, 5), t50 = list_secs(50000, 3);
  if (t5 > 0 && t50 > 0) {
    std::printf("  5000 entries:   %8.3f s  %10.0f entries/s\n", t5, 5000 / t5);
    std::printf("  50000 entries:  %8.3f s  %10.0f entries/s\n", t50, 50000 / t50);
    // Cost in proportion to the entries gives about 10, quadratic cost about 100.
    std::printf("  time ratio 50000/5000: %.2f  (target <= 12)\n", t50 / t5);
  }

  std::printf("peak memory of twsftp get\n");
  long rss = get_peak_rss_kib(size);
  if (rss == -2)
    std::printf("  twsftp is not built; skipped\n");
  else if (rss < 0)
    std::printf("  twsftp get failed\n");
  else
    std::printf("  get of %.0f MiB: peak RSS %.1f MiB  (target <= 32)\n", mib, static_cast<double>(rss) / 1024.0);
  return 0;
}
