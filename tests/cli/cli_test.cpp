// The twsftp command-line client, run as a process against a fake tree.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "twsftpc.h"

namespace {

// Runs the built twsftp program with a JSON file standing in for the remote tree, so no server is
// needed, and checks exit codes, output and the files left behind. The fixture makes a fresh
// folder for each test with the tree file in it. fake() puts the tree option in front of the
// arguments, run() starts the program in that folder and waits for its result, and files() and
// slurp() look at what it left. The exit codes follow one scheme: 0 for success, 1 for a failed
// operation, 2 for wrong usage.
const std::string kBin = TW_BINARY_DIR "/twsftp";

// The entries differ in what they give: a text, a size alone, neither of the two, children or a
// link target. Times are in seconds and come out in milliseconds, and entries without one show
// 1600000000000. The names ".hidden" and ".." do not appear in the listing expected below.
const char *kTree = R"({"root":[
  {"name":"docs","mtime":1700000000,"children":[{"name":"note.txt","text":"hello world\n","mtime":1700000001}]},
  {"name":"gen.bin","size":100000},
  {"name":"endless"},
  {"name":"link","target":"/docs/note.txt"},
  {"name":".hidden","text":"x"},
  {"name":"tab\tname","text":"t"},
  {"name":"..","children":[{"name":"up.txt","text":"u"}]}
]})";

using cli_test::result;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    char tmpl[] = "/tmp/twsftp-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree.json";
    std::ofstream(tree_) << kTree;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // This removes plain files only. A test that makes a subfolder has to empty and remove it
    // itself, or the rmdir below fails and the folder stays in /tmp.
    for (const std::string &f : files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  // Names in the test folder (dot files included).
  std::vector<std::string> files() const {
    // The names come in whatever order readdir gives, so a caller that expects several has to sort
    // them. A folder that cannot be opened gives an empty list.
    std::vector<std::string> v;
    DIR *d = opendir(dir_.c_str());
    if (!d) return v;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
    return v;
  }

  pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd) {
    // With -1 as input the child reads /dev/null, so it meets the end of its input at once and
    // cannot wait for a terminal.
    return cli_test::spawn(kBin, dir_, args, -1, out_fd, err_fd);
  }

  // Runs twsftp in the test folder and collects its output and exit code.
  result run(const std::vector<std::string> &args) {
    int ofd = -1, efd = -1;
    pid_t pid = spawn(args, &ofd, &efd);
    // The code in an empty result is -1, which no exit status can equal, so a failed start cannot
    // pass for an expected exit.
    if (pid < 0) return result{};
    return cli_test::collect(pid, ofd, efd, 30000);
  }
  result fake(std::vector<std::string> args) {
    // The arguments are taken by value, so the caller's list stays as it was when the two options
    // are put in front.
    args.insert(args.begin(), {"--fake", tree_});
    return run(args);
  }
  std::string slurp(const std::string &name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_, tree_;
};

