// twsftp as a well-behaved command-line tool around a fake tree: a reader
// that goes away ends it quietly, as it ends cat.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_process.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";

const char *kTree = R"({"root":[{"name":"gen.bin","size":20000000},{"name":"endless"}]})";

class CliGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    char tmpl[] = "/tmp/twsftp-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree.json";
    std::ofstream(tree_) << kTree;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_, tree_;
};

// Reads a little of the child's output, closes the pipe as `| head -c` would,
// and returns the child's error output and how it ended.
cli_test::result read_then_close(pid_t pid, int ofd, int efd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t k = read(ofd, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  close(ofd);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  cli_test::result r = cli_test::collect(pid, devnull, efd, 30000);
  r.out = got;
  return r;
}

TEST_F(CliGuest, ClosedOutputPipeEndsQuietlyBySigpipe) {
  // The child starts with SIGPIPE ignored, as some hosts leave it: the
  // client must put the default behaviour back for its output.
  for (bool inherited_ignore : {false, true}) {
    SCOPED_TRACE(inherited_ignore ? "inherited SIG_IGN" : "inherited SIG_DFL");
    struct sigaction old{}, sa{};
    sa.sa_handler = inherited_ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);
    int ofd = -1, efd = -1;
    pid_t pid = cli_test::spawn(kBin, dir_, {"--fake", tree_, "cat", "/endless"}, -1, &ofd, &efd);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_GT(pid, 0);
    cli_test::result r = read_then_close(pid, ofd, efd, 1000);
    EXPECT_GE(r.out.size(), 1000u);
    EXPECT_EQ(r.code, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
