// The transport client against Dropbear holding nothing but an ECDSA host
// key of each curve: the key is negotiated, its signature verified, and the
// fingerprint is the one ssh-keygen prints for Dropbear's public key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ssh/client_state.h"
#include "ssh_record.h"
#include "child_stop.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

const char* const DROPBEAR = "/usr/sbin/dropbear";
const char* const DROPBEARKEY = "/usr/bin/dropbearkey";

// A free loopback port (the kernel's pick, released for the server).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Dropbear in the foreground on 127.0.0.1 with one host key, stopped by pid.
struct dropbear_server {
  pid_t pid = -1;
  int port = 0;
  // The server's log goes to `log`.
  bool start(const std::string& key, const std::string& log) {
    port = free_port();
    if (port == 0) return false;
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    pid = fork();
    if (pid == 0) {
      // The server starts with no signal blocked, whatever the test's mask.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(DROPBEAR, DROPBEAR, "-F", "-E", "-s", "-r", key.c_str(), "-p", listen.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when it accepts a connection.
    for (int i = 0; i < 200 && pid > 0; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      usleep(20000);
    }
    return false;
  }
  ~dropbear_server() { tw_test::stop_child(pid); }
};

class DropbearInterop : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { twsshc_disconnect(&C); }
};

TEST_P(DropbearInterop, OnlyEcdsaHostKey) {
  if (access(DROPBEAR, X_OK) != 0 || access(DROPBEARKEY, X_OK) != 0) GTEST_SKIP() << "Dropbear is not installed";
  const int bits = GetParam();
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-dropbear"));
  const std::string key = tmp.path() + "/host_ecdsa";
  int st = 0;
  sshd_run(std::string(DROPBEARKEY) + " -t ecdsa -s " + std::to_string(bits) + " -f " + key + " >/dev/null 2>&1",
           &st);
  ASSERT_EQ(st, 0) << "dropbearkey failed";
  // The public key line, and its fingerprint as ssh-keygen prints it.
  const std::string pub = tmp.path() + "/host_ecdsa.pub";
  sshd_run(std::string(DROPBEARKEY) + " -y -f " + key + " | grep '^ecdsa-' > " + pub, &st);
  ASSERT_EQ(st, 0);
  std::string fp = sshd_run("ssh-keygen -lf " + pub + " | awk '{print $2}'", &st);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;

  dropbear_server srv;
  ASSERT_TRUE(srv.start(key, tmp.path() + "/dropbear.log")) << "dropbear did not start";
  ASSERT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port, nullptr, 30000), 0) << twsshc_last_error(&C);
  char want[48];
  std::snprintf(want, sizeof want, "hostkey=ecdsa-sha2-nistp%d,", bits);
  EXPECT_NE(std::string(twsshc_negotiated(&C)).find(want), std::string::npos) << twsshc_negotiated(&C);
  EXPECT_EQ(std::string(twsshc_host_fingerprint(&C)), fp);
  // A pinned fingerprint of that key connects; a wrong one does not.
  twsshc_disconnect(&C);
  EXPECT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port, fp.c_str(), 30000), 0) << twsshc_last_error(&C);
  twsshc_disconnect(&C);
  std::string wrong = fp;
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  // The server also lists RSA, for which it has no key and hangs up when
  // asked: the mismatch of the ECDSA key stays the answer.
  EXPECT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port, wrong.c_str(), 30000), TWSSHC_E_HOSTKEY);
  EXPECT_NE(std::string(twsshc_last_error(&C)).find("HOSTKEY_CHANGED"), std::string::npos) << twsshc_last_error(&C);
}

INSTANTIATE_TEST_SUITE_P(Curves, DropbearInterop, ::testing::Values(256, 384, 521),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

}  // namespace