TEST_F(Cli, ListJsonIsTheLibraryTextExactly) {
  result r = fake({"ls", "--json", "/"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Folders carry no size, and neither does "endless", which has none to tell. The link shows 12
  // bytes and the time of note.txt, so it is described by its target. The tab in the last name
  // comes out as a JSON escape.
  EXPECT_EQ(r.out,
            R"({"path":"/","items":[)"
            R"({"name":"docs","path":"/docs","folder":true,"mtime_ms":1700000000000},)"
            R"({"name":"gen.bin","path":"/gen.bin","folder":false,"size":100000,"mtime_ms":1600000000000},)"
            R"({"name":"endless","path":"/endless","folder":false,"mtime_ms":1600000000000},)"
            R"({"name":"link","path":"/link","folder":false,"size":12,"mtime_ms":1700000001000},)"
            R"({"name":"tab\u0009name","path":"/tab\u0009name","folder":false,"size":1,"mtime_ms":1600000000000}]})"
            "\n");
  EXPECT_EQ(r.err, "");

  result t = fake({"ls", "/"});
  EXPECT_EQ(t.code, 0);
  EXPECT_NE(t.out.find("tab?name"), std::string::npos) << t.out;  // control bytes never reach the terminal
  EXPECT_EQ(t.out.find('\t'), std::string::npos);
  EXPECT_NE(t.out.find("100000"), std::string::npos);
}

TEST_F(Cli, PathQueriesAndSession) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"stat", "--json", "/docs/note.txt"},
       R"({"path":"/docs/note.txt","folder":false,"size":12,"mtime_ms":1700000001000,"permissions":33188})"
       "\n"},
      {{"readlink", "/link"}, "/docs/note.txt\n"},
      {{"realpath", "docs//"}, "/docs\n"},
      {{"cat", "/docs/note.txt"}, "hello world\n"},
      {{"cat", "/link"}, "hello world\n"},
      {{"sha256", "/docs/note.txt"}, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447\n"},
      {{"sha256", "/gen.bin"}, "920fea0c0d14e40b13cfb81b6ae08485c72f60a618f6394495742e55a33e8814\n"},
  };
  // The expected permissions 33188 are octal 100644, a regular file with rw-r--r--. The row with
  // "docs//" shows a relative path being taken from the root and its extra slashes dropped.
  for (const auto &c : cases) {
    result r = fake(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  result s = fake({"session"});
  EXPECT_EQ(s.code, 0);
  // rfind with position 0 looks for a match at the start only, so this is a prefix test that
  // leaves the rest of the session text open.
  EXPECT_EQ(s.out.rfind(R"({"connected":true,"host":"fake",)", 0), 0u) << s.out;
  EXPECT_NE(s.out.find(R"("fingerprint":"SHA256:fake")"), std::string::npos);
}

TEST_F(Cli, CatWritesExactlyTheFileBytes) {
  result r = fake({"--pipeline", "3", "cat", "/gen.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 100000u);
  // The expected byte is the low 8 bits of the sum: 93 at position 0, 100 at position 1 and 94 at
  // position 256. The term p / 256 makes neighbouring blocks of 256 bytes differ, so blocks that
  // arrive twice or in the wrong order are noticed.
  for (size_t p = 0; p < r.out.size(); ++p)
    ASSERT_EQ(static_cast<unsigned char>(r.out[p]), static_cast<unsigned char>(7 * p + p / 256 + 31 * 3)) << p;
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, CatReadsOnlyTheRangeAskedFor) {
  // gen.bin's bytes come from the fake server's pattern; the whole file is
  // the reference every range is cut from.
  result whole = fake({"cat", "/gen.bin"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  ASSERT_EQ(whole.out.size(), 100000u);
  struct {
    std::vector<std::string> args;
    size_t from, n;
  } cases[] = {
      {{"cat", "--offset", "1000", "--length", "5000", "/gen.bin"}, 1000, 5000},
      {{"cat", "--offset=99990", "/gen.bin"}, 99990, 10},
      {{"cat", "--length=0", "/gen.bin"}, 0, 0},
      {{"cat", "--range", "65530-65545", "/gen.bin"}, 65530, 16},
      {{"cat", "--range=-100", "/gen.bin"}, 99900, 100},
      {{"cat", "--range", "-200000", "/gen.bin"}, 0, 100000},
      {{"cat", "--range", "99000-", "/gen.bin"}, 99000, 1000},
      {{"cat", "--range", "99999-200000", "/gen.bin"}, 99999, 1},
      {{"cat", "--offset", "100000", "/gen.bin"}, 100000, 0},
      // Past the end: nothing, at once (no request is left unanswered).
      {{"cat", "--offset", "100001", "/gen.bin"}, 100000, 0},
      {{"cat", "--range", "250000-300000", "/gen.bin"}, 100000, 0},
      // The option before the command, with a URL that names the file.
      {{"--range", "10-19", "sftp://h/gen.bin"}, 10, 10},
  };
  for (const auto &c : cases) {
    result r = fake(c.args);
    std::string what;
    for (const auto &w : c.args) what += w + " ";
    EXPECT_EQ(r.code, 0) << what << ": " << r.err;
    EXPECT_TRUE(r.out == whole.out.substr(c.from, c.n)) << what << ": " << r.out.size() << " bytes";
  }
  for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
           {"cat", "--range", "5-2", "/gen.bin"}, {"cat", "--range", "x", "/gen.bin"},
           {"cat", "--offset", "-1", "/gen.bin"}, {"cat", "--offset"}, {"--range", "1-2", "ls"}}) {
    result r = fake(bad);
    EXPECT_EQ(r.code, 2) << bad[1] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, GetResumesKeepsTimesAndFetchesFolders) {
  const std::string whole = fake({"cat", "/gen.bin"}).out;
  // -C goes on from the end of a partial file whose last bytes match.
  std::ofstream(dir_ + "/part.bin", std::ios::binary) << whole.substr(0, 70001);
  result resumed = fake({"get", "-C", "/gen.bin", "part.bin"});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "920fea0c0d14e40b13cfb81b6ae08485c72f60a618f6394495742e55a33e8814  part.bin\n");
  EXPECT_TRUE(slurp("part.bin") == whole);
  // A file that differs, or is longer, is left as it is.
  std::string other = whole.substr(0, 5000);
  other[4999] ^= 1;
  for (const std::string &mine : {other, whole + "tail"}) {
    std::ofstream(dir_ + "/part.bin", std::ios::binary | std::ios::trunc) << mine;
    result r = fake({"get", "--continue", "/gen.bin", "part.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not resuming"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp("part.bin") == mine);
  }
  EXPECT_EQ(fake({"get", "-C", "--force", "/gen.bin", "part.bin"}).code, 2);
  unlink((dir_ + "/part.bin").c_str());

  // -p keeps the remote modification time.
  result kept = fake({"get", "-p", "/docs/note.txt", "note.txt"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000001);
  unlink((dir_ + "/note.txt").c_str());

  // -r copies a folder tree; hidden names come along, links are skipped
  // (a link to a folder above would otherwise never end).
  const std::string tree_file = dir_ + "/small-tree.json";
  std::ofstream(tree_file) << R"({"root":[{"name":"top","children":[
      {"name":"a.txt","text":"A"},{"name":".dot","text":"D"},
      {"name":"sub","children":[{"name":"b.txt","text":"B"},{"name":"up","target":"/top"}]},
      {"name":"to-a","target":"/top/a.txt"}]}]})";
  result tree = run({"--fake", tree_file, "get", "-r", "/top", "copy"});
  EXPECT_EQ(tree.code, 0) << tree.err;
  EXPECT_EQ(slurp("copy/a.txt"), "A");
  EXPECT_EQ(slurp("copy/.dot"), "D");
  EXPECT_EQ(slurp("copy/sub/b.txt"), "B");
  EXPECT_NE(tree.err.find("skipping the link /top/sub/up"), std::string::npos) << tree.err;
  EXPECT_NE(tree.err.find("skipping the link /top/to-a"), std::string::npos) << tree.err;
  EXPECT_NE(access((dir_ + "/copy/to-a").c_str(), F_OK), 0);
  EXPECT_NE(tree.out.find("  copy/sub/b.txt\n"), std::string::npos) << tree.out;
  // Into an existing folder, under the remote name (copy/sub) again: the
  // first existing file stops it without --force; -C finds it complete.
  result again = run({"--fake", tree_file, "get", "-r", "/top/sub", "copy"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("copy/sub/b.txt exists"), std::string::npos) << again.err;
  EXPECT_EQ(run({"--fake", tree_file, "get", "-r", "-C", "/top/sub", "copy"}).code, 0);
  EXPECT_EQ(std::system(("rm -rf '" + dir_ + "/copy'").c_str()), 0);
}

TEST_F(Cli, GetDownloadsAndNeverOverwritesUnlessForced) {
  result r = fake({"get", "/gen.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The digest is the one the sha256 command gives for the same file, followed by two spaces and
  // the local name.
  EXPECT_EQ(r.out, "920fea0c0d14e40b13cfb81b6ae08485c72f60a618f6394495742e55a33e8814  gen.bin\n");
  EXPECT_EQ(slurp("gen.bin").size(), 100000u);
  EXPECT_EQ(r.err, "");  // no progress bar when standard error is not a terminal

  std::ofstream(dir_ + "/mine.txt") << "keep me";
  result again = fake({"get", "/docs/note.txt", "mine.txt"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  // The refusal has to come before the file is opened for writing, so the old text must still be
  // there.
  EXPECT_EQ(slurp("mine.txt"), "keep me");

  result forced = fake({"get", "--force", "/docs/note.txt", "mine.txt"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(slurp("mine.txt"), "hello world\n");

  // An existing folder as LOCAL receives the file under its remote base name.
  ASSERT_EQ(mkdir((dir_ + "/into").c_str(), 0755), 0);
  result into = fake({"get", "/link", "into"});
  EXPECT_EQ(into.code, 0) << into.err;
  EXPECT_EQ(slurp("into/link"), "hello world\n");
  // TearDown cannot remove a folder or what is in it, and files() below would list "into" as well.
  unlink((dir_ + "/into/link").c_str());
  rmdir((dir_ + "/into").c_str());

  // A failed download leaves neither the final name nor a temporary file.
  result missing = fake({"get", "/docs/missing.txt"});
  EXPECT_EQ(missing.code, 1);
  std::vector<std::string> left = files();
  // readdir promises no order, so the names are sorted before the comparison. The exact list also
  // shows that no temporary name is left from any of the downloads above.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"gen.bin", "mine.txt", "tree.json"}));
}

// An endless file keeps the download running until it is interrupted; the
// signal ends the client with 128 + its number and the temporary file gone.
TEST_F(Cli, GetWritesATemporaryNameUntilDone) {
  struct {
    int sig;
    int code;
  } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sig);
    int ofd = -1, efd = -1;
    pid_t pid = spawn({"--fake", tree_, "get", "/endless"}, &ofd, &efd);
    ASSERT_GT(pid, 0);
    std::string tmp;
    for (int i = 0; i < 200 && tmp.empty(); ++i) {
      usleep(20000);
      for (const std::string &f : files())
        if (f.rfind(".endless.twsftp-", 0) == 0) tmp = f;
    }
    EXPECT_FALSE(tmp.empty()) << "no temporary file appeared";
    struct stat st{};
    EXPECT_NE(lstat((dir_ + "/endless").c_str(), &st), 0) << "the final name must not exist before the end";
    kill(pid, c.sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ofd);
    close(efd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(files(), (std::vector<std::string>{"tree.json"}));
  }
}

// A server that accepts the connection and never speaks: the client waits
// in the version exchange (TimeoutMs is a minute), and a signal still ends
// it at once, through its handlers (which remove a temporary file), with
// exit code 128 + the signal.
TEST_F(Cli, SignalsEndAStalledConnect) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al), 0);
  std::ofstream(dir_ + "/pw") << "pw\n";
  const std::string dest = "u@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int ofd = -1, efd = -1;
    pid_t pid = spawn({"-o", "TimeoutMs=60000", "--password-file", "pw", dest, "ls", "/"}, &ofd, &efd);
    ASSERT_GT(pid, 0);
    usleep(300000);
    kill(pid, sig);
    // An exit of its own (its handlers ran), not death by the signal.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(ofd);
    close(efd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + sig);
  }
  close(ls);
}

// Names, link targets and listings from the server never carry control
// characters to the terminal: escape sequences (OSC, CSI, C1) and
// bidirectional overrides become '?'. A dangling link is listed as a link.
TEST_F(Cli, ServerTextIsNeutralisedAndDanglingLinksShowAsLinks) {
  const std::string tree = dir_ + "/hostile.json";
  std::ofstream(tree) << R"({"root":[
    {"name":"t\u001b]0;owned\u0007x","text":"1"},
    {"name":"c\u001b[2Jy","text":"2"},
    {"name":"c1\u009b31m","text":"3"},
    {"name":"bidi\u202etxt.exe","text":"4"},
    {"name":"esc-link","target":"/\u001b[31mred"},
    {"name":"dead","target":"/nowhere"}
  ]})";
  const char *bad[] = {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"};
  result l = run({"--fake", tree, "ls", "/"});
  EXPECT_EQ(l.code, 0) << l.err;
  result rl = run({"--fake", tree, "readlink", "/esc-link"});
  EXPECT_EQ(rl.code, 0) << rl.err;
  EXPECT_EQ(rl.out, "/?[31mred\n");
  result st = run({"--fake", tree, "stat", "/esc-link"});  // NO_SUCH_FILE: the error text is printed
  EXPECT_EQ(st.code, 1);
  for (const result *r : {&l, &rl, &st})
    for (const char *b : bad) {
      EXPECT_EQ(r->out.find(b), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find(b), std::string::npos) << r->err;
    }
  for (const char *shown : {"t?]0;owned?x", "c?[2Jy", "c1?31m", "bidi?txt.exe"})
    EXPECT_NE(l.out.find(shown), std::string::npos) << shown << " in " << l.out;
  // The dangling link: type "l", no size (its own size is not a file's).
  size_t at = l.out.find("  dead\n");
  ASSERT_NE(at, std::string::npos) << l.out;
  std::string line = l.out.substr(l.out.rfind('\n', at) + 1, at - l.out.rfind('\n', at) + 5);
  EXPECT_EQ(line.substr(0, 2), "l ") << line;
  EXPECT_NE(line.find(" - "), std::string::npos) << line;
}

