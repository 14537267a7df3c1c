// twsftp against Dropbear, which (unlike OpenSSH's sshd) passes on what the
// program behind the SFTP subsystem writes to its stderr: a login shell's
// start-up output arrives as extended data on the SFTP channel.  It must not
// be read as SFTP, and it reaches our stderr neutralised.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth_test_user.h"
#include "cli_process.h"
#include "platform/plat.h"
#include "child_stop.h"
#include "sshd_fixture.h"
#include "test_files.h"

extern char** environ;

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";
const char* const kDropbear = "/usr/sbin/dropbear";
const char* const kDropbearKey = "/usr/bin/dropbearkey";
const char* const kSftpServer = "/usr/lib/openssh/sftp-server";

// A free loopback port at the time of asking.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// One Dropbear in the foreground, run as a child and stopped by its pid.
class dropbear_server {
 public:
  ~dropbear_server() { stop(); }
  // Starts it with host key hk on a free port, every session running
  // `command`; false when it does not come up.
  bool start(const std::string& hk, const std::string& command, const std::string& log) {
    port_ = free_port();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {kDropbear, "-F", "-E", "-s", "-r", hk, "-p", listen, "-c", command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, kDropbear, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 100; i++) {
      if (accepts(port_)) return true;
      plat_sleep_ms(50);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    tw_test::stop_child(pid_);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(CliDropbear, ServerStderrOnTheSftpChannelIsKeptApart) {
  for (const char* p : {kBin.c_str(), kDropbear, kDropbearKey, kSftpServer})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  test_user u;
  std::string why = u.create();
  if (!why.empty()) GTEST_SKIP() << "no test account: " << why;
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("twsftp-dropbear"));
  const std::string dir = tmp.path();
  std::string pub;
  std::string key = sshd_make_user_key(dir, &pub);
  ASSERT_FALSE(key.empty());
  // The account's key and a file to read, owned by the account.
  sshd_run("mkdir -p " + u.home() + "/.ssh");
  std::ofstream(u.home() + "/.ssh/authorized_keys") << pub << "\n";
  std::ofstream(u.home() + "/hello.txt") << "hello through dropbear\n";
  sshd_run("chmod 700 " + u.home() + "/.ssh && chown -R " + u.name() + " " + u.home());
  int st = 0;
  sshd_run(std::string(kDropbearKey) + " -t ed25519 -f " + dir + "/hk >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);

  // What a .bashrc that prints does, escape sequence included.
  std::string noisy = std::string("sh -c 'printf \"bash: no job control in this shell\\033[2J\\n\" >&2; exec ") +
                      kSftpServer + "'";
  dropbear_server srv;
  ASSERT_TRUE(srv.start(dir + "/hk", noisy, dir + "/dropbear.log")) << sshd_run("cat " + dir + "/dropbear.log");
  std::string settings = dir + "/settings.json";
  std::ofstream(settings) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv.port() << R"(,"UserName":")"
                          << u.name() << R"(","PrivateKeyFile":")" << key << R"("})";

  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, dir,
                              {"--known-hosts", dir + "/known_hosts", "--accept-new", "--settings", settings, "cat",
                               u.home() + "/hello.txt"},
                              in[0], &ofd, &efd);
  close(in[0]);
  close(in[1]);
  ASSERT_GT(pid, 0);
  cli_test::result r = cli_test::collect(pid, ofd, efd, 60000);
  EXPECT_EQ(r.code, 0) << r.err << "\n" << sshd_run("cat " + dir + "/dropbear.log");
  EXPECT_EQ(r.out, "hello through dropbear\n");
  EXPECT_NE(r.err.find("bash: no job control in this shell?[2J\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape reached the terminal";
  srv.stop();
  tmp.remove();
}

}  // namespace
