// A private OpenSSH sshd for integration tests: its own config, host key and
// port on 127.0.0.1, run in the foreground (-D -e) as a child of the test so
// it is stopped by pid.  Host keys are generated once with ssh-keygen and
// cached under the build directory (RSA 8192 takes a while).
//
//   sshd_options o;
//   o.kex = "curve25519-sha256";
//   sshd_server srv;
//   TW_START_SSHD(srv, o);          // skips (or fails under CI=true)
//   twsshc_connect(c, "127.0.0.1", srv.port(), nullptr, 10000);
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class sshd_server;

// The logins the server offers besides public keys.
enum class sshd_logins {
  defaults,              // as sshd's own configuration has it
  keys_only,             // no password, no keyboard-interactive
  password,              // passwords, no keyboard-interactive
  keyboard_interactive,  // keyboard-interactive (RFC 4256), no password method
};

// A host key by type and size: "ed25519", "rsa" with bits 2048, 4096 or 8192,
// or "ecdsa" with bits 256, 384 or 521.
struct sshd_hostkey {
  std::string type = "ed25519";
  int bits = 0;
};

struct sshd_options {
  // Algorithm lists for the server; empty keeps the server's default.
  std::string kex;           // KexAlgorithms
  std::string hostkey_algs;  // HostKeyAlgorithms
  std::string ciphers;       // Ciphers
  std::string macs;          // MACs
  // Host key: "ed25519" or "rsa" (with hostkey_bits 2048, 4096 or 8192).
  std::string hostkey_type = "ed25519";
  int hostkey_bits = 0;
  // Host keys the server holds after that first one.
  std::vector<sshd_hostkey> more_hostkeys;
  sshd_logins logins = sshd_logins::defaults;
  // Sent before the login (RFC 4252 section 5.4) when not empty.
  std::string banner;
  // "Subsystem sftp internal-sftp", started in served_dir when that is set.
  bool sftp = true;
  std::string served_dir;
  // Public-key lines accepted for every user (written to a file in the
  // server's directory and named by AuthorizedKeysFile).
  std::string authorized_keys;
  // Extra sshd_config lines, e.g. "RekeyLimit 1M" or "MaxStartups 100".
  std::vector<std::string> extra;
  // Called after the directory is made and before sshd starts (create users,
  // files, keys); returning false aborts the start.
  std::function<bool(sshd_server&)> setup;
  // UsePAM: PAM password checks and keyboard-interactive (RFC 4256) logins.
  bool use_pam = false;
  // sshd LogLevel (the log goes to log_path()).
  std::string log_level = "VERBOSE";
};

class sshd_server {
 public:
  sshd_server() = default;
  ~sshd_server();
  sshd_server(const sshd_server&) = delete;
  sshd_server& operator=(const sshd_server&) = delete;

  // Writes the config, starts sshd and waits until it accepts connections.
  // false with the reason in error() (and the log, when there is one).
  bool start(const sshd_options& o);
  // Stops the server (SIGTERM, then SIGKILL) and removes its directory.
  void stop();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  // The server's private directory (config, log, authorized_keys, banner),
  // removed by stop().
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return err_; }
  std::string log_path() const { return dir_ + "/sshd.log"; }
  std::string log() const;
  // Host key i: 0 the first, 1 on those of more_hostkeys ("" when there is
  // no such key).
  std::string hostkey_path(size_t i = 0) const { return i < hostkeys_.size() ? hostkeys_[i] : ""; }
  // "SHA256:..." as `ssh-keygen -lf` prints it for host key i.
  std::string fingerprint(size_t i = 0) const;
  // The known_hosts line for host key i under this server's name,
  // "[127.0.0.1]:port type base64 comment", without the newline.
  std::string known_hosts_line(size_t i = 0) const;
  // Kills (SIGKILL) every process the server started for its connections,
  // leaving the listener: the sessions die as on a crash, and the next
  // connection is served.
  void kill_sessions() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::vector<std::string> hostkeys_;
  std::string err_;
};

// Empty when this machine can run the test sshd, else the reason it cannot.
std::string sshd_unavailable_reason();

// Path of a cached host key of this type and size, generated when missing;
// empty on failure (reason in *err).
std::string sshd_cached_hostkey(const std::string& type, int bits, std::string* err);

// A throw-away user key pair (ed25519) in dir: the private key path, with
// the public key line in *pub.  Empty on failure.
std::string sshd_make_user_key(const std::string& dir, std::string* pub);

// Runs a shell command, returning its standard output; *status gets the exit
// status when given.
std::string sshd_run(const std::string& cmd, int* status = nullptr);

// A settings document for logging in to host:port as user with the private
// key text `key` (JSON strings escaped); `extra` is added inside the object
// as it stands (",\"TimeoutMs\":9000").
std::string sshd_login_settings(const std::string& host, int port, const std::string& user,
                                const std::string& key, const std::string& extra = "");

// True when tests that cannot start their server must fail instead of skip.
bool sshd_required();

// The name of the account the tests run as (the user of key logins to the
// test sshd).
std::string sshd_login_user();

// Ends the running test when `why` (the reason there is no test sshd) is
// not empty: skips it with that reason, or fails it under CI=true.
#define TW_SKIP_UNLESS_SSHD(why)                                  \
  do {                                                            \
    const std::string& tw_skip_why_ = (why);                      \
    if (!tw_skip_why_.empty()) {                                  \
      if (sshd_required()) FAIL() << "test sshd: " << tw_skip_why_; \
      GTEST_SKIP() << "test sshd unavailable: " << tw_skip_why_;    \
    }                                                             \
  } while (0)

// Starts `srv` with options `o` inside a test: skips the test with a clear
// message when the server cannot run here, fails instead under CI=true.
#define TW_START_SSHD(srv, o)                                        \
  do {                                                               \
    std::string tw_why_ = sshd_unavailable_reason();                 \
    if (tw_why_.empty() && !(srv).start(o)) tw_why_ = (srv).error(); \
    TW_SKIP_UNLESS_SSHD(tw_why_);                                    \
  } while (0)
