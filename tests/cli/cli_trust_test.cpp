// twsftp's trust and logins against OpenSSH's sshd, with known_hosts files
// made with ssh-keygen (plain and hashed with -H), ssh-agent and ssh-add
// started here with their own socket, agents that misbehave, and a pseudo
// terminal for the questions a user answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_test_user.h"
#include "cli_process.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";
using cli_test::result;

result run(const std::string &cwd, const std::vector<std::string> &args) {
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, cwd, args, -1, &ofd, &efd);
  if (pid < 0) return result{};
  return cli_test::collect(pid, ofd, efd, 60000);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Sets an environment variable for the scope (the children inherit it).
struct scoped_env {
  std::string name, old;
  bool had;
  scoped_env(const char *n, const std::string &v) : name(n) {
    const char *o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    setenv(n, v.c_str(), 1);
  }
  ~scoped_env() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

class CliTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    ASSERT_TRUE(tmp_.make("twsftp-cli-trust"));
    dir_ = tmp_.path();
    sshd_run("mkdir -p " + dir_ + "/work");
    key_ = sshd_make_user_key(dir_, &pub_);
    ASSERT_FALSE(key_.empty());
    user_ = sshd_login_user();
    kh_ = dir_ + "/known_hosts";
  }
  void TearDown() override {
    srv_.stop();
    tmp_.remove();
  }
  // A key-only server holding host keys of these types after its Ed25519 one.
  void start(std::vector<sshd_hostkey> more_hostkeys = {}) {
    sshd_options o;
    o.authorized_keys = pub_ + tw_test::key_fixture("rsa2048.pub");
    for (const char *k : {"ecdsa256.pub", "ecdsa384.pub", "ecdsa521.pub"}) o.authorized_keys += tw_test::key_fixture(k);
    o.logins = sshd_logins::keys_only;
    o.more_hostkeys = std::move(more_hostkeys);
    TW_START_SSHD(srv_, o);
    host_line_ = srv_.known_hosts_line();
  }
  std::string settings(const std::string &extra = "") {
    std::string path = dir_ + "/settings.json";
    std::ofstream(path) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port() << R"(,"UserName":")" << user_
                        << '"' << extra << "}";
    return path;
  }
  std::string with_key() { return settings(R"(,"PrivateKeyFile":")" + key_ + '"'); }
  // Starts the server accepting the encrypted Ed25519 fixture key; returns
  // the path of the test's private copy of that key.
  std::string start_with_encrypted_key() {
    const std::string enc = dir_ + "/enc";
    sshd_run("cp " + tw_test::key_fixture_path("ed25519-enc16") + " " + enc + " && chmod 600 " + enc);
    pub_ += tw_test::key_fixture("ed25519-enc16.pub");
    start();
    return enc;
  }

  tw_test::temp_dir tmp_;
  sshd_server srv_;
  std::string dir_, key_, pub_, user_, kh_, host_line_;
};

// Each known_hosts file decides before any login: a known key (plain, hashed
// by ssh-keygen -H, CRLF lines, beside keys of other types and malformed
// lines) lets the login go on; a certificate authority is no host key, a
// revoked key and a changed key are refused, an entry for another port is
// no entry.  A refusal never reaches the server's login.
TEST_F(CliTrust, KnownHostsFileDecidesBeforeAnyLogin) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string other_ed = trim(tw_test::key_fixture("ed25519.pub"));
  const std::string other_rsa = trim(tw_test::key_fixture("rsa2048.pub"));
  const std::string name = "[127.0.0.1]:" + std::to_string(srv_.port());
  struct kh_case {
    const char *label;
    std::string file;
    bool hash;  // run ssh-keygen -H over the file
    int code;
    std::vector<std::string> says;
  } cases[] = {
      {"plain", host_line_ + "\n", false, 0, {}},
      {"hashed", "# hashed below\n" + host_line_ + "\n", true, 0, {}},
      {"crlf", "# comment\r\n" + host_line_ + "\r\n", false, 0, {}},
      {"several types", name + " " + other_rsa + "\n" + host_line_ + "\n", false, 0, {}},
      {"malformed lines", "garbage\n" + name + " ssh-ed25519 !!notbase64\n\n" + std::string(70000, 'x') + "\n" +
                              host_line_, false, 0, {}},
      {"cert authority", "@cert-authority " + host_line_ + "\n", false, 1, {"unknown host", "--accept-new"}},
      {"revoked", host_line_ + "\n@revoked " + host_line_ + "\n", false, 1, {"REVOKED", "line 2"}},
      {"changed", "# first\n" + name + " " + other_ed + "\n", false, 1,
       {"HAS CHANGED", srv_.fingerprint(), "line 2", trim(tw_test::key_fixture("ed25519.fp"))}},
      {"changed hashed", name + " " + other_ed + "\n", true, 1, {"HAS CHANGED", "line 1"}},
      {"other port", "[127.0.0.1]:1 " + trim(tw_test::read_text(srv_.hostkey_path() + ".pub")) + "\n", false, 1,
       {"unknown host"}},
  };
  for (const kh_case &k : cases) {
    SCOPED_TRACE(k.label);
    std::ofstream(kh_, std::ios::trunc | std::ios::binary) << k.file;
    if (k.hash) {
      int st = 0;
      sshd_run("ssh-keygen -H -f " + kh_ + " >/dev/null 2>&1", &st);
      ASSERT_EQ(st, 0);
      ASSERT_NE(tw_test::read_text(kh_).find("|1|"), std::string::npos);
    }
    const size_t logins = count_of(srv_.log(), "Accepted publickey");
    result r = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", with_key(), "realpath", "."});
    EXPECT_EQ(r.code, k.code) << r.err;
    for (const std::string &s : k.says) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    if (k.code != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), logins) << "refused before any login";
    }
  }
}

