// The get command: the download streams into a temporary file beside the
// destination (removed on every failure and by the signal handlers), hashed
// as it goes, with a progress line on a terminal; the finished file is then
// moved into place, never over an existing file without --force.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli.h"
#include "cli_text.h"
#include "crypto/crypto.h"
#include "platform/plat.h"
#include "twsftpc.h"

namespace {

constexpr int k_progress_width = 20;      // characters of the progress bar
constexpr double k_progress_every = 0.1;  // seconds between progress lines

// The local name `get` uses when none is given: the last component of the
// normalised remote path, refused when it is not a plain file name, so no
// remote path can make the download land outside the current folder.
bool default_local_name(const char *remote, std::string &out) {
  char norm[k_path_max];
  if (twsftpc_split_path(remote, norm, sizeof norm) != 0) return false;
  const char *slash = std::strrchr(norm, '/');
  std::string base = slash ? slash + 1 : norm;
  if (base.empty() || base == "." || base == "..") return false;
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) return false;
  out = base;
  return true;
}

// The temporary download file: removed unless it was renamed into place.
struct temp_file {
  std::string path;
  int fd = -1;
  ~temp_file() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

void progress(long long done, long long total, double secs, bool final_line) {
  double mbs = secs > 0 ? static_cast<double>(done) / secs / 1e6 : 0.0;
  char left[32] = "--:--";
  if (total > 0 && mbs > 0 && done <= total) {
    long long s = static_cast<long long>(static_cast<double>(total - done) / (mbs * 1e6));
    std::snprintf(left, sizeof left, "%02lld:%02lld", s / 60, s % 60);
  }
  if (total > 0) {
    double pct = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    int bar = static_cast<int>(pct / (100.0 / k_progress_width));
    char b[k_progress_width + 1];
    for (int i = 0; i < k_progress_width; ++i) b[i] = i < bar ? '#' : '.';
    b[k_progress_width] = '\0';
    std::fprintf(stderr, "\r[%s] %12lld bytes %5.1f%% %8.1f MB/s %s left ", b, done, pct, mbs, left);
  } else {
    std::fprintf(stderr, "\r%12lld bytes %8.1f MB/s ", done, mbs);
  }
  if (final_line) std::fprintf(stderr, "\n");
}

// Seconds of the monotonic clock, for the progress line's rate.
double now_secs() { return static_cast<double>(plat_now_ms()) / 1e3; }

// Moves the finished download into place; without `force` an existing file
// is never replaced, not even one that appeared during the download.
bool place_file(const std::string &tmp, const std::string &dst, bool force) {
  if (force) return rename(tmp.c_str(), dst.c_str()) == 0;
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (link(tmp.c_str(), dst.c_str()) != 0) return false;
  unlink(tmp.c_str());
  return true;
}

// The local file `get` writes: LOCAL, or the remote base name alone or inside
// the existing folder LOCAL. Refuses to overwrite without `force`. Returns
// k_exit_ok, or the exit code of a failure it has reported.
int choose_local(const std::vector<const char *> &pos, bool force, std::string &local) {
  struct stat st{};
  if (pos.size() == 2 && !(stat(pos[1], &st) == 0 && S_ISDIR(st.st_mode))) {
    local = pos[1];
  } else {
    // No LOCAL, or an existing folder to download into: the remote base name.
    std::string base;
    if (!default_local_name(pos[0], base)) return cli_usage_error("get: no plain file name in %s; give LOCAL", pos[0]);
    local = pos.size() == 2 ? std::string(pos[1]) + "/" + base : base;
  }
  if (!force && lstat(local.c_str(), &st) == 0) {
    std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite)\n", local.c_str());
    return k_exit_fail;
  }
  return k_exit_ok;
}

// Creates the temporary download file next to the destination, so the final
// rename stays on one file system, with the permissions a new file gets.
int open_temp_beside(const std::string &local, temp_file &tmp) {
  std::string dir = ".", base = local;
  size_t sl = local.rfind('/');
  if (sl != std::string::npos) {
    dir = sl == 0 ? "/" : local.substr(0, sl);
    base = local.substr(sl + 1);
  }
  std::string tmpl = dir + "/." + base + ".twsftp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  tmp.fd = mkostemp(name.data(), O_CLOEXEC);
  if (tmp.fd < 0) return cli_sys_fail("cannot create a temporary file in", dir);
  tmp.path = name.data();
  cli_register_temp(tmp.path.c_str());
  mode_t mask = umask(0);
  umask(mask);
  fchmod(tmp.fd, 0666 & ~mask);
  return k_exit_ok;
}

// Streams the open remote file `idx` (of `total` bytes, or unknown when not
// positive) into `tmp`, hashing it and showing progress on a terminal.
// Returns k_exit_ok, or the exit code of a failure it has reported.
int download(int idx, long long total, temp_file &tmp, tw_sha256_ctx *sha) {
  bool bar = isatty(STDERR_FILENO) == 1;
  double t0 = now_secs(), last = 0;
  long long off = 0;
  // A signal ends the process from its handler, which removes the temporary
  // file (cli_install_signals, cli_register_temp).
  int rc = cli_read_remote("get", idx, total, [&](const unsigned char *p, size_t n) {
    tw_sha256_update(sha, p, n);
    if (!cli_write_all(tmp.fd, p, n)) return cli_sys_fail("cannot write", tmp.path);
    off += static_cast<long long>(n);
    double t = now_secs();
    if (bar && t - last >= k_progress_every) {
      progress(off, total, t - t0, false);
      last = t;
    }
    return k_exit_ok;
  });
  if (rc != k_exit_ok) {
    if (bar) std::fprintf(stderr, "\n");
    return rc;
  }
  if (bar) progress(off, total, now_secs() - t0, true);
  return k_exit_ok;
}

}  // namespace

int cli_cmd_get(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--force"}, flags, pos) || pos.empty() || pos.size() > 2)
    return cli_usage_error("get: needs PATH [LOCAL]");
  bool force = cli_has_flag(flags, "--force");
  std::string local;
  int rc = choose_local(pos, force, local);
  if (rc != k_exit_ok) return rc;

  cli_remote_file f;
  f.idx = twsftpc_open(pos[0]);
  if (f.idx < 0) return cli_lib_fail("get", f.idx);
  long long total = twsftpc_size(f.idx);
  temp_file tmp;
  if ((rc = open_temp_beside(local, tmp)) != k_exit_ok) return rc;
  tw_sha256_ctx sha;
  tw_sha256_init(&sha);
  if ((rc = download(f.idx, total, tmp, &sha)) != k_exit_ok) return rc;
  if (fsync(tmp.fd) != 0 || close(tmp.fd) != 0) {
    tmp.fd = -1;
    return cli_sys_fail("cannot write", tmp.path);
  }
  tmp.fd = -1;
  if (!place_file(tmp.path, local, force)) {
    if (errno == EEXIST) {
      std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite)\n", local.c_str());
      return k_exit_fail;
    }
    return cli_sys_fail("cannot rename the download to", local);
  }
  tmp.path.clear();
  cli_register_temp(nullptr);
  uint8_t dig[TW_SHA256_LEN];
  tw_sha256_final(&sha, dig);
  char hex[2 * TW_SHA256_LEN + 1];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  std::printf("%s  %s\n", hex, cli_text(local.data(), local.size()).c_str());
  return k_exit_ok;
}
