// twsftp as a well-behaved command-line tool around a fake tree: a reader
// that goes away ends it quietly, as it ends cat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "test_files.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";

const char *kTree = R"({"root":[{"name":"gen.bin","size":20000000},{"name":"endless"},)"
                    R"({"name":"csi\u009b2J\u0085x","text":"c"}]})";

class CliGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    ASSERT_TRUE(tmp_.make("twsftp-guest"));
    dir_ = tmp_.path();
    tree_ = dir_ + "/tree.json";
    std::ofstream(tree_) << kTree;
  }
  tw_test::temp_dir tmp_;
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

// Runs twsftp with args in the test folder; a child still running after
// 25 s is ended by SIGALRM, so a blocked open shows as code 128 + SIGALRM
// instead of hanging the test.
cli_test::result run_bounded(const std::string &dir, const std::vector<std::string> &args) {
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, dir, args, -1, &ofd, &efd, 25);
  if (pid < 0) return {};
  return cli_test::collect(pid, ofd, efd, 30000);
}

// Files that would block or never end are refused at once, as the key file
// is: a FIFO without a writer, a device.
TEST_F(CliGuest, SettingsAndFakeTreeMustBeRegularFiles) {
  const std::string fifo = dir_ + "/in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    const char *option;
    std::string path;
    const char *says;
  } cases[] = {
      {"--settings", fifo, "settings is not a regular file: "},
      {"--settings", "/dev/zero", "settings is not a regular file: "},
      {"--fake", fifo, "fake tree is not a regular file: "},
      {"--fake", "/dev/zero", "fake tree is not a regular file: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.path);
    cli_test::result r = run_bounded(dir_, {c.option, c.path, "ls", "/"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.says + c.path), std::string::npos) << r.err;
  }
}

// The password file may be a pipe another program writes; it is read
// within a bound of time and of size.
TEST_F(CliGuest, PasswordFileMayBeAPipeBoundedInTimeAndSize) {
  const std::string fifo = dir_ + "/pw.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nothing listens on port 1: the run ends at the connect, after the
  // password was read.
  const std::vector<std::string> args = {"--password-file", fifo, "-o", "TimeoutMs=2000", "u@127.0.0.1:1", "ls", "/"};
  {
    SCOPED_TRACE("a writer that comes late");
    std::thread writer([&fifo] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!write(fd, "secret\n", 7);
      close(fd);
    });
    cli_test::result r = run_bounded(dir_, args);
    writer.join();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.find("cannot read password file"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("no writer at all");
    cli_test::result r = run_bounded(dir_, args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read password file " + fifo + ": " + std::strerror(ETIMEDOUT)), std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("a device without end");
    std::vector<std::string> dev = args;
    dev[1] = "/dev/zero";
    cli_test::result r = run_bounded(dir_, dev);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read password file /dev/zero: " + std::string(std::strerror(EFBIG))),
              std::string::npos)
        << r.err;
  }
}

// JSON output escapes the C1 controls as the text output replaces them: no
// raw U+009B (a terminal's control sequence introducer) in either.
TEST_F(CliGuest, JsonOutputEscapesC1Controls) {
  cli_test::result j = run_bounded(dir_, {"--fake", tree_, "ls", "--json", "/"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_NE(j.out.find("csi\\u009b2J\\u0085x"), std::string::npos) << j.out;
  EXPECT_EQ(j.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(j.out.find("\xc2\x85"), std::string::npos);
  cli_test::result t = run_bounded(dir_, {"--fake", tree_, "ls", "/"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out.find("\xc2\x9b"), std::string::npos) << t.out;
}

// A usage error that echoes the user's argument shows its control bytes as
// '?', never raw.
TEST_F(CliGuest, UsageErrorsNeutraliseWhatTheyEcho) {
  struct {
    std::vector<std::string> args;
    const char *shows;
  } cases[] = {
      {{"--fake", tree_, "no\x1b[2Jcmd"}, "twsftp: no?[2Jcmd"},
      {{"--bogus\x1b]0;t\x07"}, "unknown option --bogus?]0;t?"},
      {{"--fake", tree_, "ls", "--x\xc2\x9b"}, "ls: bad arguments"},
      {{"u@h\x1b:99999", "ls"}, "u@h?:99999"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shows);
    cli_test::result r = run_bounded(dir_, c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  }
  // A path echoed by a failure is neutralised too.
  cli_test::result r = run_bounded(dir_, {"--settings", dir_ + "/no\x1b[1mfile", "ls", "/"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("no?[1mfile"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
