// Collecting what a twsftp child process writes: both output pipes are read
// until they close, then the exit code is taken.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace cli_test {

struct result {
  int code = -1;
  std::string out, err;
};

// Reads `out_fd` and `err_fd` (closing both) until each is at its end or
// nothing arrives for `quiet_ms`, then reaps `pid`. The code is the exit
// status, or 128 plus the signal that ended the child.
inline result collect(pid_t pid, int out_fd, int err_fd, int quiet_ms) {
  result r;
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0 && poll(p, 2, quiet_ms) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t k = read(p[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  for (auto &x : p)
    if (x.fd >= 0) close(x.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace cli_test
