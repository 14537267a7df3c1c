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
#include "sftp/client/sftpc_internal.h"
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

int cli_read_remote(const char *cmd, int idx, long long size,
                    const std::function<int(const unsigned char *, size_t)> &sink) {
  // On to the server's EOF: the size seen at open may be stale or wrong.
  twsftpc_read_past_size(idx);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  sf_session &s = sftpc_default();
  long long off = 0;
  // The first piece is the one READ the open already sent, so the first
  // bytes go out without waiting for a larger piece to fill.
  int piece = k_first_piece;
  // A signal ends the process from its handler (cli_install_signals), so
  // the loop ends only at the end of the file or on a failure.
  for (;; piece = static_cast<int>(k_stream_buf)) {
    int k = sftpc_read_seq(s, idx, off, buf.get(), piece);
    if (k < 0) return cli_lib_fail(cmd, k);
    if (k == 0) {
      cli_note_size_change(cmd, size, off);
      return k_exit_ok;
    }
    if (int rc = sink(buf.get(), static_cast<size_t>(k)); rc != k_exit_ok) return rc;
    off += k;
  }
}

int cli_cmd_cat(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {}, flags, pos) || pos.size() != 1) return cli_usage_error("cat: needs one PATH");
  cli_remote_file f;
  f.idx = twsftpc_open(pos[0]);
  if (f.idx < 0) return cli_lib_fail("cat", f.idx);
  return cli_read_remote("cat", f.idx, twsftpc_size(f.idx), [](const unsigned char *p, size_t n) {
    return cli_write_all(STDOUT_FILENO, p, n) ? k_exit_ok : cli_sys_fail("cannot write", "stdout");
  });
}

int cli_cmd_sha256(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {}, flags, pos) || pos.size() != 1) return cli_usage_error("sha256: needs one PATH");
  char hex[65];
  long long n = twsftpc_read_file(pos[0], nullptr, 0, hex, sizeof hex);
  if (n < 0) return cli_lib_fail("sha256", static_cast<int>(n));
  // The read went on to the server's EOF; a size that changed is told.
  static constexpr char k_changed[] = "read_file: the size changed";
  if (std::strncmp(twsftpc_last_error(), k_changed, sizeof k_changed - 1) == 0)
    std::fprintf(stderr, "twsftp: sha256: %s\n", cli_text(twsftpc_last_error() + 11).c_str());
  std::printf("%s\n", hex);
  return k_exit_ok;
}
