// Terminal prompts with the echo switched off for secrets; the terminal's
// settings are put back on every way out, a signal included.
#include "prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The terminal whose echo is off, and its settings before: read by the
// signal handler, so plain statics set before the handlers go in.
volatile sig_atomic_t s_restore_fd = -1;
struct termios s_saved;

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restore_and_die(int sig) {
  int fd = s_restore_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &s_saved);
    (void)!write(fd, "\n", 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Switches the echo off on fd for its lifetime, with handlers that put it
// back if a signal ends the process meanwhile.
class echo_off {
 public:
  explicit echo_off(int fd) {
    if (tcgetattr(fd, &s_saved) != 0) return;
    struct termios t = s_saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    struct sigaction sa{};
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; i++) sigaction(k_signals[i], &sa, &old_[i]);
    s_restore_fd = fd;
    fd_ = fd;
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) restore();
  }
  ~echo_off() { restore(); }
  echo_off(const echo_off &) = delete;
  echo_off &operator=(const echo_off &) = delete;

 private:
  void restore() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSAFLUSH, &s_saved);
    s_restore_fd = -1;
    for (size_t i = 0; i < sizeof k_signals / sizeof k_signals[0]; i++) sigaction(k_signals[i], &old_[i], nullptr);
    fd_ = -1;
  }
  int fd_ = -1;
  struct sigaction old_[sizeof k_signals / sizeof k_signals[0]];
};

struct tty_fd {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  ~tty_fd() {
    if (fd >= 0) close(fd);
  }
};

void write_text(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

bool prompt_available() {
  if (isatty(STDIN_FILENO) != 1) return false;
  tty_fd t;
  return t.fd >= 0;
}

bool prompt_line(const std::string &text, bool echo, size_t max, secret_buf &out) {
  out.clear();
  if (isatty(STDIN_FILENO) != 1) return false;
  tty_fd t;
  if (t.fd < 0) return false;
  bool ok = true, over = false, got_end = false;
  {
    // The echo goes off before the question shows, so nothing typed in
    // answer to it can be echoed (or flushed away by the switch).
    echo_off quiet(echo ? -1 : t.fd);
    write_text(t.fd, text);
    if (out.reserve(max + 1) != 0) return false;
    for (;;) {
      char c;
      ssize_t r = read(t.fd, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      if (c == '\n') {
        got_end = true;
        break;
      }
      if (c == '\r') continue;
      if (out.size() >= max) {
        over = true;
        continue;
      }
      size_t n = out.size();
      if (out.resize(n + 1) != 0) return false;
      out.data()[n] = static_cast<uint8_t>(c);
    }
  }
  if (!echo) write_text(t.fd, "\n");
  if (over) {
    write_text(t.fd, "twsftp: answer longer than " + std::to_string(max) + " bytes\n");
    out.clear();
    return false;
  }
  return ok && got_end;
}

bool prompt_yes_no(const std::string &question) {
  secret_buf answer;
  std::string q = question;
  for (int tries = 0; tries < 5; tries++) {
    if (!prompt_line(q, true, 64, answer)) return false;
    std::string a(answer.c_str(), answer.size());
    if (a == "yes") return true;
    if (a == "no") return false;
    q = "Please type 'yes' or 'no': ";
  }
  return false;
}
