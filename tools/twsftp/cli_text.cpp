// Server text for the terminal, signal handling and the key-file check of
// the command-line client.
#include "cli_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/text.h"

namespace {

// Code points that reorder or break lines on a terminal although they print
// nothing themselves.
bool is_format_control(unsigned cp) {
  return (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

unsigned decode(const unsigned char *p, size_t k) {
  if (k == 1) return p[0];
  unsigned cp = p[0] & (0xff >> (k + 1));
  for (size_t i = 1; i < k; ++i) cp = (cp << 6) | (p[i] & 0x3f);
  return cp;
}

// The temporary file the handlers remove, and whether it is set; the path is
// written before the flag is raised and the flag lowered before it changes.
char g_temp[4096];
volatile sig_atomic_t g_have_temp = 0;

void on_fatal_signal(int sig) {
  // Only async-signal-safe calls: the handler may interrupt anything.
  if (g_have_temp) unlink(g_temp);
  static const char msg[] = "\ntwsftp: interrupted\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(128 + sig);
}

// A reader that went away (`| head`) ends the client as it ends cat: by
// SIGPIPE at its default disposition, quietly, once the temporary download
// file is gone.  Whatever disposition the client inherited is replaced.
void on_broken_pipe(int sig) {
  if (g_have_temp) unlink(g_temp);
  signal(sig, SIG_DFL);
  raise(sig);  // blocked in the handler; delivered, and fatal, on return
}

}  // namespace

namespace {

std::string neutralise(const char *s, size_t n, bool lines) {
  std::string out;
  out.reserve(n);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n;) {
    if (lines && (p[i] == '\n' || p[i] == '\t')) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    if (lines && p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
      ++i;
      continue;
    }
    size_t k = utf8_seq_len(p + i, n - i);
    unsigned cp = k ? decode(p + i, k) : 0;
    if (k == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || is_format_control(cp)) {
      out.push_back('?');
      i += k ? k : 1;
      continue;
    }
    out.append(s + i, k);
    i += k;
  }
  return out;
}

}  // namespace

std::string cli_text(const char *s, size_t n) { return neutralise(s, n, false); }
std::string cli_text(const char *s) { return s ? cli_text(s, std::strlen(s)) : std::string(); }
std::string cli_text_lines(const char *s, size_t n) { return neutralise(s, n, true); }
std::string cli_text_lines(const char *s) { return s ? cli_text_lines(s, std::strlen(s)) : std::string(); }

void cli_install_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  struct sigaction pipe_sa{};
  pipe_sa.sa_handler = on_broken_pipe;
  sigemptyset(&pipe_sa.sa_mask);
  sigaction(SIGPIPE, &pipe_sa, nullptr);
}

void cli_register_temp(const char *path) {
  g_have_temp = 0;
  if (!path || std::strlen(path) >= sizeof g_temp) return;
  std::memcpy(g_temp, path, std::strlen(path) + 1);
  g_have_temp = 1;
}

int cli_open_regular(const char *path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    errno = e;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

uint64_t cli_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool cli_wait_readable(int fd, uint64_t deadline) {
  for (;;) {
    const uint64_t now = cli_now_ms();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}
