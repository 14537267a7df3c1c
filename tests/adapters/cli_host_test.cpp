// The twsftp commands built on the adapters ("host", "browse"), run as a
// user would run them, against a fake tree.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "adapters_fixture.h"

namespace {

// The code stays -1 when the pipe could not be made or the child did not exit by itself, so it
// matches no exit status a test expects.
struct result {
  int code = -1;
  std::string out;
};

std::string tool() { return std::string(TW_BINARY_DIR) + "/twsftp"; }

// Runs the tool in a forked child whose stdout is a pipe, reads that pipe to its end, then reaps
// the child for its exit status.
result run(const std::vector<std::string> &args) {
  result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Diagnostics are dropped, so the tests compare stdout alone. 127 marks a child that never
    // became the tool, here or when execv returns.
    if (!freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char *> argv;
    std::string exe = tool();
    argv.push_back(exe.data());
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent's copy of the write end has to go first: while it is open, read would never report
  // the end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  // Waiting comes after the drain, since a child with more output than the pipe holds would block
  // in write and never exit.
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CliHost : public ::testing::Test {
 protected:
  // A skip leaves tree_path empty, which is how TearDown knows there is no file to remove.
  void SetUp() override {
    if (access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << "twsftp is not built";
    char tmpl[] = "/tmp/tw-cli-host-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    tree_path = tmpl;
    // The temporary stream is closed at the end of this statement, so the tree is fully on disk
    // before a test starts the tool.
    std::ofstream(tree_path) << adapters_test::small_tree();
  }
  void TearDown() override {
    if (!tree_path.empty()) unlink(tree_path.c_str());
  }
  std::string tree_path;
};

TEST_F(CliHost, HandlerCommands) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;  // empty: only checked to start with "{"
  } cases[] = {
      {{"host", "list", "/media/music"},
       0,
       "{\"path\":\"/media/music\",\"items\":[{\"name\":\"a.mp3\",\"path\":\"/media/music/a.mp3\",\"folder\":false,"
       "\"size\":1234,\"mtime_ms\":1600000000000},{\"name\":\"b b.mp3\",\"path\":\"/media/music/b b.mp3\","
       "\"folder\":false,\"size\":5,\"mtime_ms\":1600000000000}]}\n"},
      {{"host", "stream", "{\"path\":\"/top.txt\"}"}, 0, "{\"url\":\"sftp://fake@fake/top.txt\",\"size\":3}\n"},
      {{"host", "stream", "{\"path\":\"/media\",\"folder\":true}"},
       1,
       "{\"error\":\"entry is a folder: a folder has no stream URL\"}\n"},
      {{"host", "list", "/nope"}, 1, "{\"error\":\"folder /nope: status NO_SUCH_FILE: no such path\"}\n"},
      {{"host", "validate"}, 0, ""},
      {{"host"}, 2, ""},
      {{"host", "stream"}, 2, ""},
      {{"host", "dance"}, 2, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--fake", tree_path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = run(args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // With no expected text, a run that should succeed is checked for its opening members, and a
    // failing one for its exit code alone.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    } else if (c.code == 0) {
      EXPECT_EQ(r.out.rfind("{\"RuntimeType\":\"SFTP\",\"ID\":\"", 0), 0u) << r.out;
    }
  }
}

// A listing larger than the first buffer is printed whole: the retry uses
// the size the handler names.
TEST_F(CliHost, HostListOfABigFolderIsWhole) {
  // Opening the stream truncates the file, so the big tree replaces the one from SetUp.
  std::ofstream(tree_path) << adapters_test::big_tree(5000, 20);
  result r = run({"--fake", tree_path, "host", "list", "/big"});
  ASSERT_EQ(r.code, 0);
  // Names of 27 bytes and paths of 32 alone give 5000 * 59 = 295000 bytes, well past 65536.
  ASSERT_GT(r.out.size(), 1u << 16);
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(r.out.c_str(), d, false));
  ASSERT_TRUE(d["items"].IsArray());
  EXPECT_EQ(d["items"].Size(), 5000u);
}

TEST_F(CliHost, BrowsePrintsEachPage) {
  // The folder's third entry, .hidden, is neither printed nor counted, so page 2 is full yet
  // announces no more.
  result r = run({"--fake", tree_path, "browse", "/media/music", "--page-size", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "page 1: 1 entries, more follow\n"
            "-         1234  /media/music/a.mp3\n"
            "page 2: 1 entries\n"
            "-            5  /media/music/b b.mp3\n"
            "total: 2 entries, 0 rejected\n");
  r = run({"--fake", tree_path, "browse", "/"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "page 1: 3 entries\n"
            "d            -  /media\n"
            "d            -  /other\n"
            "-            3  /top.txt\n"
            "total: 3 entries, 0 rejected\n");
  EXPECT_EQ(run({"--fake", tree_path, "browse", "/nope"}).code, 1);
  EXPECT_EQ(run({"--fake", tree_path, "browse", "--page-size", "0"}).code, 2);
  EXPECT_EQ(run({"--fake", tree_path, "browse", "/a", "/b"}).code, 2);
}

}  // namespace
