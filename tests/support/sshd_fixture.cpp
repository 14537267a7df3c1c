// The test sshd: private config, cached host keys, foreground child process.
#include "sshd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_files.h"

extern char** environ;

namespace {

constexpr const char* SSHD = "/usr/sbin/sshd";
constexpr const char* KEYGEN = "/usr/bin/ssh-keygen";

bool file_exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

bool write_file(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
  return static_cast<bool>(f);
}

// Wraps s in single quotes for the shell. A quote inside s closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string o = "'";
  for (char ch : s) {
    if (ch == '\'')
      o += "'\\''";
    else
      o += ch;
  }
  return o + "'";
}

// A loopback port that was free a moment ago.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() then reads back which one it was. A
  // failure leaves the result at 0.
  a.sin_port = 0;
  int port = 0;
  socklen_t al = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) == 0)
    port = ntohs(a.sin_port);
  // The port must be released before sshd can bind it. Another process may take it in between, so
  // start() picks a new port on each attempt.
  close(s);
  return port;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The config lines for each choice of logins besides public keys.
struct logins_row {
  sshd_logins logins;
  const char* password;
  const char* kbdint;
};
constexpr logins_row k_logins[] = {
    {sshd_logins::keys_only, "no", "no"},
    {sshd_logins::password, "yes", "no"},
    {sshd_logins::keyboard_interactive, "no", "yes"},
};

bool port_accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Host keys are slow to make (RSA 8192 takes about a minute), so they are
// kept per build folder, or in TW_SSHD_KEY_CACHE when several builds share one.
std::string cache_dir() {
  const char* shared = getenv("TW_SSHD_KEY_CACHE");
  // A variable that is set but empty counts as unset.
  if (shared && *shared) return shared;
  return std::string(TW_BINARY_DIR) + "/sshd-hostkeys";
}

}  // namespace

std::string sshd_login_settings(const std::string& host, int port, const std::string& user,
                                const std::string& key, const std::string& extra) {
  auto text = [](const std::string& v) {
    std::string o = "\"";
    for (char ch : v) {
      if (ch == '\n') {
        o += "\\n";
      } else {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
      }
    }
    return o + "\"";
  };
  return "{\"HostName\":" + text(host) + ",\"ServerPort\":" + std::to_string(port) + ",\"UserName\":" + text(user) +
         ",\"PrivateKey\":" + text(key) + extra + "}";
}

// Only standard output is captured, so callers that want error text add 2>&1 to the command.
std::string sshd_run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  // A command ended by a signal has no exit status and is reported as -1, the same as a failed
  // popen.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string sshd_login_user() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

bool sshd_required() {
  const char* ci = getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

// Besides checking, this creates /run/sshd when it is missing and the caller is root.
std::string sshd_unavailable_reason() {
  if (access(SSHD, X_OK) != 0) return std::string(SSHD) + " is not installed";
  if (access(KEYGEN, X_OK) != 0) return std::string(KEYGEN) + " is not installed";
  // sshd will not start without its privilege-separation directory.
  if (!file_exists("/run/sshd")) {
    if (geteuid() != 0) return "needs root to create /run/sshd for sshd";
    // EEXIST is fine: a parallel test program may have made the directory since the check above.
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "cannot create /run/sshd";
  }
  if (geteuid() != 0) return "needs root to run sshd with privilege separation";
  return "";
}

std::string sshd_cached_hostkey(const std::string& type, int bits, std::string* err) {
  std::string dir = cache_dir();
  mkdir(dir.c_str(), 0700);
  // RSA and ECDSA keys come in sizes; each size is its own cached key.
  const bool sized = type == "rsa" || type == "ecdsa";
  std::string name = sized ? type + std::to_string(bits) : type;
  std::string path = dir + "/ssh_host_" + name + "_key";
  if (file_exists(path) && file_exists(path + ".pub")) return path;
  // Generate under a private name and rename, so parallel test programs
  // never see half a key.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  std::string cmd = std::string(KEYGEN) + " -q -N '' -t " + type;
  if (sized) cmd += " -b " + std::to_string(bits);
  cmd += " -C tw-test-host -f " + shell_quote(tmp) + " </dev/null 2>&1";
  int st = 0;
  std::string out = sshd_run(cmd, &st);
  if (st != 0) {
    if (err) *err = "ssh-keygen failed: " + out;
    unlink(tmp.c_str());
    unlink((tmp + ".pub").c_str());
    return "";
  }
  rename((tmp + ".pub").c_str(), (path + ".pub").c_str());
  rename(tmp.c_str(), path.c_str());
  return path;
}

std::string sshd_make_user_key(const std::string& dir, std::string* pub) {
  std::string path = dir + "/user_ed25519";
  // ssh-keygen asks before overwriting a key and would get no answer from /dev/null, so an old
  // pair is removed first.
  unlink(path.c_str());
  unlink((path + ".pub").c_str());
  int st = 0;
  sshd_run(std::string(KEYGEN) + " -q -N '' -t ed25519 -C tw-test-user -f " + shell_quote(path) +
               " </dev/null >/dev/null 2>&1",
           &st);
  if (st != 0) return "";
  if (pub) *pub = tw_test::read_text(path + ".pub");
  return path;
}

sshd_server::~sshd_server() { stop(); }

std::string sshd_server::log() const { return dir_.empty() ? "" : tw_test::read_text(log_path()); }

std::string sshd_server::fingerprint(size_t i) const {
  if (i >= hostkeys_.size()) return "";
  std::string out = sshd_run(std::string(KEYGEN) + " -lf " + shell_quote(hostkeys_[i] + ".pub"));
  std::istringstream is(out);
  std::string bits, fp;
  is >> bits >> fp;
  return fp;
}

std::string sshd_server::known_hosts_line(size_t i) const {
  if (i >= hostkeys_.size()) return "";
  return "[127.0.0.1]:" + std::to_string(port_) + " " + trim(tw_test::read_text(hostkeys_[i] + ".pub"));
}

void sshd_server::kill_sessions() const {
  if (pid_ <= 0) return;
  // The listener's descendants, found through their parents in /proc; a few
  // rounds, since the processes of a session start children of their own.
  std::vector<int> kids;
  std::vector<int> parents{pid_};
  auto known = [](const std::vector<int>& v, int p) { return std::find(v.begin(), v.end(), p) != v.end(); };
  for (int round = 0; round < 3; round++) {
    DIR* d = opendir("/proc");
    if (!d) return;
    while (dirent* de = readdir(d)) {
      int pid = std::atoi(de->d_name);
      if (pid <= 0) continue;
      std::string st = tw_test::read_text("/proc/" + std::to_string(pid) + "/stat");
      size_t rp = st.rfind(')');
      if (rp == std::string::npos) continue;
      int ppid = 0;
      char state;
      if (std::sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) != 2) continue;
      if (known(parents, ppid) && !known(parents, pid)) {
        parents.push_back(pid);
        kids.push_back(pid);
      }
    }
    closedir(d);
  }
  for (int k : kids) kill(k, SIGKILL);
}

