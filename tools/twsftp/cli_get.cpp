// The get command: the download streams into a temporary file beside the
// destination (removed on every failure and by the signal handlers), hashed
// as it goes, with a progress line on a terminal; the finished file is then
// moved into place, never over an existing file without --force.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli.h"
#include "cli_text.h"
#include "crypto/crypto.h"
#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"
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
// positive) from offset `from` to `fd` (named `what` in messages), hashing it
// and showing progress on a terminal. Returns k_exit_ok, or the exit code of
// a failure it has reported.
int download(int idx, long long from, long long total, int fd, const std::string &what, tw_sha256_ctx *sha) {
  bool bar = isatty(STDERR_FILENO) == 1;
  double t0 = now_secs(), last = 0;
  long long off = from;
  // A signal ends the process from its handler, which removes the temporary
  // file (cli_install_signals, cli_register_temp).
  int rc = cli_read_remote("get", idx, total, from, -1, [&](const unsigned char *p, size_t n) {
    tw_sha256_update(sha, p, n);
    if (!cli_write_all(fd, p, n)) return cli_sys_fail("cannot write", what);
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

// What get was asked for besides the paths.
struct get_flags {
  bool force = false, resume = false, preserve = false, recursive = false;
};

constexpr size_t k_overlap_check = 64 * 1024;  // bytes compared before a resume
constexpr int k_depth_max = 32;                // folder levels get -r descends

// The remote file's modification time in ms, or -1.
long long remote_mtime_ms(const std::string &path) {
  char out[8192];
  if (twsftpc_stat(path.c_str(), out, sizeof out) < 0) return -1;
  const char *at = std::strstr(out, "\"mtime_ms\":");
  return at ? std::strtoll(at + 11, nullptr, 10) : -1;
}

// Sets the local file's modification time to the remote one's (-p).
void keep_time(const std::string &remote, const std::string &local) {
  long long ms = remote_mtime_ms(remote);
  if (ms < 0) return;
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(ms / 1000);
  ts[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (utimensat(AT_FDCWD, local.c_str(), ts, 0) != 0)
    std::fprintf(stderr, "twsftp: get: cannot set the time of %s: %s\n", cli_text(local.c_str()).c_str(),
                 std::strerror(errno));
}

void print_digest(tw_sha256_ctx *sha, const std::string &local) {
  uint8_t dig[TW_SHA256_LEN];
  tw_sha256_final(sha, dig);
  char hex[2 * TW_SHA256_LEN + 1];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  std::printf("%s  %s\n", hex, cli_text(local.data(), local.size()).c_str());
}

// Reads exactly `n` bytes of the remote file from `off` (fewer only at its
// end); the count, or a negative library code.
long long read_exact(int idx, long long off, unsigned char *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    int k = twsftpc_read_at(idx, off + static_cast<long long>(got), p + got, static_cast<int>(n - got));
    if (k < 0) return k;
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return static_cast<long long>(got);
}

// get -C: the local file `fd` of `have` bytes goes on where it ends, once its
// last bytes match the remote file's there (so a different file is never
// extended). Hashes the local part. Returns k_exit_ok, or the exit code of
// a failure it has reported.
int check_resume(int idx, long long total, int fd, long long have, const std::string &remote,
                 const std::string &local, tw_sha256_ctx *sha) {
  if (total >= 0 && have > total) {
    std::fprintf(stderr, "twsftp: get: %s is longer than %s (%lld > %lld bytes): not resuming\n",
                 cli_text(local.c_str()).c_str(), cli_text(remote.c_str()).c_str(), have, total);
    return k_exit_fail;
  }
  const size_t k = static_cast<size_t>(have < static_cast<long long>(k_overlap_check) ? have : k_overlap_check);
  std::unique_ptr<unsigned char[]> mine(new unsigned char[k + 1]), theirs(new unsigned char[k + 1]);
  if (pread(fd, mine.get(), k, have - static_cast<long long>(k)) != static_cast<ssize_t>(k))
    return cli_sys_fail("cannot read", local);
  long long got = read_exact(idx, have - static_cast<long long>(k), theirs.get(), k);
  if (got < 0) return cli_lib_fail("get", static_cast<int>(got));
  if (static_cast<size_t>(got) != k || std::memcmp(mine.get(), theirs.get(), k) != 0) {
    std::fprintf(stderr, "twsftp: get: %s does not match %s where it ends: not resuming (--force downloads it anew)\n",
                 cli_text(local.c_str()).c_str(), cli_text(remote.c_str()).c_str());
    return k_exit_fail;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  for (long long off = 0; off < have;) {
    ssize_t n = pread(fd, buf.get(), k_stream_buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cli_sys_fail("cannot read", local);
    tw_sha256_update(sha, buf.get(), static_cast<size_t>(n));
    off += n;
  }
  return k_exit_ok;
}

// Downloads the remote file `remote` to `local`: through a temporary file
// moved into place, or with -C onto the end of a partial local file. Prints
// the SHA-256 and the local name. Returns the exit code.
int get_one(const std::string &remote, const std::string &local, const get_flags &g) {
  struct stat st{};
  const bool exists = lstat(local.c_str(), &st) == 0;
  const bool resume = g.resume && exists && S_ISREG(st.st_mode);
  if (exists && !resume && !g.force) {
    std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite, -C to resume)\n", local.c_str());
    return k_exit_fail;
  }
  cli_remote_file f;
  f.idx = twsftpc_open(remote.c_str());
  if (f.idx < 0) return cli_path_fail("get", remote, f.idx);
  long long total = twsftpc_size(f.idx);
  twsftpc_read_past_size(f.idx);  // on to the server's EOF
  tw_sha256_ctx sha;
  tw_sha256_init(&sha);
  int rc;
  if (resume) {
    // A partial file is extended in place: whatever arrives is kept for the
    // next try, as a resumed download should.
    int fd = open(local.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return cli_sys_fail("cannot open", local);
    rc = check_resume(f.idx, total, fd, st.st_size, remote, local, &sha);
    if (rc == k_exit_ok) rc = download(f.idx, st.st_size, total, fd, local, &sha);
    if (close(fd) != 0 && rc == k_exit_ok) rc = cli_sys_fail("cannot write", local);
    if (rc != k_exit_ok) return rc;
  } else {
    temp_file tmp;
    if ((rc = open_temp_beside(local, tmp)) != k_exit_ok) return rc;
    if ((rc = download(f.idx, 0, total, tmp.fd, tmp.path, &sha)) != k_exit_ok) return rc;
    if (fsync(tmp.fd) != 0 || close(tmp.fd) != 0) {
      tmp.fd = -1;
      return cli_sys_fail("cannot write", tmp.path);
    }
    tmp.fd = -1;
    if (!place_file(tmp.path, local, g.force)) {
      if (errno == EEXIST) {
        std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite)\n", local.c_str());
        return k_exit_fail;
      }
      return cli_sys_fail("cannot rename the download to", local);
    }
    tmp.path.clear();
    cli_register_temp(nullptr);
  }
  if (g.preserve) keep_time(remote, local);
  print_digest(&sha, local);
  return k_exit_ok;
}

// A name from a listing that is safe as one local path component.
bool plain_name(const std::string &n) {
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// One entry of a remote folder, copied out of the listing (the next listing
// replaces it).
struct entry {
  std::string name;
  bool folder, link;
};

// get -r: the remote folder `remote` into the local folder `local` (made when
// missing), files and folders in name order; links are not followed and
// names that are no plain file name are skipped, each with a note. Returns
// the exit code (the first failure ends the walk).
int get_tree(const std::string &remote, const std::string &local, const get_flags &g, int depth) {
  if (depth > k_depth_max) {
    std::fprintf(stderr, "twsftp: get: %s: more than %d folder levels\n", cli_text(remote.c_str()).c_str(), k_depth_max);
    return k_exit_fail;
  }
  struct stat st{};
  if (mkdir(local.c_str(), 0777) != 0 && !(errno == EEXIST && stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return cli_sys_fail("cannot make the folder", local);
  sf_session &s = sftpc_default();
  sftpc_set_show_hidden(s, true);  // a folder's copy is the whole folder
  int n = twsftpc_list(remote.c_str());
  if (n < 0) return cli_path_fail("get", remote, n);
  std::vector<entry> items;
  for (int i = 0; i < n; ++i) {
    const sf_list_item *it = sftpc_list_item(s.listing, i);
    if (it) items.push_back({sftpc_item_name(s.listing, *it), it->is_dir, it->is_link});
  }
  std::sort(items.begin(), items.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
  const std::string base = remote == "/" ? "" : remote;
  for (const entry &e : items) {
    const std::string from = base + "/" + e.name;
    if (!plain_name(e.name)) {
      std::fprintf(stderr, "twsftp: get: skipping %s: not a plain file name\n", cli_text(from.c_str()).c_str());
      continue;
    }
    if (e.link) {
      std::fprintf(stderr, "twsftp: get: skipping the link %s\n", cli_text(from.c_str()).c_str());
      continue;
    }
    const std::string to = local + "/" + e.name;
    int rc = e.folder ? get_tree(from, to, g, depth + 1) : get_one(from, to, g);
    if (rc != k_exit_ok) return rc;
  }
  if (g.preserve) keep_time(remote, local);
  return k_exit_ok;
}

}  // namespace

int cli_cmd_get(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--force", "-C", "--continue", "-p", "--preserve", "-r", "--recursive"}, flags, pos) ||
      pos.empty() || pos.size() > 2)
    return cli_usage_error("get: needs [--force|-C] [-p] [-r] PATH [LOCAL]");
  get_flags g;
  g.force = cli_has_flag(flags, "--force");
  g.resume = cli_has_flag(flags, "-C") || cli_has_flag(flags, "--continue");
  g.preserve = cli_has_flag(flags, "-p") || cli_has_flag(flags, "--preserve");
  g.recursive = cli_has_flag(flags, "-r") || cli_has_flag(flags, "--recursive");
  if (g.force && g.resume) return cli_usage_error("get: give one of --force and -C");
  const std::string remote = cli_remote_path(pos[0]);
  std::string local;
  struct stat st{};
  if (pos.size() == 2 && !(stat(pos[1], &st) == 0 && S_ISDIR(st.st_mode))) {
    local = pos[1];
  } else {
    // No LOCAL, or an existing folder to download into: the remote base name.
    std::string base;
    if (!default_local_name(remote.c_str(), base))
      return cli_usage_error("get: no plain file name in %s; give LOCAL", pos[0]);
    local = pos.size() == 2 ? std::string(pos[1]) + "/" + base : base;
  }
  return g.recursive ? get_tree(remote, local, g, 0) : get_one(remote, local, g);
}
