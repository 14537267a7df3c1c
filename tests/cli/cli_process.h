// Starting a twsftp child process and collecting what it writes: both output
// pipes are read until they close, then the exit code is taken.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cli_test {

struct result {
  int code = -1;
  std::string out, err;
};

// Starts `bin` with `args` in the folder `cwd`, its standard input read from
// `in_fd` (/dev/null when -1) and its two outputs on pipes whose read ends are
// returned in out_fd and err_fd. -1 when the pipes or the fork fail. The pipes
// are close-on-exec, so the child holds only its own ends: a pipe the caller
// feeds as `in_fd` should be made close-on-exec too, or the child would keep
// its write end open and never see the end of its input. With `alarm_s` the
// child is ended by SIGALRM after that many seconds (the timer outlives the
// exec), so a child that blocks cannot hang the test.
inline pid_t spawn(const std::string &bin, const std::string &cwd,
                   const std::vector<std::string> &args, int in_fd, int *out_fd, int *err_fd,
                   unsigned alarm_s = 0) {
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0) return -1;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    if (alarm_s > 0) alarm(alarm_s);
    std::vector<char *> argv{const_cast<char *>(bin.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  if (pid < 0) {
    close(o[0]);
    close(e[0]);
    return -1;
  }
  *out_fd = o[0];
  *err_fd = e[0];
  return pid;
}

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

// Runs `bin` with `args` in `cwd`, standard input from /dev/null, and
// collects both outputs (a minute of silence ends the wait).
inline result run_quiet_input(const std::string &bin, const std::string &cwd,
                              const std::vector<std::string> &args) {
  int ofd = -1, efd = -1;
  pid_t pid = spawn(bin, cwd, args, -1, &ofd, &efd);
  if (pid < 0) return result{};
  return collect(pid, ofd, efd, 60000);
}

// The text without its trailing newlines, carriage returns and spaces.
inline std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace cli_test
