// twsftp over SSH against OpenSSH's sshd on loopback: a settings file with
// "PrivateKeyFile", an unknown host refused before any login and then
// recorded with --accept-new, a pinned connection, and a refused changed
// host key; cat and sha256 reading on through a cut link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth_test_user.h"
#include "cli_process.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "loopback_relay.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

// Drives the built twsftp program as a child process against a local sshd and judges it by exit
// code, output and downloaded file. The fixture makes a temporary folder with a served file and a
// user key; the server has to be started before settings() is called, because the settings carry
// its port. run() feeds standard input, closes it and collects both outputs. At the end the server
// is stopped first and the folder with its files removed after that.
const std::string kBin = TW_BINARY_DIR "/twsftp";

using cli_test::result;

// Runs twsftp in `cwd` with `input` on its standard input.
result run(const std::string &cwd, const std::vector<std::string> &args, const std::string &input = "") {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result{};
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, cwd, args, in[0], &ofd, &efd);
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    return result{};
  }
  // The input goes in whole before any output is read. That suits a password line; a text larger
  // than the pipe's buffer could block here.
  const bool fed = input.empty() || write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  // Closing the write end gives the child the end of its input, and it has to happen before
  // collect(), which waits for the child to finish.
  close(in[1]);
  result r = cli_test::collect(pid, ofd, efd, 60000);
  // A short write leaves the exit code as it is and shows as "stdin" in front of the error text.
  if (!fed) r.err.insert(0, "stdin");
  return r;
}

class CliSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    ASSERT_TRUE(tmp_.make("twsftp-cli-ssh"));
    dir_ = tmp_.path();
    sshd_run("mkdir -p " + dir_ + "/served " + dir_ + "/work");
    std::ofstream(dir_ + "/served/hello.txt") << "hello over ssh\n";
    key_ = sshd_make_user_key(dir_, &pub_);
    ASSERT_FALSE(key_.empty());
    user_ = sshd_login_user();
  }
  void TearDown() override {
    srv_.stop();
    tmp_.remove();
  }
  void start() {
    sshd_options o;
    o.served_dir = dir_ + "/served";
    o.authorized_keys = pub_;
    TW_START_SSHD(srv_, o);
  }
  std::string settings(const std::string &pin) {
    std::string path = dir_ + "/settings.json";
    std::ofstream(path) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port() << R"(,"UserName":")" << user_
                        << R"(","PrivateKeyFile":")" << key_ << '"'
                        << (pin.empty() ? "" : R"(,"HostFingerprint":")" + pin + '"') << "}";
    return path;
  }
  // The options that trust the test server's key: a known_hosts file of the
  // test's own, the key recorded on first use.
  std::vector<std::string> trusting(std::vector<std::string> args) {
    args.insert(args.begin(), {"--known-hosts", dir_ + "/known_hosts", "--accept-new"});
    return args;
  }

  tw_test::temp_dir tmp_;
  sshd_server srv_;
  std::string dir_, key_, pub_, user_;
};

TEST_F(CliSsh, UnknownHostRefusedBeforeLoginThenRecordedAndPinned) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string kh = dir_ + "/known_hosts";
  const std::string fp = srv_.fingerprint();
  ASSERT_FALSE(fp.empty());
  // Unknown and not on a terminal: refused, with the fingerprint and how to
  // accept it, and the server never saw a login.
  result unknown = run(dir_ + "/work", {"--known-hosts", kh, "--settings", settings(""), "ls", dir_ + "/served"});
  EXPECT_EQ(unknown.code, 1) << unknown.err;
  EXPECT_NE(unknown.err.find(fp), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("--accept-new"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("HostFingerprint=" + fp), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(srv_.log().find("publickey"), std::string::npos) << srv_.log();
  EXPECT_NE(access(kh.c_str(), F_OK), 0) << "nothing recorded";

  result r = run(dir_ + "/work", trusting({"--settings", settings(""), "ls", "--json", dir_ + "/served"}));
  ASSERT_EQ(r.code, 0) << r.err << "\n" << srv_.log();
  EXPECT_NE(r.out.find(R"("name":"hello.txt")"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("added ssh-ed25519 key " + fp), std::string::npos) << r.err;
  // ssh-keygen finds the recorded line under the [host]:port name.
  std::string found = sshd_run("ssh-keygen -F '[127.0.0.1]:" + std::to_string(srv_.port()) + "' -f " + kh);
  EXPECT_NE(found.find("ssh-ed25519"), std::string::npos) << found;
  result again = run(dir_ + "/work", {"--known-hosts", kh, "--settings", settings(""), "realpath", "."});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "");  // known: no notice

  result pinned = run(dir_ + "/work", {"--settings", settings(fp), "get", dir_ + "/served/hello.txt"});
  ASSERT_EQ(pinned.code, 0) << pinned.err;
  EXPECT_EQ(pinned.err, "");  // pinned: no notice
  EXPECT_EQ(pinned.out.substr(64), "  hello.txt\n");
  std::ifstream f(dir_ + "/work/hello.txt");
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "hello over ssh\n");
}

