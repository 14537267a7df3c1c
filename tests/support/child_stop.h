// Stopping a server the test started as a child: SIGTERM, then SIGKILL when
// it has not ended within the grace time (a server that missed or ignored
// the signal must never leave the test waiting for ever).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

namespace tw_test {

inline void stop_child(pid_t pid, int grace_ms = 3000) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < grace_ms; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace tw_test