// A key file must be a regular file: a FIFO (which would block the open
// forever) or a device is refused at once.
TEST_F(Cli, KeyFileMustBeARegularFile) {
  const std::string fifo = dir_ + "/key.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &key : {fifo, std::string("/dev/zero")}) {
    result r = run({"-i", key, "u@127.0.0.1:1", "ls", "/"});
    EXPECT_EQ(r.code, 1) << key;
    EXPECT_NE(r.err.find("PrivateKeyFile is not a regular file"), std::string::npos) << r.err;
  }
  unlink(fifo.c_str());
}

TEST_F(Cli, GetRefusesADefaultNameThatIsNotAPlainFileName) {
  // No local name is given, so it has to come from the remote path. "/" and "//" have no last
  // part, and the other two end in "..", which names a folder. All count as wrong usage, and
  // nothing may be written.
  for (const char *path : {"/", "/..", "/docs/..", "//"}) {
    result r = fake({"get", path});
    EXPECT_EQ(r.code, 2) << path << ": " << r.err;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"tree.json"}));
}

TEST_F(Cli, UsageErrorsExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--fake", tree_},
      {"--fake", tree_, "nosuchcommand"},
      {"--fake", tree_, "--bogus", "ls"},
      {"--fake", tree_, "--pipeline", "0", "ls"},
      {"--fake", tree_, "--pipeline", "65", "ls"},
      {"--fake", tree_, "--pipeline", "x", "ls"},
      {"--fake", tree_, "--settings", tree_, "ls"},
      {"ls"},
      {"--fake", tree_, "stat"},
      {"--fake", tree_, "cat", "/a", "/b"},
      {"--fake", tree_, "ls", "--bogus"},
      {"--fake", tree_, "session", "extra"},
      {"--fake"},
      {"--fake", tree_, "--password-stdin=yes", "ls"},
      {"--fake", tree_, "-x", "ls"},
      {"--fake", tree_, "--pipeline"},
  };
  for (const auto &args : cases) {
    result r = run(args);
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << ": " << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST_F(Cli, OptionsTakeTheirValueJoinedOrSeparate) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--fake=" + tree_, "--pipeline=2", "cat", "/docs/note.txt"},
                                               std::vector<std::string>{"--pipeline", "2", "--fake", tree_, "cat", "/docs/note.txt"}}) {
    result r = run(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "hello world\n") << args[0];
  }
  // The parsing stops at the command: what follows belongs to the command.
  result r = fake({"ls", "--pipeline=2"});
  EXPECT_EQ(r.code, 2) << r.err;
}