// A known_hosts "file" that would block or never end (a FIFO without a
// writer, a device) is refused at once, before any login.
TEST_F(CliTrust, KnownHostsMustBeARegularFile) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string fifo = dir_ + "/kh.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &kh : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(kh);
    const size_t logins = count_of(srv_.log(), "Accepted publickey");
    result r = run(dir_ + "/work", {"--known-hosts", kh, "--settings", with_key(), "realpath", "."});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(kh + ": not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), logins) << "refused before any login";
  }
  unlink(fifo.c_str());
}

// --accept-new with a file that cannot be read (in a "folder" that is a
// file, over the size limit) or written: a clear error and no login; a pin
// in the settings wins over the file.
TEST_F(CliTrust, AcceptNewFailsCleanlyAndAPinWins) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string blocker = dir_ + "/not-a-folder";
  std::ofstream(blocker) << "x";
  const std::string huge = dir_ + "/huge_known_hosts";
  { std::ofstream create(huge); }
  ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);  // sparse: no disk used
  struct unwritable_case {
    std::string path;
    const char* says;
  } cases[] = {
      {blocker + "/known_hosts", "Not a directory"},
      {huge, "larger than 64 MiB"},
      // Missing (so read as empty) where nothing can be created, root included.
      {"/proc/tw-known-hosts-" + std::to_string(getpid()), "cannot record the host key"},
  };
  for (const unwritable_case& k : cases) {
    result r = run(dir_ + "/work", {"--known-hosts", k.path, "--accept-new", "--settings", with_key(), "realpath", "."});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), 0u);
  }

  // The file says changed, the settings pin the real key: the pin decides.
  std::ofstream(kh_) << "[127.0.0.1]:" << srv_.port() << " " << trim(tw_test::key_fixture("ed25519.pub")) << "\n";
  std::string pinned = settings(R"(,"PrivateKeyFile":")" + key_ + R"(","HostFingerprint":")" + srv_.fingerprint() + '"');
  result p = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", pinned, "realpath", "."});
  EXPECT_EQ(p.code, 0) << p.err;
}

// A known RSA host key on a server that also has an Ed25519 one: the RSA key
// is asked for, so the known key matches without any question.
TEST_F(CliTrust, KnownRsaHostKeyIsAskedForFirst) {
  start({{"rsa", 2048}});
  if (HasFatalFailure() || IsSkipped()) return;
  std::ofstream(kh_) << srv_.known_hosts_line(1) << "\n";
  result r = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", with_key(), "session"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hostkey=rsa-sha2-512"), std::string::npos) << r.out;
}