bool sshd_server::start(const sshd_options& o) {
  stop();
  err_.clear();
  std::string why = sshd_unavailable_reason();
  if (!why.empty()) {
    err_ = why;
    return false;
  }
  hostkeys_.clear();
  std::vector<sshd_hostkey> keys{{o.hostkey_type, o.hostkey_bits}};
  keys.insert(keys.end(), o.more_hostkeys.begin(), o.more_hostkeys.end());
  for (const sshd_hostkey& k : keys) {
    std::string path = sshd_cached_hostkey(k.type, k.bits, &err_);
    if (path.empty()) return false;
    hostkeys_.push_back(path);
  }

  char tmpl[] = "/tmp/tw-sshd-XXXXXX";
  if (!mkdtemp(tmpl)) {
    err_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  if (o.setup && !o.setup(*this)) {
    if (err_.empty()) err_ = "setup hook failed";
    stop();
    return false;
  }
  std::string ak = dir_ + "/authorized_keys";
  write_file(ak, o.authorized_keys);
  chmod(ak.c_str(), 0644);
  const std::string banner = dir_ + "/banner";
  if (!o.banner.empty()) write_file(banner, o.banner);

  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = free_port();
    std::ostringstream cfg;
    cfg << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "PidFile none\n"
        << "StrictModes no\n"
        << "UsePAM " << (o.use_pam ? "yes" : "no") << "\n"
        << "PermitRootLogin yes\n"
        << "AuthorizedKeysFile " << ak << "\n"
        << "LogLevel " << o.log_level << "\n";
    for (const std::string& k : hostkeys_) cfg << "HostKey " << k << "\n";
    for (const logins_row& r : k_logins)
      if (r.logins == o.logins)
        cfg << "PasswordAuthentication " << r.password << "\n"
            << "KbdInteractiveAuthentication " << r.kbdint << "\n";
    if (!o.banner.empty()) cfg << "Banner " << banner << "\n";
    if (!o.kex.empty()) cfg << "KexAlgorithms " << o.kex << "\n";
    if (!o.hostkey_algs.empty()) cfg << "HostKeyAlgorithms " << o.hostkey_algs << "\n";
    if (!o.ciphers.empty()) cfg << "Ciphers " << o.ciphers << "\n";
    if (!o.macs.empty()) cfg << "MACs " << o.macs << "\n";
    for (const std::string& l : o.extra) cfg << l << "\n";
    if (o.sftp) {
      cfg << "Subsystem sftp internal-sftp";
      if (!o.served_dir.empty()) cfg << " -d " << o.served_dir;
      cfg << "\n";
    }
    std::string conf = dir_ + "/sshd_config";
    write_file(conf, cfg.str());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const char* argv[] = {SSHD, "-D", "-e", "-f", conf.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, SSHD, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      err_ = std::string("posix_spawn sshd: ") + strerror(rc);
      stop();
      return false;
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        break;
      }
      if (port_accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      err_ = "sshd did not accept connections within 10 s";
      break;
    }
    err_ = "sshd exited: " + log();
  }
  std::string keep = err_;
  stop();
  err_ = keep;
  return false;
}

// Does nothing when no child or directory is left, so repeated calls are harmless. The port, host
// key path and error text stay readable afterwards.
void sshd_server::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    bool gone = false;
    // Up to 100 polls with 10 ms between them give sshd about a second to end before SIGKILL.
    for (int i = 0; i < 100 && !gone; i++) {
      if (waitpid(pid_, &st, WNOHANG) == pid_)
        gone = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait only collects the exit status and leaves
      // no zombie.
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    sshd_run("rm -rf " + shell_quote(dir_));
    dir_.clear();
  }
}