TEST_F(Cli, HelpAndVersionAnswerOnStandardOutput) {
  for (const char *h : {"-h", "--help"}) {
    result r = run({h});
    EXPECT_EQ(r.code, 0) << h;
    EXPECT_EQ(r.err, "");
    for (const char *want : {"usage: twsftp", "--pipeline N", "--password-stdin", "get [--force|-C] [-p] [-r] PATH [LOCAL]"})
      EXPECT_NE(r.out.find(want), std::string::npos) << h << " lacks " << want << ":\n" << r.out;
  }
  result v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  // The client's version first, then the library's, the crypto path and the
  // dependencies'.
  EXPECT_EQ(v.out.substr(0, v.out.find('\n') + 1), std::string("twsftp ") + twsftpc_version() + "\n");
  for (const std::string &want : {std::string("library ") + twsftpc_version(), std::string("crypto: "),
                                 std::string("libsodium "), std::string("RapidJSON ")})
    EXPECT_NE(v.out.find(want), std::string::npos) << want << " missing in:\n" << v.out;
  // The options before them are read first, a later bad one never.
  EXPECT_EQ(run({"--fake", tree_, "--version", "--bogus"}).code, 0);
  EXPECT_EQ(run({"--bogus", "--version"}).code, 2);
}

TEST_F(Cli, DestinationsAndOverridesReachTheSession) {
  // The fake server accepts any login, so the session shows what the command
  // line made of the destination.
  struct {
    std::vector<std::string> args;
    std::string host, user;
    int port;
  } cases[] = {
      {{"media.example"}, "media.example", "fake", 22},
      {{"bob@media.example:2222"}, "media.example", "bob", 2222},
      {{"a@b@10.0.0.1:22"}, "10.0.0.1", "a@b", 22},
      {{"bob@[::1]:2200"}, "::1", "bob", 2200},
      {{"[fe80::1]"}, "fe80::1", "fake", 22},
      {{"fe80::1"}, "fe80::1", "fake", 22},
      {{"sftp://bob@[::1]:2200/docs"}, "::1", "bob", 2200},
      {{"sftp://al%40ice@h.example/"}, "h.example", "al@ice", 22},
      {{"sftp://h.example:2022"}, "h.example", "fake", 2022},
      // The overrides are read after the destination and in order.
      {{"-P", "2300", "bob@h.example:2222"}, "h.example", "bob", 2300},
      {{"-o", "ServerPort=1", "--port=2301", "h.example"}, "h.example", "fake", 2301},
      {{"-o", "username=carol", "-o", "HostName=other.example", "bob@h.example"}, "other.example", "carol", 22},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("session");
    result r = fake(args);
    std::string what = c.args.back();
    ASSERT_EQ(r.code, 0) << what << ": " << r.err;
    EXPECT_NE(r.out.find("\"host\":\"" + c.host + "\""), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.out.find("\"user\":\"" + c.user + "\""), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.out.find("\"port\":" + std::to_string(c.port) + ","), std::string::npos) << what << ": " << r.out;
  }
}

