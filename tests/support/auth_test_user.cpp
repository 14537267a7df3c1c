/*
 * Makes and deletes local accounts by running the system's useradd, chpasswd and userdel through
 * sshd_run. create() picks the name, home folder and password, and name_ doubles as the mark that
 * an account exists: set_password() and remove() do nothing while it is empty. When useradd or
 * chpasswd fails, create() leaves name_ empty, so the destructor has nothing left to undo.
 */
#include "auth_test_user.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "sshd_fixture.h"

namespace {

// Turns n random bytes into 2 * n hex digits, so 12 gives 24 characters.
std::string random_hex(size_t n) {
  std::ifstream f("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* hx = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    unsigned char b = (unsigned char)f.get();
    out += hx[b >> 4];
    out += hx[b & 15];
  }
  return out;
}

// useradd and friends lock the account files; parallel test programs may
// collide, so each step is retried a few times.
bool run_retry(const std::string& cmd) {
  for (int i = 0; i < 20; i++) {
    int st = -1;
    sshd_run(cmd + " >/dev/null 2>&1", &st);
    if (st == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::string test_user::create() {
  if (geteuid() != 0) return "not running as root: no test account can be made";
  if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/chpasswd", X_OK) != 0)
    return "useradd/chpasswd not available";
  // The pid keeps parallel test programs apart and the counter keeps accounts within one program
  // apart, as in twu4321x0 and twu4321x1.
  static std::atomic<int> seq{0};
  name_ = "twu" + std::to_string(getpid()) + "x" + std::to_string(seq++);
  home_ = "/tmp/" + name_ + "-home";
  // Letters, digits and a few punctuation marks that survive every layer.
  pass_ = "Pw-" + random_hex(12);
  if (!run_retry("/usr/sbin/useradd -m -d " + home_ + " -s /bin/sh " + name_)) {
    name_.clear();
    return "useradd failed";
  }
  if (!set_password(pass_)) {
    remove();
    return "chpasswd failed";
  }
  if (passwd* pw = getpwnam(name_.c_str())) {
    uid_ = (int)pw->pw_uid;
    gid_ = (int)pw->pw_gid;
  }
  return "";
}

bool test_user::set_password(const std::string& pw) {
  if (name_.empty()) return false;
  if (!run_retry("echo '" + name_ + ":" + pw + "' | /usr/sbin/chpasswd")) return false;
  // Stored only after chpasswd succeeded, so password() still matches the account when a change
  // fails.
  pass_ = pw;
  return true;
}

void test_user::remove() {
  if (name_.empty()) return;
  run_retry("/usr/sbin/userdel -r -f " + name_);
  sshd_run("rm -rf '" + home_ + "'");
  name_.clear();
}