// The same for a known ECDSA key of each curve: it is asked for as ECDSA.
TEST_F(CliTrust, KnownEcdsaHostKeyIsAskedForFirst) {
  start({{"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521}});
  if (HasFatalFailure() || IsSkipped()) return;
  const char *algs[] = {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(algs[i]);
    std::ofstream(kh_) << srv_.known_hosts_line(i + 1) << "\n";
    result r = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", with_key(), "session"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("hostkey=") + algs[i]), std::string::npos) << r.out;
  }
}

// ssh-agent started with its own socket, stopped by pid.
struct agent_proc {
  pid_t pid = -1;
  std::string sock;
  bool start(const std::string &dir) {
    mkdir(dir.c_str(), 0700);
    sock = dir + "/agent.sock";
    pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; i++) usleep(20000);
    return pid > 0 && access(sock.c_str(), F_OK) == 0;
  }
  bool add(const std::string &key) {
    int st = 0;
    sshd_run("SSH_AUTH_SOCK=" + sock + " ssh-add " + key + " >/dev/null 2>&1", &st);
    return st == 0;
  }
  ~agent_proc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// With nothing but host and user in the settings the agent's keys log in,
// Ed25519, RSA (signed as rsa-sha2-256) and ECDSA of each curve; without an agent and off a
// terminal the missing credential is named.
TEST_F(CliTrust, AgentKeysLogIn) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::ofstream(kh_) << host_line_ << "\n";
  // ssh-add wants private files only their owner reads.
  auto copy = [&](const char *name) {
    const std::string to = dir_ + "/key-" + name;
    sshd_run("cp " + tw_test::key_fixture_path(name) + " " + to + " && chmod 600 " + to);
    return to;
  };
  struct agent_case {
    const char *label;
    std::string key;
  } cases[] = {{"ed25519", key_},
               {"rsa", copy("rsa2048")},
               {"ecdsa256", copy("ecdsa256")},
               {"ecdsa384", copy("ecdsa384")},
               {"ecdsa521", copy("ecdsa521")}};
  for (const agent_case &k : cases) {
    SCOPED_TRACE(k.label);
    agent_proc agent;
    ASSERT_TRUE(agent.start(dir_ + "/" + k.label)) << "ssh-agent did not start";
    ASSERT_TRUE(agent.add(k.key));
    scoped_env env("SSH_AUTH_SOCK", agent.sock);
    result r = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", settings(), "session"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << srv_.log();
    EXPECT_NE(r.out.find(R"("auth":"publickey")"), std::string::npos) << r.out;
  }
  {
    // An agent holding only keys of a type this client does not sign with
    // is reported with those keys, not as holding none.
    agent_proc agent;
    ASSERT_TRUE(agent.start(dir_ + "/dsa")) << "ssh-agent did not start";
    const std::string dsa = dir_ + "/dsa-key";
    int st = 0;
    sshd_run("ssh-keygen -q -t dsa -N '' -C 'old box key' -f " + dsa + " </dev/null >/dev/null 2>&1", &st);
    if (st == 0 && agent.add(dsa)) {
      scoped_env env("SSH_AUTH_SOCK", agent.sock);
      result r = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", settings(), "session"});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("ssh-agent holds no Ed25519 or RSA key, only keys this client cannot use: ssh-dss old box key"),
                std::string::npos)
          << r.err;
    }
  }
  scoped_env env("SSH_AUTH_SOCK", dir_ + "/no-such-agent");
  result none = run(dir_ + "/work", {"--known-hosts", kh_, "--settings", settings(), "session"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("ssh-agent: cannot connect"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("no credential for " + user_ + "@127.0.0.1"), std::string::npos) << none.err;
}

// A fake agent on its own socket answering each request with `reply` (then
// closing).
struct fake_agent {
  int fd = -1;
  std::thread th;
  std::string sock;
  // hold_ms: how long the connection stays open, unanswered, before the
  // reply.
  fake_agent(const std::string &path, const std::string &reply, int hold_ms = 0) : sock(path) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 4);
    th = std::thread([this, reply, hold_ms] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) > 0) (void)!read(c, buf, sizeof buf);
      if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~fake_agent() {
    if (th.joinable()) th.join();
    close(fd);
  }
};

// An agent that refuses, answers garbage or closes mid-answer: a clear error
// naming what went wrong, and no crash.
TEST_F(CliTrust, MisbehavingAgentIsReported) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::ofstream(kh_) << host_line_ << "\n";
  struct bad_case {
    const char *label;
    std::string reply;
    const char *says;
  } cases[] = {
      {"refuses", std::string("\0\0\0\1\5", 5), "refused to list its keys"},
      {"garbage", std::string("\0\0\0\3\x0c\xff\xff", 7), "garbled key list"},
      {"too long", std::string("\x7f\0\0\0\x0c", 5), "answer of"},
      {"closes", std::string("\0\0\0\x40\x0c\0\0", 7), "closed in the middle"},
      {"silent", std::string(), "closed without an answer"},
  };
  for (const bad_case &k : cases) {
    SCOPED_TRACE(k.label);
    std::string path = dir_ + "/fake-" + std::to_string(&k - cases) + ".sock";
    fake_agent agent(path, k.reply);
    scoped_env env("SSH_AUTH_SOCK", path);
    result r = run(dir_ + "/work", {"--known-hosts", kh_, "--agent", "--settings", with_key(), "session"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_LT(r.code, 128) << "no crash";
  }
}

// An agent that never answers holds the client no longer than TimeoutMs.
TEST_F(CliTrust, AgentWaitIsBoundedByTimeoutMs) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  std::ofstream(kh_) << host_line_ << "\n";
  const std::string path = dir_ + "/fake-mute.sock";
  fake_agent agent(path, std::string(), 6000);
  scoped_env env("SSH_AUTH_SOCK", path);
  const auto t0 = std::chrono::steady_clock::now();
  result r = run(dir_ + "/work", {"--known-hosts", kh_, "--agent", "-o", "TimeoutMs=700", "--settings", with_key(),
                                  "session"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ssh-agent: no answer within 700 ms"), std::string::npos) << r.err;
  EXPECT_LT(took, std::chrono::milliseconds(5000)) << "ended by the agent, not by TimeoutMs";
}

// A child on a pseudo terminal, driven by what it writes there.
struct pty_child {
  pid_t pid = -1;
  int master = -1;
  std::string seen;
  bool spawn(const std::string &cwd, const std::vector<std::string> &args) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char *> argv{const_cast<char *>(kBin.c_str())};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBin.c_str(), argv.data());
      _exit(127);
    }
    return pid > 0;
  }
  // Reads until `text` has appeared (true) or 20 s passed.
  bool wait_for(const std::string &text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void type(const std::string &s) { (void)!write(master, s.data(), s.size()); }
  int finish() {
    wait_for("\x01never");  // drain until the child closes its end
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~pty_child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }
};

// On a terminal: an unknown host key is shown and asked about before any
// login ("no" refuses, "yes" records it), and an encrypted key's passphrase
// is asked with the echo off; Ctrl-C at that question gives the terminal its
// echo back.
TEST_F(CliTrust, TerminalQuestions) {
  const std::string pass = trim(tw_test::key_fixture("passphrase.txt"));
  const std::string enc = start_with_encrypted_key();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string s = settings(R"(,"PrivateKeyFile":")" + enc + '"');
  {
    pty_child no;
    ASSERT_TRUE(no.spawn(dir_ + "/work", {"--known-hosts", kh_, "--settings", s, "realpath", "."}));
    ASSERT_TRUE(no.wait_for("Enter passphrase")) << no.seen;
    no.type(pass + "\n");
    ASSERT_TRUE(no.wait_for("(yes/no)?")) << no.seen;
    EXPECT_NE(no.seen.find(srv_.fingerprint()), std::string::npos) << no.seen;
    EXPECT_EQ(no.seen.find(pass), std::string::npos) << "the passphrase was echoed";
    no.type("no\n");
    EXPECT_EQ(no.finish(), 1);
    EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), 0u);
  }
  {
    pty_child yes;
    ASSERT_TRUE(yes.spawn(dir_ + "/work", {"--known-hosts", kh_, "--settings", s, "realpath", "."}));
    ASSERT_TRUE(yes.wait_for("Enter passphrase")) << yes.seen;
    yes.type(pass + "\n");
    ASSERT_TRUE(yes.wait_for("(yes/no)?")) << yes.seen;
    yes.type("yes\n");
    EXPECT_EQ(yes.finish(), 0) << yes.seen;
    EXPECT_NE(tw_test::read_text(kh_).find(trim(tw_test::read_text(srv_.hostkey_path() + ".pub")).substr(0, 40)),
              std::string::npos);
  }
  {
    pty_child intr;
    ASSERT_TRUE(intr.spawn(dir_ + "/work", {"--known-hosts", kh_, "--settings", s, "realpath", "."}));
    ASSERT_TRUE(intr.wait_for("Enter passphrase")) << intr.seen;
    struct termios during{};
    ASSERT_EQ(tcgetattr(intr.master, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "echo off while the passphrase is typed";
    intr.type("\x03");
    EXPECT_EQ(intr.finish(), 128 + SIGINT);
    struct termios after{};
    ASSERT_EQ(tcgetattr(intr.master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "Ctrl-C restored the echo";
  }
  // The passphrase from a file needs no terminal.
  std::ofstream(dir_ + "/pp") << pass << "\n";
  result f = run(dir_ + "/work", {"--known-hosts", kh_, "--passphrase-file", dir_ + "/pp", "--settings", s, "realpath", "."});
  EXPECT_EQ(f.code, 0) << f.err;
}

// Nothing but host and user in the settings, no agent, on a terminal: the
// login goes as with ssh, keyboard-interactive prompts from PAM shown and
// answered with the echo off, or, where the server takes only passwords, a
// password prompt.  The banner comes first, its escape sequences made
// harmless.
// A wrong passphrase is asked again, up to three tries as ssh gives, each
// prompt naming the key file; the key is tried locally, so the server sees
// no login until the right one is typed.
TEST_F(CliTrust, ThreePassphraseTriesNamingTheKey) {
  const std::string pass = trim(tw_test::key_fixture("passphrase.txt"));
  const std::string enc = start_with_encrypted_key();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string s = settings(R"(,"PrivateKeyFile":")" + enc + R"(","HostFingerprint":")" + srv_.fingerprint() + '"');
  const std::string prompt = "Enter passphrase for key '" + enc + "': ";
  {
    pty_child third;
    ASSERT_TRUE(third.spawn(dir_ + "/work", {"--settings", s, "pwd"}));
    // What was seen up to `text` is dropped, so the next prompt is a new one.
    auto past = [](pty_child &c, const std::string &text) { c.seen.erase(0, c.seen.find(text) + text.size()); };
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(third.wait_for(prompt)) << third.seen;
      past(third, prompt);
      third.type("wrong\n");
      ASSERT_TRUE(third.wait_for("Bad passphrase, try again.")) << third.seen;
      past(third, "Bad passphrase, try again.");
    }
    ASSERT_TRUE(third.wait_for(prompt)) << third.seen;
    third.type(pass + "\n");
    EXPECT_EQ(third.finish(), 0) << third.seen;
    EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), 1u) << srv_.log();
  }
  {
    pty_child never;
    ASSERT_TRUE(never.spawn(dir_ + "/work", {"--settings", s, "pwd"}));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(never.wait_for(prompt)) << never.seen;
      never.seen.erase(0, never.seen.find(prompt) + prompt.size());
      never.type("wrong\n");
    }
    ASSERT_TRUE(never.wait_for("wrong passphrase for " + enc + " (3 tries)")) << never.seen;
    EXPECT_EQ(never.finish(), 1);
    EXPECT_EQ(count_of(srv_.log(), "Accepted publickey"), 1u) << "no further login";
  }
}