// The link is cut for a second in the middle of the file: cat and sha256
// connect again and finish with the file's bytes.
TEST_F(CliSsh, CatAndSha256ReadOnThroughACut) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string file = dir_ + "/served/big.bin";
  sshd_run("head -c 6291456 /dev/urandom > '" + file + "'");
  const std::string want = tw_test::read_text(file);
  ASSERT_EQ(want.size(), 6291456u);
  uint8_t dig[32];
  tw_sha256(want.data(), want.size(), dig);
  char hex[65];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  for (const char *cmd : {"cat", "sha256"}) {
    SCOPED_TRACE(cmd);
    loopback_relay px;
    px.outage_after(2 << 20, true, 1000);
    ASSERT_TRUE(px.start(srv_.port()));
    result r = run(dir_ + "/work", trusting({"-i", key_, "127.0.0.1:" + std::to_string(px.port()), cmd, file}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(px.fired());
    EXPECT_GE(px.accepted(), 2);
    if (std::string(cmd) == "cat")
      EXPECT_TRUE(r.out == want) << r.out.size() << " bytes";
    else
      EXPECT_NE(r.out.find(hex), std::string::npos) << r.out;
  }
}

TEST_F(CliSsh, DestinationAndKeyOnTheCommandLineWithoutASettingsFile) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string port = std::to_string(srv_.port());
  // The user defaults to the login name.
  result r = run(dir_ + "/work", trusting({"-i", key_, "127.0.0.1:" + port, "ls", "--json", dir_ + "/served"}));
  ASSERT_EQ(r.code, 0) << r.err << "\n" << srv_.log();
  EXPECT_NE(r.out.find(R"("name":"hello.txt")"), std::string::npos) << r.out;

  result url = run(dir_ + "/work", trusting({"--identity=" + key_, "sftp://" + user_ + "@127.0.0.1:" + port + dir_ + "/served/hello.txt"}));
  EXPECT_EQ(url.code, 0) << url.err;
  EXPECT_EQ(url.out, "hello over ssh\n");

  // The usual key file under the home folder is used when none is named.
  const std::string home = dir_ + "/home";
  sshd_run("mkdir -p " + home + "/.ssh && cp " + key_ + " " + home + "/.ssh/id_ed25519");
  const char *old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  result dflt = run(dir_ + "/work", trusting({"-P", port, "127.0.0.1", "session"}));
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(dflt.code, 0) << dflt.err;
  EXPECT_NE(dflt.out.find(R"("auth":"publickey")"), std::string::npos) << dflt.out;
  EXPECT_NE(dflt.out.find(R"("user":")" + user_ + '"'), std::string::npos) << dflt.out;
}

TEST_F(CliSsh, SettingsFilesCombineAndTheCommandLineWins) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string base = dir_ + "/base.json", mine = dir_ + "/mine.json";
  std::ofstream(base) << R"({"HostName":"127.0.0.1","ServerPort":1,"UserName":"tw-nobody","TimeoutMs":10000})";
  std::ofstream(mine) << R"({"UserName":")" << user_ << R"(","PrivateKeyFile":")" << key_ << R"("})";
  const std::string port = std::to_string(srv_.port());
  result r = run(dir_ + "/work", trusting({"--settings", base, "--settings", mine, "-P", port, "realpath", dir_ + "/served"}));
  EXPECT_EQ(r.code, 0) << r.err << "\n" << srv_.log();
  EXPECT_FALSE(r.out.empty());
  // The other order: the wrong user of the later file wins, and is refused.
  result swapped = run(dir_ + "/work", trusting({"--settings", mine, "--settings", base, "-P", port, "realpath", "."}));
  EXPECT_EQ(swapped.code, 1) << swapped.err;
  EXPECT_NE(swapped.err.find("(AUTH)"), std::string::npos) << swapped.err;
  // A destination's user and -o replace the files' members too.
  result over = run(dir_ + "/work", trusting({"--settings", mine, "--settings", base, "-o", "ServerPort=" + port,
                                              user_ + "@127.0.0.1", "realpath", "."}));
  EXPECT_EQ(over.code, 0) << over.err;
}

