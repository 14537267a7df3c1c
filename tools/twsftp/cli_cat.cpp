// The commands that read a whole remote file: cat (its bytes to standard
// output) and sha256 (the library hashes it as it reads); and the pieces of
// reading a remote file that get shares with cat.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_text.h"
#include "twsftpc.h"

cli_remote_file::~cli_remote_file() {
  if (idx > 0) twsftpc_close(idx);
}

bool cli_write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void cli_note_size_change(const char *cmd, long long size, long long got) {
  if (size >= 0 && got != size)
    std::fprintf(stderr, "twsftp: %s: the size changed during the read (%lld at open, %lld read)\n", cmd, size, got);
}

int cli_cmd_cat(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {}, flags, pos) || pos.size() != 1) return cli_usage_error("cat: needs one PATH");
  const std::string path = cli_remote_path(pos[0]);
  cli_remote_file f;
  f.idx = twsftpc_open(path.c_str());
  if (f.idx < 0) return cli_path_fail("cat", path, f.idx);
  // On to the server's EOF: the size seen at open may be stale or wrong.
  const long long size = twsftpc_size(f.idx);
  twsftpc_read_past_size(f.idx);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  long long off = 0;
  // A signal ends the process from its handler (cli_install_signals), so
  // the loop ends only at the end of the file or on a failure.
  for (;;) {
    int k = twsftpc_read_at(f.idx, off, buf.get(), static_cast<int>(k_stream_buf));
    if (k < 0) return cli_lib_fail("cat", k);
    if (k == 0) {
      cli_note_size_change("cat", size, off);
      return k_exit_ok;
    }
    if (!cli_write_all(STDOUT_FILENO, buf.get(), static_cast<size_t>(k))) return cli_sys_fail("cannot write", "stdout");
    off += k;
  }
}

int cli_cmd_sha256(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {}, flags, pos) || pos.size() != 1) return cli_usage_error("sha256: needs one PATH");
  const std::string path = cli_remote_path(pos[0]);
  char hex[65];
  long long n = twsftpc_read_file(path.c_str(), nullptr, 0, hex, sizeof hex);
  if (n < 0) return cli_path_fail("sha256", path, static_cast<int>(n));
  // The read went on to the server's EOF; a size that changed is told.
  static constexpr char k_changed[] = "read_file: the size changed";
  if (std::strncmp(twsftpc_last_error(), k_changed, sizeof k_changed - 1) == 0)
    std::fprintf(stderr, "twsftp: sha256: %s\n", cli_text(twsftpc_last_error() + 11).c_str());
  std::printf("%s\n", hex);
  return k_exit_ok;
}