// The session as the fake server reports it: host, user and port.
std::string login_of(const std::string &session_json) {
  auto field = [&](const char *k) {
    size_t at = session_json.find(std::string("\"") + k + "\":");
    if (at == std::string::npos) return std::string("?");
    at += std::strlen(k) + 3;
    size_t end = session_json.find_first_of(",}", at);
    std::string v = session_json.substr(at, end - at);
    if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  return field("user") + "@" + field("host") + ":" + field("port");
}

TEST_F(Cli, SshConfigGivesTheDestinationItsHostUserAndPort) {
  std::ofstream(dir_ + "/cfg") << "# the user's hosts\n"
                                  "Host nas\n"
                                  "  HostName 10.1.2.3\n"
                                  "  user media\n"
                                  "  Port=2200\n"
                                  "Host *.lan !bad.lan\n"
                                  "  HostName %h.example\n"
                                  "  User \"lan user\"  # quoted, then a comment\n"
                                  "Host tv.lan\n"
                                  "  User never  # an earlier block already gave the user\n"
                                  "Match host other\n"
                                  "  Port 1\n"
                                  "Match all\n"
                                  "  Include " << dir_ << "/cfg-m*\n"
                                  "Host *\n"
                                  "  Port 2022\n"
                                  "  ForwardAgent yes  # another client's business\n";
  std::ofstream(dir_ + "/cfg-more") << "Host fallback\n  User from-include\n";
  const std::string F = dir_ + "/cfg";
  struct {
    std::vector<std::string> args;
    std::string login;
  } cases[] = {
      {{"-F", F, "nas"}, "media@10.1.2.3:2200"},
      // The command line wins over the file.
      {{"-F", F, "bob@nas:2300"}, "bob@10.1.2.3:2300"},
      {{"-F", F, "-o", "User=carol", "-o", "port=2400", "nas"}, "carol@10.1.2.3:2400"},
      {{"-F", F, "-P", "2500", "nas"}, "media@10.1.2.3:2500"},
      // Patterns, negation and first-wins.
      {{"-F", F, "tv.lan"}, "lan user@tv.lan.example:2022"},
      {{"-F", F, "bad.lan"}, "fake@bad.lan:2022"},
      {{"-F", F, "other"}, "fake@other:2022"},
      {{"-F", F, "fallback"}, "from-include@fallback:2022"},
      // -F none reads nothing; a URL's host is looked up too.
      {{"-F", "none", "nas"}, "fake@nas:22"},
      {{"-F", F, "sftp://nas/"}, "media@10.1.2.3:2200"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    if (args.back().rfind("sftp://", 0) != 0) args.push_back("session");
    else args = {"-F", F, "sftp://nas/", "session"};
    result r = fake(args);
    ASSERT_EQ(r.code, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(login_of(r.out), c.login) << c.args.back() << ": " << r.out;
  }

  // ~/.ssh/config is read by default, and a missing one is no error.
  const std::string home = dir_ + "/h";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/.ssh").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/.ssh/conf.d").c_str(), 0700), 0);
  // Relative Include names are under ~/.ssh.
  std::ofstream(home + "/.ssh/config") << "Include conf.d/*.conf\n";
  std::ofstream(home + "/.ssh/conf.d/nas.conf") << "Host nas\n HostName 192.0.2.7\n";
  const char *old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  result by_default = fake({"nas", "session"});
  unlink((home + "/.ssh/config").c_str());
  unlink((home + "/.ssh/conf.d/nas.conf").c_str());
  rmdir((home + "/.ssh/conf.d").c_str());
  result missing = fake({"nas", "session"});
  rmdir((home + "/.ssh").c_str());
  rmdir(home.c_str());
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(login_of(by_default.out), "fake@192.0.2.7:22") << by_default.err;
  EXPECT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(login_of(missing.out), "fake@nas:22");

  // A malformed line is named with its file and line; an -F file must exist.
  struct {
    const char *text;
    const char *err;
  } bad[] = {
      {"Host nas\n  Port abc\n", "cfg-bad:2: Port needs a number from 1 to 65535"},
      {"Host\n", "cfg-bad:1: Host needs at least one pattern"},
      {"Host nas\n  User \"open\n", "cfg-bad:2: unterminated quote"},
      {"StrictHostKeyChecking maybe\n", "cfg-bad:1: StrictHostKeyChecking takes"},
      {"Include %s/cfg-bad\n", "Include nested too deeply"},
  };
  for (const auto &b : bad) {
    char text[512];
    std::snprintf(text, sizeof text, b.text, dir_.c_str());
    std::ofstream(dir_ + "/cfg-bad") << text;
    result r = fake({"-F", dir_ + "/cfg-bad", "nas", "session"});
    EXPECT_EQ(r.code, 1) << b.text;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << b.text << ": " << r.err;
  }
  result absent = fake({"-F", dir_ + "/absent-cfg", "nas", "session"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("absent-cfg"), std::string::npos) << absent.err;
}

TEST_F(Cli, SshOptionNamesAndUnknownOnes) {
  // ssh's -o names beside the settings' ones; an unknown one is an error
  // naming it, never ignored.
  EXPECT_EQ(login_of(fake({"-o", "User=u1", "-o", "Port=2001", "-o", "HostName=h1", "x", "session"}).out), "u1@h1:2001");
  result timeout = fake({"-o", "ConnectTimeout=0", "x", "session"});
  EXPECT_EQ(timeout.code, 2) << timeout.err;
  result unknown = fake({"-o", "Compression=yes", "x", "session"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("unknown option -o Compression"), std::string::npos) << unknown.err;
  result strict = fake({"-o", "StrictHostKeyChecking=perhaps", "x", "session"});
  EXPECT_EQ(strict.code, 2);
  // A settings member nothing reads is named (a misspelling would otherwise
  // change nothing unseen); the run goes on.
  std::ofstream(dir_ + "/typo.json") << R"({"HostName":"127.0.0.1","ServerPort":1,"UserName":"u","Password":"p","Timeoutms":5,"resumeMS":0,"id":"x","Colour":"red"})";
  result r = run({"--settings", dir_ + "/typo.json", "ls"});
  EXPECT_NE(r.err.find("unknown member \"Timeoutms\" ignored (did you mean \"TimeoutMs\"?)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown member \"resumeMS\" ignored (did you mean \"ResumeMs\"?)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown member \"id\" ignored (did you mean \"ID\"?)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown member \"Colour\" ignored\n"), std::string::npos) << r.err;
}

TEST_F(Cli, AUrlPathIsTheCommandsPath) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"sftp://h/docs/note.txt"}, "hello world\n"},  // no command: cat
      {{"sftp://h/docs/note.txt", "cat"}, "hello world\n"},
      {{"sftp://h/docs%2Fnote.txt", "cat"}, "hello world\n"},
      {{"sftp://h/docs/note.txt", "sha256"}, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447\n"},
      {{"sftp://h/link", "readlink"}, "/docs/note.txt\n"},
      {{"sftp://h/docs/note.txt", "get", "copy.txt"},
       "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447  copy.txt\n"},
  };
  for (const auto &c : cases) {
    result r = fake(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_EQ(slurp("copy.txt"), "hello world\n");
  result ls = fake({"sftp://h/docs/"});  // a folder: ls
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("note.txt"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("gen.bin"), std::string::npos) << ls.out;
}

TEST_F(Cli, BadDestinationsAndOverridesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"h:0", "ls"},        {"h:65536", "ls"},          {"h:", "ls"},           {"h:x", "ls"},
      {"[::1", "ls"},       {"[::1]x", "ls"},           {"[host]", "ls"},       {"@h", "ls"},
      {"u@", "ls"},         {"http://h/x", "ls"},       {"sftp://h/a?b", "ls"}, {"sftp://h/a%2", "ls"},
      {"sftp://h/a%00b"},   {"sftp://u;fingerprint=x@h/", "ls"},                {"h"},
      {"sftp://h"},         {"-o", "Password=x", "h", "ls"},                    {"-o", "NoSuchKey=1", "h", "ls"},
      {"-o", "TimeoutMs=0", "h", "ls"},                   {"-o", "=1", "h", "ls"}, {"-P", "0", "h", "ls"},
      {"-i"},
  };
  for (const auto &args : cases) {
    result r = fake(args);
    EXPECT_EQ(r.code, 2) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("twsftp: "), std::string::npos) << args[0];
  }
  // No destination, settings file or fake tree: nothing to connect to.
  result r = run({"-P", "22", "ls"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("destination"), std::string::npos) << r.err;
}