TEST_F(CliTrust, NothingButHostAndUserOnATerminal) {
  test_user u;
  std::string why = u.create();
  if (!why.empty()) TW_SKIP_UNLESS_SSHD("password logins: " + why);
  struct login_case {
    const char *label;
    bool pam;
    const char *prompt;
  } cases[] = {{"keyboard-interactive", true, "assword:"}, {"password", false, "'s password: "}};
  for (const login_case &k : cases) {
    SCOPED_TRACE(k.label);
    if (k.pam && access("/etc/pam.d/sshd", R_OK) != 0) continue;
    srv_.stop();
    sshd_options o;
    o.use_pam = k.pam;
    o.logins = k.pam ? sshd_logins::keyboard_interactive : sshd_logins::password;
    o.banner = "\x1b[31mHello\x1b[0m\n";
    TW_START_SSHD(srv_, o);
    std::ofstream(kh_, std::ios::trunc) << srv_.known_hosts_line() << "\n";
    std::string s = dir_ + "/only-user.json";
    std::ofstream(s) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port() << R"(,"UserName":")" << u.name()
                     << R"("})";
    unsetenv("SSH_AUTH_SOCK");
    pty_child c;
    ASSERT_TRUE(c.spawn(dir_ + "/work", {"--known-hosts", kh_, "--settings", s, "session"}));
    ASSERT_TRUE(c.wait_for(k.prompt)) << c.seen << "\n" << srv_.log();
    c.type(u.password() + "\n");
    EXPECT_EQ(c.finish(), 0) << c.seen << "\n" << srv_.log();
    EXPECT_EQ(c.seen.find(u.password()), std::string::npos) << "the answer was echoed";
    EXPECT_NE(c.seen.find("?[31mHello?[0m"), std::string::npos) << c.seen;
    // The banner is shown before the first question, as ssh shows it.
    EXPECT_LT(c.seen.find("?[31mHello?[0m"), c.seen.find(k.prompt)) << c.seen;
    EXPECT_EQ(count_of(c.seen, "?[31mHello?[0m"), 1u) << c.seen;
    EXPECT_EQ(c.seen.find("\x1b[31m"), std::string::npos);
    EXPECT_NE(c.seen.find(k.pam ? R"("auth":"keyboard-interactive")" : R"("auth":"password")"), std::string::npos)
        << c.seen;
  }
}

}  // namespace