TEST_F(CliSsh, ChangedHostKeyIsRefused) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string wrong = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  result r = run(dir_ + "/work", {"--settings", settings(wrong), "ls", "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("(HOSTKEY)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(srv_.fingerprint()), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // The host front ends (the handler's document, the folder backend) name the
  // refused pin too, not only a transport failure.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"host", "list", "/"},
                                       std::vector<std::string>{"browse", "/"}}) {
    std::vector<std::string> args = {"--settings", settings(wrong)};
    args.insert(args.end(), cmd.begin(), cmd.end());
    result h = run(dir_ + "/work", args);
    SCOPED_TRACE(cmd[0]);
    EXPECT_EQ(h.code, 1) << h.err;
    EXPECT_NE(h.err.find("HOSTKEY_CHANGED"), std::string::npos) << h.err;
    EXPECT_NE(h.err.find(srv_.fingerprint()), std::string::npos) << h.err;
  }
}

TEST_F(CliSsh, PasswordFromAFileOrStandardInput) {
  test_user u;
  std::string why = u.create();
  if (!why.empty()) TW_SKIP_UNLESS_SSHD("password logins: " + why);
  sshd_options o;
  o.logins = sshd_logins::password;
  TW_START_SSHD(srv_, o);
  std::string s = dir_ + "/pw-settings.json";
  std::ofstream(s) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port() << R"(,"UserName":")" << u.name()
                   << R"(","HostFingerprint":")" << srv_.fingerprint() << R"("})";
  std::string pwfile = dir_ + "/pw";
  std::ofstream(pwfile) << u.password() << "\n";
  result f = run(dir_ + "/work", {"--settings", s, "--password-file", pwfile, "realpath", "."});
  EXPECT_EQ(f.code, 0) << f.err << "\n" << srv_.log();
  EXPECT_FALSE(f.out.empty());
  result in = run(dir_ + "/work", {"--settings", s, "--password-stdin", "session"}, u.password() + "\n");
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_NE(in.out.find(R"("auth":"password")"), std::string::npos) << in.out;
  EXPECT_EQ(in.out.find(u.password()), std::string::npos);
  const std::string wrong = "not-" + u.password();
  result bad = run(dir_ + "/work", {"--settings", s, "--password-stdin", "ls"}, wrong + "\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("(AUTH)"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find(wrong), std::string::npos);

  // A server that checks passwords through PAM takes the password as a
  // keyboard-interactive answer; the session names the method that did it.
  if (access("/etc/pam.d/sshd", R_OK) != 0) return;
  srv_.stop();
  sshd_options p;
  p.use_pam = true;
  p.logins = sshd_logins::keyboard_interactive;
  TW_START_SSHD(srv_, p);
  std::ofstream(s, std::ios::trunc) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port() << R"(,"UserName":")"
                                    << u.name() << R"(","HostFingerprint":")" << srv_.fingerprint() << R"("})";
  result kbd = run(dir_ + "/work", {"--settings", s, "--password-file", pwfile, "session"});
  EXPECT_EQ(kbd.code, 0) << kbd.err << "\n" << srv_.log();
  EXPECT_NE(kbd.out.find(R"("auth":"keyboard-interactive")"), std::string::npos) << kbd.out;
  EXPECT_NE(srv_.log().find("Accepted keyboard-interactive/pam"), std::string::npos) << srv_.log();
}

// The path `to` written relative to the folder `from` (both absolute).
std::string relative_to(const std::string &from, const std::string &to) {
  std::string up;
  for (char c : from)
    if (c == '/') up += "../";
  if (from == "/") up.clear();
  return up + to.substr(1);
}