TEST_F(Cli, PathsAndListingsAsSftpUsersKnowThem) {
  // The fake server's login folder is "/": relative paths, "." and "~"
  // start there.
  EXPECT_EQ(fake({"pwd"}).out, "/\n");
  for (const char *p : {"docs/note.txt", "~/docs/note.txt", "./docs/note.txt", "/docs/note.txt"}) {
    result r = fake({"cat", p});
    EXPECT_EQ(r.code, 0) << p << ": " << r.err;
    EXPECT_EQ(r.out, "hello world\n") << p;
  }
  // ls of a file lists the file; a listing is sorted by name and hides the
  // dot names unless -a (or --all) shows them.
  result f = fake({"ls", "docs/note.txt"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_NE(f.out.find("12  2023-11-14 22:13  docs/note.txt\n"), std::string::npos) << f.out;
  result plain = fake({"ls"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find(".hidden"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("(1 hidden; ls -a shows them)"), std::string::npos) << plain.out;
  std::vector<size_t> at;
  for (const char *n : {"  docs\n", "  endless\n", "  gen.bin\n", "  link\n", "  tab"}) at.push_back(plain.out.find(n));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << plain.out;
  for (const char *flag : {"-a", "--all", "-a"}) {
    result all = fake({"ls", flag, "/"});
    EXPECT_EQ(all.code, 0) << flag << ": " << all.err;
    EXPECT_NE(all.out.find("  .hidden\n"), std::string::npos) << flag << ": " << all.out;
    EXPECT_EQ(all.out.find("hidden;"), std::string::npos) << flag << ": " << all.out;
  }
  // -l marks links and names their targets (the plain form shows the
  // target's attributes only).
  result lng = fake({"ls", "-l", "/"});
  EXPECT_EQ(lng.code, 0) << lng.err;
  EXPECT_NE(lng.out.find("l                12  2023-11-14 22:13  link -> /docs/note.txt\n"), std::string::npos) << lng.out;
  EXPECT_EQ(plain.out.find("->"), std::string::npos) << plain.out;
  // Failures name the path the command used.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"ls", "nope"}, {"stat", "~/nope"}, {"cat", "nope"}, {"sha256", "/nope"}, {"readlink", "nope"}}) {
    result r = fake(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("twsftp: " + args[0] + " /nope: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(fake({"ls", "-x"}).code, 2);
}

TEST_F(Cli, FailuresExit1WithTheCodeName) {
  std::ofstream(dir_ + "/bad.json") << R"({"root":{}})";
  struct {
    std::vector<std::string> args;
    const char *code_name;
  } cases[] = {
      {{"--fake", tree_, "stat", "/nope"}, "(NOTFOUND)"},
      {{"--fake", tree_, "cat", "/docs"}, "(PERM)"},
      {{"--fake", tree_, "readlink", "/docs"}, "(NOTFOUND)"},
      {{"--fake", tree_, "ls", "/nope"}, "(NOTFOUND)"},
      {{"--fake", dir_ + "/bad.json", "ls"}, "(INVALID_ARG)"},
  };
  for (const auto &c : cases) {
    result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.code_name), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Settings problems are found before any connection is tried.
  std::ofstream(dir_ + "/nokey.json") << R"({"HostName":"127.0.0.1","UserName":"u","PrivateKeyFile":"absent"})";
  for (const std::string &args : {"--fake|" + dir_ + "/absent.json", "--settings|" + dir_ + "/bad.json",
                                  "--settings|" + dir_ + "/nokey.json", "--settings|" + dir_ + "/absent.json"}) {
    size_t bar = args.find('|');
    result r = run({args.substr(0, bar), args.substr(bar + 1), "ls"});
    EXPECT_EQ(r.code, 1) << args << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A settings member of the wrong type is refused, naming the member, before
// any connection is tried; a later file or the command line that gives the
// member a proper value wins as usual.
TEST_F(Cli, SettingsMembersOfTheWrongTypeAreRefused) {
  // Port 1 on loopback: a connect that got that far would be refused at once.
  const std::string host = R"("HostName":"127.0.0.1","ServerPort":1,)";
  struct {
    std::string file;
    std::vector<std::string> more;  // options after the settings file
    std::string says;
  } cases[] = {
      {R"({"HostName":"127.0.0.1","ServerPort":true,"UserName":7})", {},
       "twsftp: settings: ServerPort must be an integer or a string of digits\n"},
      {"{" + host + R"("UserName":7})", {}, "twsftp: settings: UserName must be a string\n"},
      // A destination without a user would otherwise fill in the login name.
      {R"({"UserName":7})", {"127.0.0.1:1"}, "twsftp: settings: UserName must be a string\n"},
      {"{" + host + R"("UserName":"u","TimeoutMs":"5000"})", {}, "twsftp: settings: TimeoutMs must be an integer\n"},
      {"{" + host + R"("UserName":"u","Password":["x"]})", {}, "twsftp: settings: Password must be a string\n"},
      {"{" + host + R"("UserName":"u","PrivateKeyFile":{"path":"k"}})", {},
       "twsftp: settings: PrivateKeyFile must be a string\n"},
      {"{" + host + R"("UserName":"u","HostFingerprint":"a\u0000b"})", {},
       "twsftp: settings: HostFingerprint contains a NUL byte\n"},
  };
  const std::string file = dir_ + "/typed.json";
  for (const auto &c : cases) {
    std::ofstream(file, std::ios::trunc) << c.file;
    std::vector<std::string> args = {"--settings", file};
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.push_back("ls");
    result r = run(args);
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.err, c.says) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
  }

  // The merged members are checked: a later file's or the command line's
  // proper value replaces the wrong one, and the connect is tried.
  std::ofstream(file, std::ios::trunc) << R"({"HostName":"127.0.0.1","ServerPort":true,"UserName":7})";
  std::ofstream(dir_ + "/fix.json") << R"({"UserName":"u","Password":"p"})";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--settings", file, "--settings", dir_ + "/fix.json", "-P", "1"},
        std::vector<std::string>{"--settings", file, "-o", "UserName=u", "-P", "1", "--password-file",
                                 dir_ + "/fix.json"}}) {
    std::vector<std::string> with_kh = args;
    with_kh.insert(with_kh.end(), {"--known-hosts", dir_ + "/known_hosts", "ls"});
    result r = run(with_kh);
    EXPECT_EQ(r.code, 1) << args[3];
    EXPECT_EQ(r.err.find("settings:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("twsftp: "), std::string::npos) << r.err;
  }
}

}  // namespace
