// twsftp against OpenSSH's sshd with the key files other tools write, keys
// it cannot use beside a method that works, known_hosts files that hold only
// keys of other types or are links or no regular files, padded pins, and
// URLs that carry a password.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth_test_user.h"
#include "cli_process.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";
using cli_test::result;

using cli_test::trim_end;

result run(const std::string &cwd, const std::vector<std::string> &args) {
  return cli_test::run_quiet_input(kBin, cwd, args);
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

class CliKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
    ASSERT_TRUE(tmp_.make("twsftp-cli-keys"));
    dir_ = tmp_.path();
    sshd_run("mkdir -p " + dir_ + "/work");
    user_ = sshd_login_user();
    pass_file_ = dir_ + "/passphrase";
    std::ofstream(pass_file_) << tw_test::key_fixture("passphrase.txt") << "\n";
  }
  void TearDown() override {
    srv_.stop();
    tmp_.remove();
  }
  void start(const std::string &authorized, sshd_logins logins = sshd_logins::keys_only) {
    sshd_options o;
    o.authorized_keys = authorized;
    o.logins = logins;
    TW_START_SSHD(srv_, o);
  }
  std::string settings(const std::string &user, const std::string &extra) {
    std::string path = dir_ + "/settings.json";
    std::ofstream(path, std::ios::trunc) << R"({"HostName":"127.0.0.1","ServerPort":)" << srv_.port()
                                         << R"(,"UserName":")" << user << '"' << extra << "}";
    return path;
  }
  std::string pinned(const std::string &user, const std::string &extra = "") {
    return settings(user, R"(,"HostFingerprint":")" + srv_.fingerprint() + '"' + extra);
  }
  // A private copy of a fixture key, readable by its owner alone as ssh and
  // twsftp require of key files (the checkout's copy is readable by all).
  std::string key_copy(const std::string &name) {
    const std::string path = dir_ + "/" + name;
    sshd_run("cp " + tw_test::key_fixture_path(name) + " " + path + " && chmod 600 " + path);
    return path;
  }

  tw_test::temp_dir tmp_;
  sshd_server srv_;
  std::string dir_, user_, pass_file_;
};

// Every key file format ssh-keygen and OpenSSL write logs in: PEM RSA and
// PKCS#8 (plain and encrypted), OpenSSH files under aes256-cbc and
// aes256-gcm@openssh.com.
TEST_F(CliKeys, EveryKeyFormatLogsIn) {
  const std::vector<std::pair<std::string, bool>> files = {
      {"rsa2048-pem", false},       {"rsa2048-pem-aes128", true}, {"rsa2048-pem-aes256", true},
      {"rsa3072-pkcs8", false},     {"rsa2048-pkcs8-enc", true},  {"rsa2048-pkcs8-sha1", true},
      {"ed25519-pkcs8", false},     {"ed25519-pkcs8-enc", true},  {"rsa2048-aes256cbc", true},
      {"ed25519-aes256gcm", true},  {"ecdsa256-pem", false},      {"ecdsa384-pkcs8-enc", true},
      {"ecdsa521-pem-aes128", true},
  };
  std::string authorized;
  for (const auto &f : files) authorized += tw_test::key_fixture(f.first + ".pub");
  start(authorized);
  if (HasFatalFailure() || IsSkipped()) return;
  for (const auto &[file, enc] : files) {
    SCOPED_TRACE(file);
    const std::string s = pinned(user_, R"(,"PrivateKeyFile":")" + key_copy(file) + '"');
    std::vector<std::string> args = {"--settings", s};
    if (enc) args.insert(args.end(), {"--passphrase-file", pass_file_});
    args.insert(args.end(), {"session"});
    result r = run(dir_ + "/work", args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, R"("auth":"publickey")")) << r.out;
  }
}

