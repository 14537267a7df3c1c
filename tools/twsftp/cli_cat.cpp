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

namespace {

// A non-negative decimal number of at most 18 digits.
bool parse_count(const char *s, size_t n, long long &out) {
  if (n == 0 || n > 18) return false;
  long long v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// cat's range from its flags: --range, then --offset and --length over it.
const char *range_of(const std::vector<std::string> &flags, cli_range &r) {
  if (const char *v = cli_flag_value(flags, "--range"))
    if (const char *why = cli_parse_range(v, r)) return why;
  if (const char *v = cli_flag_value(flags, "--offset")) {
    if (!parse_count(v, std::strlen(v), r.offset)) return "--offset needs a number of bytes";
    r.suffix = false;
  }
  if (const char *v = cli_flag_value(flags, "--length"))
    if (!parse_count(v, std::strlen(v), r.length)) return "--length needs a number of bytes";
  return nullptr;
}

}  // namespace

const char *cli_parse_range(const char *text, cli_range &out) {
  out = cli_range{};
  const char *dash = text ? std::strchr(text, '-') : nullptr;
  if (!dash) return "a range is START-END, START- or -LAST";
  const size_t head = static_cast<size_t>(dash - text), tail = std::strlen(dash + 1);
  long long a = 0, b = 0;
  if (head == 0) {
    if (!parse_count(dash + 1, tail, b) || b == 0) return "a range -LAST needs a number of bytes above 0";
    out.suffix = true;
    out.length = b;
    return nullptr;
  }
  if (!parse_count(text, head, a)) return "a range starts with a number of bytes";
  out.offset = a;
  if (tail == 0) return nullptr;
  if (!parse_count(dash + 1, tail, b) || b < a) return "a range START-END needs END at or after START";
  out.length = b - a + 1;
  return nullptr;
}

int cli_read_remote(const char *cmd, int idx, long long size, long long off, long long length,
                    const std::function<int(const unsigned char *, size_t)> &sink) {
  // On to the server's EOF: the size seen at open may be stale or wrong.
  twsftpc_read_past_size(idx);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  sf_session &s = sftpc_default();
  const long long start = off;
  // The first piece of a read from the start is the one READ the open
  // already sent, so the first bytes go out without waiting for a larger
  // piece to fill.
  long long piece = off == 0 ? k_first_piece : static_cast<long long>(k_stream_buf);
  // A signal ends the process from its handler (cli_install_signals), so
  // the loop ends only at the end of the range or file, or on a failure.
  for (;; piece = static_cast<long long>(k_stream_buf)) {
    if (length >= 0 && length - (off - start) < piece) piece = length - (off - start);
    if (piece == 0) return k_exit_ok;
    int k = sftpc_read_seq(s, idx, off, buf.get(), static_cast<int>(piece));
    if (k < 0) return cli_lib_fail(cmd, k);
    if (k == 0) {
      if (start == 0 && length < 0) cli_note_size_change(cmd, size, off);
      return k_exit_ok;
    }
    if (int rc = sink(buf.get(), static_cast<size_t>(k)); rc != k_exit_ok) return rc;
    off += k;
  }
}

int cli_cmd_cat(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  std::string bad;
  if (!cli_split_args(a, {}, {"--offset", "--length", "--range"}, flags, pos, &bad) || pos.size() != 1)
    return cli_usage_error("cat: %s", bad.empty() ? "needs one PATH" : bad.c_str());
  cli_range r;
  if (const char *why = range_of(flags, r)) return cli_usage_error("cat: %s", why);
  const std::string path = cli_remote_path(pos[0]);
  cli_remote_file f;
  f.idx = twsftpc_open(path.c_str());
  if (f.idx < 0) return cli_path_fail("cat", path, f.idx);
  const long long size = twsftpc_size(f.idx);
  if (r.suffix) {
    if (size < 0) {
      std::fprintf(stderr, "twsftp: cat: %s: the server gives no size, which a range from the end needs\n",
                   cli_text(path.c_str()).c_str());
      return k_exit_fail;
    }
    r.offset = size > r.length ? size - r.length : 0;
    r.length = -1;
  }
  return cli_read_remote("cat", f.idx, size, r.offset, r.length, [](const unsigned char *p, size_t n) {
    return cli_write_all(STDOUT_FILENO, p, n) ? k_exit_ok : cli_sys_fail("cannot write", "stdout");
  });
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
