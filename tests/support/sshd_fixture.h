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

#include <functional>
#include <string>
#include <vector>

class sshd_server;

struct sshd_options {
  // Algorithm lists for the server; empty keeps the server's default.
  std::string kex;           // KexAlgorithms
  std::string hostkey_algs;  // HostKeyAlgorithms
  std::string ciphers;       // Ciphers
  std::string macs;          // MACs
  // Host key: "ed25519" or "rsa" (with hostkey_bits 2048, 4096 or 8192).
  std::string hostkey_type = "ed25519";
  int hostkey_bits = 0;
  // "Subsystem sftp internal-sftp", started in served_dir when that is set.
  bool sftp = true;
  std::string served_dir;
  // Public-key lines accepted for every user (written to a file in the
  // server's directory and named by AuthorizedKeysFile).
  std::string authorized_keys;
  // Extra sshd_config lines, e.g. "RekeyLimit 1M" or "PasswordAuthentication yes".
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
  // The server's private directory (config, log, authorized_keys).
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return err_; }
  std::string log_path() const { return dir_ + "/sshd.log"; }
  std::string log() const;
  const std::string& hostkey_path() const { return hostkey_; }
  // "SHA256:..." as `ssh-keygen -lf` prints it for the host key.
  std::string fingerprint() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string hostkey_;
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

// Starts `srv` with options `o` inside a test: skips the test with a clear
// message when the server cannot run here, fails instead under CI=true.
#define TW_START_SSHD(srv, o)                                                 \
  do {                                                                        \
    std::string tw_why_ = sshd_unavailable_reason();                          \
    if (tw_why_.empty() && !(srv).start(o)) tw_why_ = (srv).error();          \
    if (!tw_why_.empty()) {                                                   \
      if (sshd_required()) FAIL() << "test sshd: " << tw_why_;                \
      GTEST_SKIP() << "test sshd unavailable: " << tw_why_;                   \
    }                                                                         \
  } while (0)