// A key that can never be used (a type not read, an encrypted key and no
// passphrase) is passed over when a password remains, with a note saying
// why; with nothing else to try its reason is the error.
TEST_F(CliKeys, UnusableKeyIsSkippedForThePassword) {
  test_user u;
  std::string why = u.create();
  if (!why.empty()) GTEST_SKIP() << "password logins: " << why;
  start("", sshd_logins::password);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string pw = dir_ + "/pw";
  std::ofstream(pw) << u.password() << "\n";
  struct {
    const char *file;
    const char *reason;
  } cases[] = {
      {"ec-secp256k1-pem", "unsupported EC curve 1.3.132.0.10"},
      {"ec-secp256k1-pkcs8", "unsupported EC curve 1.3.132.0.10"},
      {"rsa2048-pem-aes128", "passphrase required"},
      {"ed25519-aes256gcm", "passphrase required"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string s = pinned(u.name(), R"(,"PrivateKeyFile":")" + key_copy(c.file) + '"');
    result ok = run(dir_ + "/work", {"--settings", s, "--password-file", pw, "session"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(has(ok.out, R"("auth":"password")")) << ok.out;
    EXPECT_TRUE(has(ok.err, "twsftp: skipping the private key: ")) << ok.err;
    EXPECT_TRUE(has(ok.err, c.reason)) << ok.err;
    // Nothing else to try: the key's reason ends the login.
    result alone = run(dir_ + "/work", {"--settings", s, "ls"});
    EXPECT_EQ(alone.code, 1);
    EXPECT_TRUE(has(alone.err, c.reason)) << alone.err;
  }
}

// A host known only by a key of another type that the server cannot show
// is a changed key, with --accept-new too: refused with both fingerprints,
// and the file is left as it was.
TEST_F(CliKeys, HostKnownOnlyByAnotherTypeIsAChangedKey) {
  start(tw_test::key_fixture("ed25519.pub"));
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string kh = dir_ + "/known_hosts";
  const std::string line =
      "[127.0.0.1]:" + std::to_string(srv_.port()) + " " + trim_end(tw_test::key_fixture("rsa2048.pub")) + "\n";
  std::ofstream(kh) << line;
  const std::string s = settings(user_, R"(,"PrivateKeyFile":")" + key_copy("ed25519") + '"');
  for (bool accept : {true, false}) {
    std::vector<std::string> args = {"--known-hosts", kh, "--settings", s, "ls"};
    if (accept) args.insert(args.begin(), "--accept-new");
    result r = run(dir_ + "/work", args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "HAS CHANGED")) << r.err;
    EXPECT_TRUE(has(r.err, srv_.fingerprint())) << r.err;
    EXPECT_TRUE(has(r.err, trim_end(tw_test::key_fixture("rsa2048.fp")))) << r.err;
    EXPECT_TRUE(has(r.err, "line 1")) << r.err;
    EXPECT_EQ(tw_test::read_text(kh), line);
  }
}

// Recording a key appends in place: through a symbolic link to its target
// (the link stays a link), into a missing file made with mode 0600 in a
// missing folder; a path that is no regular file is never replaced.
TEST_F(CliKeys, RecordingAppendsInPlace) {
  start(tw_test::key_fixture("ed25519.pub"));
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string s = settings(user_, R"(,"PrivateKeyFile":")" + key_copy("ed25519") + '"');
  // The line as recorded: name, type and key, without the fixture's comment.
  auto entry = [&] {
    std::string l = srv_.known_hosts_line();
    size_t sp = l.find(' ', l.find(' ') + 1);
    size_t end = l.find(' ', sp + 1);
    return l.substr(0, end);
  };
  auto accept = [&](const std::string &kh) {
    return run(dir_ + "/work", {"--known-hosts", kh, "--accept-new", "--settings", s, "realpath", "."});
  };

  const std::string target = dir_ + "/real_known_hosts", link = dir_ + "/known_hosts_link";
  const std::string before = "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  std::ofstream(target) << before;  // no newline at the end
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  result r = accept(link);
  EXPECT_EQ(r.code, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string text = tw_test::read_text(target);
  EXPECT_EQ(text.rfind(before + "\n", 0), 0u) << text;
  EXPECT_TRUE(has(text, entry())) << text;
  // Known now: a second run adds nothing.
  EXPECT_EQ(accept(link).code, 0);
  EXPECT_EQ(tw_test::read_text(target), text);

  const std::string fresh = dir_ + "/new-folder/known_hosts";
  EXPECT_EQ(accept(fresh).code, 0);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(trim_end(tw_test::read_text(fresh)), entry());

  // A device node of our own (the null device's numbers) stands for
  // /dev/null: refused, and still a device afterwards.
  const std::string dev = dir_ + "/null-device";
  if (mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    result d = accept(dev);
    EXPECT_EQ(d.code, 1);
    EXPECT_TRUE(has(d.err, "not a regular file")) << d.err;
    ASSERT_EQ(lstat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

// A pin written with the base64 padding of its hash matches the key.
TEST_F(CliKeys, PaddedPinMatches) {
  start(tw_test::key_fixture("ed25519.pub"));
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string fp = srv_.fingerprint();
  ASSERT_EQ(fp.size(), 7u + 43u);
  for (const std::string &pin : {fp + "=", fp}) {
    const std::string s = settings(user_, R"(,"PrivateKeyFile":")" + key_copy("ed25519") +
                                               R"(","HostFingerprint":")" + pin + '"');
    result r = run(dir_ + "/work", {"--settings", s, "realpath", "."});
    EXPECT_EQ(r.code, 0) << pin << ": " << r.err;
  }
  // Anything else after the hash still differs.
  const std::string s = settings(user_, R"(,"PrivateKeyFile":")" + key_copy("ed25519") +
                                             R"(","HostFingerprint":")" + fp + "A" + '"');
  result r = run(dir_ + "/work", {"--settings", s, "realpath", "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.err, "HOSTKEY_CHANGED")) << r.err;
}

// A URL with "user:password@" is refused before anything is sent, and the
// secret is not shown.
TEST(CliUrl, PasswordInAUrlIsRefused) {
  if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
  for (const char *url : {"sftp://alice:s3cr3t-word@127.0.0.1:1/", "sftp://alice:@127.0.0.1:1/x",
                          "sftp://alice%40corp:s3cr3t-word@127.0.0.1:1/"}) {
    result r = run("/", {url, "ls"});
    EXPECT_EQ(r.code, 2) << url << ": " << r.err;
    EXPECT_TRUE(has(r.err, "secrets are not taken from the command line")) << r.err;
    EXPECT_FALSE(has(r.err, "s3cr3t")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