// ~/.ssh/config names the host, port, user, key, known_hosts file and the
// host-key rule; relative paths then start at the login folder, which pwd
// shows, and StrictHostKeyChecking=yes refuses an unknown key outright.
TEST_F(CliSsh, SshConfigAndPathsFromTheLoginFolder) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string home = dir_ + "/home";
  sshd_run("mkdir -p " + home + "/.ssh && chmod 700 " + home + "/.ssh");
  const std::string kh = dir_ + "/kh_from_config";
  std::ofstream(home + "/.ssh/config") << "Host box\n  HostName 127.0.0.1\n  Port " << srv_.port() << "\n  User "
                                       << user_ << "\n  IdentityFile " << key_ << "\n  UserKnownHostsFile " << kh
                                       << "\n  StrictHostKeyChecking accept-new\n";
  const char *old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  result pwd = run(dir_ + "/work", {"box", "pwd"});
  result again = run(dir_ + "/work", {"box", "pwd"});
  std::string login = pwd.out.empty() ? "/" : pwd.out.substr(0, pwd.out.size() - 1);
  result rel = run(dir_ + "/work", {"box", "cat", relative_to(login, dir_ + "/served/hello.txt")});
  result tilde = run(dir_ + "/work", {"box", "ls", "~/" + relative_to(login, dir_ + "/served")});
  // yes: an unknown host key is refused, not asked about.
  result strict = run(dir_ + "/work", {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + dir_ + "/none",
                                       "box", "pwd"});
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");

  ASSERT_EQ(pwd.code, 0) << pwd.err << "\n" << srv_.log();
  EXPECT_NE(pwd.err.find("added ssh-ed25519 key"), std::string::npos) << pwd.err;
  EXPECT_NE(tw_test::read_text(kh).find("ssh-ed25519"), std::string::npos);
  EXPECT_EQ(again.err, "");
  // The login folder is the server's answer for "." (the test server starts
  // its sessions in the served folder), not "/".
  char real[PATH_MAX];
  ASSERT_NE(realpath((dir_ + "/served").c_str(), real), nullptr);
  EXPECT_EQ(login, std::string(real));
  EXPECT_EQ(rel.code, 0) << rel.err;
  EXPECT_EQ(rel.out, "hello over ssh\n");
  EXPECT_EQ(tilde.code, 0) << tilde.err;
  EXPECT_NE(tilde.out.find("  hello.txt\n"), std::string::npos) << tilde.out;
  EXPECT_EQ(strict.code, 1);
  EXPECT_NE(strict.err.find("StrictHostKeyChecking is yes"), std::string::npos) << strict.err;
}

// Byte ranges against a real server: inside the file, at its end and past
// it (a read past the end is answered EOF by the server, not waited on).
TEST_F(CliSsh, CatRangesOfARemoteFile) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  // The served file is "hello over ssh\n", 15 bytes.
  const std::string file = dir_ + "/served/hello.txt";
  struct {
    std::vector<std::string> range;
    std::string want;
  } cases[] = {
      {{"--offset", "6", "--length", "4"}, "over"},
      {{"--range", "-4"}, "ssh\n"},
      {{"--range", "11-"}, "ssh\n"},
      {{"--offset", "15"}, ""},
      {{"--offset", "100000"}, ""},
      {{"--range", "20-30"}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = trusting({"-i", key_, user_ + "@127.0.0.1:" + std::to_string(srv_.port()), "cat"});
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.push_back(file);
    result r = run(dir_ + "/work", args);
    EXPECT_EQ(r.code, 0) << c.range[0] << " " << c.range.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.range[0] << " " << c.range.back();
  }
}

// A private key file others can read is ignored with ssh's warning (the
// login then has nothing else); --allow-open-key uses it all the same.
TEST_F(CliSsh, OpenKeyFileIsIgnoredUnlessAllowed) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string open_key = dir_ + "/open_key";
  sshd_run("cp " + key_ + " " + open_key + " && chmod 644 " + open_key);
  const std::string port = std::to_string(srv_.port());
  result r = run(dir_ + "/work", trusting({"-i", open_key, user_ + "@127.0.0.1:" + port, "pwd"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("WARNING: UNPROTECTED PRIVATE KEY FILE!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permissions 0644 for '" + open_key + "' are too open."), std::string::npos) << r.err;
  EXPECT_EQ(srv_.log().find("Accepted publickey"), std::string::npos);
  result allowed = run(dir_ + "/work", trusting({"--allow-open-key", "-i", open_key, user_ + "@127.0.0.1:" + port, "pwd"}));
  EXPECT_EQ(allowed.code, 0) << allowed.err;
  EXPECT_EQ(allowed.err.find("UNPROTECTED"), std::string::npos) << allowed.err;
}

}  // namespace
