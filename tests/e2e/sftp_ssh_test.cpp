// The SFTP client end to end over the SSH client against OpenSSH's sshd on
// loopback: listings (a 50,000-entry folder, dot-files only, links, awkward
// names, folders without permission), whole-file digests at several
// pipeline depths, random and past-the-end reads compared byte for byte with
// the server's file, rekeying every 1 MiB under each protection, the server
// dying in the middle of a read, and reconnecting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_test_user.h"
#include "sftp/client/sftpc_internal.h"
#include "ssh/client_state.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "base/tw_json.h"
#include "twsftpc.h"

namespace {

bool sanitizer_build() {
  const char* v = std::getenv("TW_SANITIZER_BUILD");
  return v && std::strcmp(v, "1") == 0;
}

std::string key_pem() { return tw_test::key_fixture("ed25519"); }
std::string key_pub() {
  return tw_test::key_fixture("ed25519.pub");
}

bool touch(const std::string& p, const std::string& content = "", mode_t mode = 0644) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
  close(fd);
  return ok;
}

// Pseudo-random file contents, fast to make and different at every offset.
bool make_random_file(const std::string& p, size_t size) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  uint64_t x = 0x9e3779b97f4a7c15ull ^ (uint64_t)getpid();
  size_t left = size;
  while (left > 0) {
    for (uint64_t& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = std::min(left, buf.size() * 8);
    if (write(fd, buf.data(), n) != (ssize_t)n) {
      close(fd);
      return false;
    }
    left -= n;
  }
  close(fd);
  return true;
}

// The shared server and its tree (made once for the whole program).
struct e2e_env {
  std::string skip;  // non-empty: why the tests cannot run
  tw_test::temp_dir tree;  // removed, with all in it, when the program ends
  std::string dir;   // the served tree
  std::string big;   // path of the large random file
  size_t big_size = 0;
  std::string big_sha;  // as sha256sum prints it
  std::unique_ptr<sshd_server> srv;
  std::unique_ptr<test_user> user;  // unprivileged account, when one could be made
  std::string user_skip;
};

e2e_env* g_env = nullptr;

// Stops the shared server and removes its tree when the program ends.
struct env_cleanup {
  ~env_cleanup() {
    if (!g_env) return;
    g_env->srv.reset();
    g_env->user.reset();
    delete g_env;
    g_env = nullptr;
  }
} g_env_cleanup;

std::string make_tree(e2e_env& e) {
  if (!e.tree.make("tw-e2e")) return "mkdtemp failed";
  e.dir = e.tree.path();
  chmod(e.dir.c_str(), 0755);
  const std::string& d = e.dir;
  mkdir((d + "/many").c_str(), 0755);
  for (int i = 0; i < 50000; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%05d", i);
    if (!touch(d + name)) return "cannot make the 50,000 files";
  }
  mkdir((d + "/dots").c_str(), 0755);
  for (const char* n : {".a", ".b", ".c"}) touch(d + "/dots/" + n);
  mkdir((d + "/links").c_str(), 0755);
  mkdir((d + "/links/sub").c_str(), 0755);
  touch(d + "/links/sub/inner.txt", "inner");
  touch(d + "/links/file.txt", "0123456789");
  if (symlink("sub", (d + "/links/to_sub").c_str()) != 0) return "symlink failed";
  if (symlink("/nonexistent/nowhere", (d + "/links/dangling").c_str()) != 0) return "symlink failed";
  mkdir((d + "/linkfarm").c_str(), 0755);
  for (int i = 0; i < 300; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/linkfarm/l%03d", i);
    std::string target = i % 9 == 4 ? "/nonexistent/" + std::to_string(i) : i % 2 ? "../links/sub" : "../links/file.txt";
    if (symlink(target.c_str(), (d + name).c_str()) != 0) return "symlink failed";
    if (i % 6 == 0) touch(d + name + "_file", "x");
  }
  mkdir((d + "/names").c_str(), 0755);
  for (const char* n : {"q\"uote", "tab\tname", "nl\nname", "back\\slash", "it's", "\xff\xfe.bin"})
    touch(d + "/names/" + n, std::string("content of ") + n);
  mkdir((d + "/private").c_str(), 0700);
  touch(d + "/private/hidden.txt", "x");
  touch(d + "/secret.txt", "top secret", 0600);

  e.big_size = sanitizer_build() ? (32u << 20) : (256u << 20);
  e.big = d + "/big.bin";
  if (!make_random_file(e.big, e.big_size)) return "cannot write the large file";
  int st = -1;
  std::string sum = sshd_run("sha256sum '" + e.big + "'", &st);
  if (st != 0 || sum.size() < 64) return "sha256sum failed";
  e.big_sha = sum.substr(0, 64);
  return "";
}

e2e_env& env() {
  if (g_env) return *g_env;
  g_env = new e2e_env;
  e2e_env& e = *g_env;
  e.skip = sshd_unavailable_reason();
  if (!e.skip.empty()) return e;
  e.skip = make_tree(e);
  if (!e.skip.empty()) return e;
  e.user = std::make_unique<test_user>();
  e.user_skip = e.user->create();
  sshd_options o;
  o.authorized_keys = key_pub();
  o.logins = sshd_logins::password;
  e.srv = std::make_unique<sshd_server>();
  if (!e.srv->start(o)) e.skip = e.srv->error();
  return e;
}

// Tests on the shared sshd, in SSH mode: skipped when that sshd could not
// start (failed where one is required); the session is closed afterwards.
class sshd_env_test : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = &env();
    TW_SKIP_UNLESS_SSHD(e_->skip);
    twsftpc_use_ssh();
  }
  void TearDown() override { twsftpc_disconnect(); }

  e2e_env* e_ = nullptr;
};

class sftp_ssh : public sshd_env_test {
 protected:
  void SetUp() override {
    sshd_env_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(connect_root(e_->srv->port()), 0) << twsftpc_last_error();
  }
  static int connect_root(int port, int timeout_ms = 20000) {
    std::string pem = key_pem();
    return twsftpc_connect("127.0.0.1", port, "root", nullptr, nullptr, pem.c_str(), timeout_ms);
  }
  std::string p(const std::string& rel) const { return e_->dir + rel; }

  // The server's file bytes at [off, off + n).
  std::string local_bytes(long long off, size_t n) const {
    std::string out(n, '\0');
    int fd = open(e_->big.c_str(), O_RDONLY);
    ssize_t r = pread(fd, out.data(), n, off);
    close(fd);
    out.resize(r > 0 ? (size_t)r : 0);
    return out;
  }
};

TEST_F(sftp_ssh, ListsFiftyThousandEntries) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(twsftpc_list(p("/many").c_str()), 50000) << twsftpc_last_error();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), doc, false));
  const tw_json::Value* items = tw_json::member(doc, "items");
  ASSERT_TRUE(items && items->IsArray());
  EXPECT_EQ(items->Size(), 50000u);
  std::set<std::string> names;
  for (auto& it : items->GetArray()) names.insert(tw_json::member(it, "name")->GetString());
  EXPECT_EQ(names.size(), 50000u);
  EXPECT_TRUE(names.count("f00000") && names.count("f49999"));
  EXPECT_EQ(twsftpc_list_hidden_count(), 0);  // "." and ".." are not counted
  RecordProperty("list_50000_ms", (int)ms);
}

TEST_F(sftp_ssh, FolderOfDotFilesListsEmpty) {
  EXPECT_EQ(twsftpc_list(p("/dots").c_str()), 0) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list_hidden_count(), 3);  // three dot-files; "." and ".." are not counted
  std::string want = "{\"path\":\"" + p("/dots") + "\",\"items\":[]}";
  EXPECT_EQ(std::string(twsftpc_list_json()), want);
  EXPECT_STREQ(twsftpc_item_json(0), "");
}

TEST_F(sftp_ssh, LinksToFoldersAndDanglingLinks) {
  ASSERT_EQ(twsftpc_list(p("/links").c_str()), 4) << twsftpc_last_error();
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), doc, false));
  std::map<std::string, bool> folder;
  for (auto& it : tw_json::member(doc, "items")->GetArray())
    folder[tw_json::member(it, "name")->GetString()] = tw_json::member(it, "folder")->GetBool();
  EXPECT_TRUE(folder.at("sub"));
  EXPECT_TRUE(folder.at("to_sub"));
  EXPECT_FALSE(folder.at("dangling"));
  EXPECT_FALSE(folder.at("file.txt"));
  // The failed STAT of the dangling link stays visible.
  EXPECT_EQ(twsftpc_last_code(), -5);
  // Through the link the folder reads like the folder.
  EXPECT_EQ(twsftpc_list(p("/links/to_sub").c_str()), 1);
  char buf[64] = {0};
  EXPECT_EQ(twsftpc_readlink(p("/links/dangling").c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/nonexistent/nowhere");
}

// Against the real server the pipelined listing is the one a request at a
// time gives: the 50,000 entries, the links (resolved and dangling), the
// awkward names, the folder of hidden names.
TEST_F(sftp_ssh, PipelinedListingIsTheOneAtATimeListing) {
  sf_session &s = sftpc_default();
  for (const char *dir : {"/many", "/linkfarm", "/links", "/names", "/dots"}) {
    SCOPED_TRACE(dir);
    std::string got[2];
    int count[2], code[2];
    for (int k = 0; k < 2; ++k) {
      s.list_depth = k == 0 ? 1 : SF_DIR_REQS;
      count[k] = twsftpc_list(p(dir).c_str());
      code[k] = twsftpc_last_code();
      got[k] = twsftpc_list_json();
    }
    s.list_depth = SF_DIR_REQS;
    ASSERT_GE(count[1], 0) << twsftpc_last_error();
    EXPECT_EQ(count[1], count[0]);
    EXPECT_EQ(code[1], code[0]);
    EXPECT_EQ(got[1], got[0]);
  }
  // The link farm: 300 links, 33 of them dangling and 134 to a folder, beside 50 files.
  ASSERT_EQ(twsftpc_list(p("/linkfarm").c_str()), 350);
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), doc, false));
  int dangling = 0, folders = 0;
  for (auto &it : tw_json::member(doc, "items")->GetArray()) {
    if (tw_json::member(it, "dangling")) ++dangling;
    if (tw_json::member(it, "folder")->GetBool()) ++folders;
  }
  EXPECT_EQ(dangling, 33);
  EXPECT_EQ(folders, 134);
}

TEST_F(sftp_ssh, AwkwardNamesAreListedEscapedAndReadable) {
  ASSERT_EQ(twsftpc_list(p("/names").c_str()), 6) << twsftpc_last_error();
  std::string json = twsftpc_list_json();
  for (const char* frag : {"\"name\":\"q\\\"uote\"", "\"name\":\"tab\\u0009name\"",
                           "\"name\":\"nl\\u000aname\"", "\"name\":\"back\\\\slash\"",
                           "\"name\":\"it's\"", "\"name\":\"\\ufffd\\ufffd.bin\""})
    EXPECT_NE(json.find(frag), std::string::npos) << frag << " in " << json;
  // The name that is not UTF-8 keeps the document valid UTF-8, and its exact
  // bytes come back through "path_hex".
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(json.c_str(), doc, true)) << json;
  std::string raw;
  for (auto& it : tw_json::member(doc, "items")->GetArray()) {
    const tw_json::Value* hex = tw_json::member(it, "path_hex");
    if (!hex) continue;
    EXPECT_STREQ(tw_json::member(it, "name")->GetString(), "\xef\xbf\xbd\xef\xbf\xbd.bin");
    std::string h = hex->GetString();
    for (size_t i = 0; i + 1 < h.size(); i += 2) raw.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(raw, p("/names/\xff\xfe.bin"));
  for (const char* n : {"q\"uote", "tab\tname", "nl\nname", "back\\slash", "it's", "\xff\xfe.bin"}) {
    std::string want = std::string("content of ") + n;
    std::vector<char> buf(256);
    long long got = twsftpc_read_file(p(std::string("/names/") + n).c_str(), buf.data(),
                                      (int)buf.size(), nullptr, 0);
    EXPECT_EQ(got, (long long)want.size()) << n << ": " << twsftpc_last_error();
    if (got > 0) {
      EXPECT_EQ(std::string(buf.data(), (size_t)got), want);
    }
  }
}

TEST_F(sftp_ssh, FoldersAndFilesWithoutPermission) {
  if (!e_->user_skip.empty()) TW_SKIP_UNLESS_SSHD("needs an unprivileged account: " + e_->user_skip);
  twsftpc_disconnect();
  ASSERT_EQ(twsftpc_connect("127.0.0.1", e_->srv->port(), e_->user->name().c_str(),
                            e_->user->password().c_str(), nullptr, nullptr, 20000),
            0)
      << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list(p("/private").c_str()), -6) << twsftpc_last_error();
  char buf[64];
  EXPECT_EQ(twsftpc_read_file(p("/secret.txt").c_str(), buf, sizeof buf, nullptr, 0), -6);
  // What the account may read still works in the same session.
  EXPECT_EQ(twsftpc_list(p("/links").c_str()), 4);
}

TEST_F(sftp_ssh, WholeFileDigestAtSeveralDepths) {
  for (int depth : {1, 16, 64}) {
    SCOPED_TRACE(depth);
    ASSERT_EQ(twsftpc_set_pipeline(depth), 0);
    char sha[65] = {0};
    EXPECT_EQ(twsftpc_read_file(e_->big.c_str(), nullptr, 0, sha, sizeof sha),
              (long long)e_->big_size)
        << twsftpc_last_error();
    EXPECT_EQ(std::string(sha), e_->big_sha);

    // Large reads keep `depth` requests in flight; the bytes match the file
    // (the first 64 MiB are enough to show it).
    int h = twsftpc_open(e_->big.c_str());
    ASSERT_GT(h, 0) << twsftpc_last_error();
    EXPECT_EQ(twsftpc_size(h), (long long)e_->big_size);
    const long long part = std::min<long long>((long long)e_->big_size, 64ll << 20);
    std::vector<char> buf(4 << 20);
    long long off = 0;
    bool same = true;
    while (off < part && same) {
      int r = twsftpc_read_at(h, off, buf.data(), (int)buf.size());
      ASSERT_GT(r, 0) << twsftpc_last_error();
      same = std::memcmp(buf.data(), local_bytes(off, (size_t)r).data(), (size_t)r) == 0;
      off += r;
    }
    EXPECT_TRUE(same) << "at " << off;
    EXPECT_EQ(off, part);
    EXPECT_EQ(twsftpc_pipeline_depth(), std::min(depth, 128));
    twsftpc_close(h);
  }
  twsftpc_set_pipeline(16);
}

TEST_F(sftp_ssh, RandomReadsAndReadsPastTheEnd) {
  int h = twsftpc_open(e_->big.c_str());
  ASSERT_GT(h, 0) << twsftpc_last_error();
  const long long size = (long long)e_->big_size;
  std::mt19937_64 rng(12345);
  std::vector<char> buf(3 << 20);
  for (int i = 0; i < 120; i++) {
    long long off = (long long)(rng() % (uint64_t)size);
    int len = 1 + (int)(rng() % (i % 3 == 0 ? buf.size() : 70000));
    int r = twsftpc_read_at(h, off, buf.data(), len);
    long long want = std::min<long long>(len, size - off);
    ASSERT_GT(r, 0) << twsftpc_last_error();
    // A read may come back short only at the end of the file.
    EXPECT_EQ(r, want) << "off " << off << " len " << len;
    ASSERT_EQ(std::string(buf.data(), (size_t)r), local_bytes(off, (size_t)r)) << "off " << off;
  }
  struct {
    long long off;
    int len;
    int want;
  } ends[] = {{size - 10, 100, 10}, {size, 100, 0}, {size + 4096, 100, 0}, {size - 1, 1, 1}};
  for (auto& c : ends) {
    EXPECT_EQ(twsftpc_read_at(h, c.off, buf.data(), c.len), c.want) << c.off;
  }
  twsftpc_close(h);
}

TEST_F(sftp_ssh, ServerKilledInTheMiddleOfARead) {
  // A private server, so the shared one stays up for the other tests.
  twsftpc_disconnect();
  sshd_options o;
  o.authorized_keys = key_pub();
  sshd_server srv;
  TW_START_SSHD(srv, o);
  const int timeout_ms = 4000;
  ASSERT_EQ(connect_root(srv.port(), timeout_ms), 0) << twsftpc_last_error();
  int h = twsftpc_open(e_->big.c_str());
  ASSERT_GT(h, 0);
  std::vector<char> buf(1 << 20);
  ASSERT_GT(twsftpc_read_at(h, 0, buf.data(), (int)buf.size()), 0);

  // Kill every process the listener started for our connection.
  std::thread killer([&srv] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    srv.kill_sessions();
  });
  auto t0 = std::chrono::steady_clock::now();
  long long off = 0;
  int r = 1;
  while (r > 0 && off < (long long)e_->big_size) {
    r = twsftpc_read_at(h, off, buf.data(), (int)buf.size());
    if (r > 0) off += r;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  killer.join();
  if (off >= (long long)e_->big_size) GTEST_SKIP() << "the whole file was read before the kill";
  EXPECT_LT(r, 0);
  EXPECT_EQ(twsftpc_last_code(), -1) << twsftpc_last_error();
  EXPECT_NE(std::string(twsftpc_last_error()).find("channel"), std::string::npos)
      << twsftpc_last_error();
  EXPECT_LT(ms, timeout_ms + 2000);

  // The listener is still there: the next connect works.
  twsftpc_disconnect();
  ASSERT_EQ(connect_root(srv.port()), 0) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list(p("/links").c_str()), 4);
  EXPECT_EQ(twsftpc_reconnect(), 0) << twsftpc_last_error();
  EXPECT_EQ(twsftpc_list(p("/dots").c_str()), 0);
}

// ---- rekeying every 1 MiB under each protection ----

struct protection {
  const char* label;
  const char* cipher;
  const char* mac;
};

class sftp_rekey : public ::testing::TestWithParam<protection> {
 protected:
  void TearDown() override { twsftpc_disconnect(); }
};

TEST_P(sftp_rekey, DigestSurvivesRekeying) {
  e2e_env& e = env();
  TW_SKIP_UNLESS_SSHD(e.skip);
  const protection& pr = GetParam();
  sshd_options o;
  o.authorized_keys = key_pub();
  o.ciphers = pr.cipher;
  if (pr.mac[0]) o.macs = pr.mac;
  o.extra = {"RekeyLimit 1M"};
  o.log_level = "INFO";
  sshd_server srv;
  TW_START_SSHD(srv, o);
  twsftpc_use_ssh();
  std::string pem = key_pem();
  ASSERT_EQ(twsftpc_connect("127.0.0.1", srv.port(), "root", nullptr, nullptr, pem.c_str(), 20000),
            0)
      << twsftpc_last_error();
  std::string neg = twsftpc_negotiated();
  EXPECT_NE(neg.find(std::string("c2s=") + pr.cipher), std::string::npos) << neg;
  // A quarter of the large file is plenty to pass dozens of rekeys.
  const int part = (int)std::min<size_t>(e.big_size, 64u << 20);
  std::vector<char> buf((size_t)part);
  int h = twsftpc_open(e.big.c_str());
  ASSERT_GT(h, 0) << twsftpc_last_error();
  long long got = 0;
  while (got < part) {
    int r = twsftpc_read_at(h, got, buf.data() + got, part - (int)got);
    ASSERT_GT(r, 0) << twsftpc_last_error() << "\n" << srv.log();
    got += r;
  }
  std::string local(part, '\0');
  int fd = open(e.big.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, local.data(), (size_t)part, 0), part);
  close(fd);
  EXPECT_TRUE(std::memcmp(buf.data(), local.data(), (size_t)part) == 0);
  EXPECT_GT(sftpc_default().ssh->conn.kex_count, 2) << "the server should have rekeyed";
}

INSTANTIATE_TEST_SUITE_P(
    All, sftp_rekey,
    ::testing::Values(protection{"chacha", "chacha20-poly1305@openssh.com", ""},
                      protection{"gcm128", "aes128-gcm@openssh.com", ""},
                      protection{"gcm256", "aes256-gcm@openssh.com", ""},
                      protection{"ctr128_hmac", "aes128-ctr", "hmac-sha2-256"},
                      protection{"ctr256_etm", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"}),
    [](const ::testing::TestParamInfo<protection>& i) { return std::string(i.param.label); });

}  // namespace

// ---- connecting over SSH: the codes and messages of every failure ----

class sftp_connect : public sshd_env_test {};

TEST_F(sftp_connect, PinsKeysPasswordsAndTheirFailures) {
  const int port = e_->srv->port();
  const std::string pem = key_pem();
  const std::string fp = e_->srv->fingerprint();
  struct {
    const char* label;
    const char* user;
    const char* pass;
    std::string key;
    std::string pin;
    int want;
    const char* msg_prefix;
  } cases[] = {
      {"pinned", "root", nullptr, pem, fp, 0, nullptr},
      {"pin mismatch", "root", nullptr, pem, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", -2,
       nullptr},
      {"unusable key", "root", nullptr, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "", -3,
       "ssh auth: auth_key: "},
      {"wrong password", "root", "not-the-password", "", "", -3, "ssh auth: auth failed (server offers: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    int r = twsftpc_connect("127.0.0.1", port, c.user, c.pass, c.pin.c_str(),
                            c.key.empty() ? nullptr : c.key.c_str(), 20000);
    EXPECT_EQ(r, c.want) << twsftpc_last_error();
    if (c.msg_prefix) {
      EXPECT_EQ(std::string(twsftpc_last_error()).rfind(c.msg_prefix, 0), 0u) << twsftpc_last_error();
    }
    EXPECT_EQ(twsftpc_is_connected(), c.want == 0 ? 1 : 0);
    if (c.want == 0) {
      std::string js = twsftpc_session_json();
      EXPECT_NE(js.find("\"auth\":\"publickey\""), std::string::npos) << js;
      EXPECT_NE(js.find("\"sftp_version\":3"), std::string::npos) << js;
      EXPECT_NE(js.find("\"fingerprint\":\"" + fp + "\""), std::string::npos) << js;
      EXPECT_EQ(js.find("PRIVATE KEY"), std::string::npos);
    }
    twsftpc_disconnect();
  }
}

TEST_F(sftp_connect, RefusedSubsystemAndClosedPort) {
  sshd_options o;
  o.authorized_keys = key_pub();
  o.sftp = false;
  sshd_server srv;
  TW_START_SSHD(srv, o);
  std::string pem = key_pem();
  EXPECT_EQ(twsftpc_connect("127.0.0.1", srv.port(), "root", nullptr, nullptr, pem.c_str(), 20000),
            -10);
  EXPECT_EQ(std::string(twsftpc_last_error()).rfind("the server refused the sftp subsystem: ", 0), 0u)
      << twsftpc_last_error();
  int port = srv.port();
  srv.stop();
  EXPECT_EQ(twsftpc_connect("127.0.0.1", port, "root", nullptr, nullptr, pem.c_str(), 5000), -1);
  EXPECT_EQ(std::string(twsftpc_last_error()).rfind("ssh connect: ", 0), 0u) << twsftpc_last_error();
}

// The session JSON names the algorithms exactly as negotiated: the
// @libssh.org name of curve25519 when that one was chosen, and the MAC of a
// CTR cipher.
TEST_F(sftp_connect, SessionJsonNamesTheNegotiatedAlgorithms) {
  sshd_options o;
  o.authorized_keys = key_pub();
  o.kex = "curve25519-sha256@libssh.org";
  o.ciphers = "aes256-ctr";
  o.macs = "hmac-sha2-256-etm@openssh.com";
  sshd_server srv;
  TW_START_SSHD(srv, o);
  std::string pem = key_pem();
  ASSERT_EQ(twsftpc_connect("127.0.0.1", srv.port(), "root", nullptr, nullptr, pem.c_str(), 20000), 0)
      << twsftpc_last_error();
  tw_json::Document d;
  d.Parse(twsftpc_session_json());
  ASSERT_TRUE(d.IsObject() && d.HasMember("negotiated") && d["negotiated"].IsString());
  EXPECT_STREQ(d["negotiated"].GetString(),
               "kex=curve25519-sha256@libssh.org,hostkey=ssh-ed25519,c2s=aes256-ctr,s2c=aes256-ctr,"
               "mac_c2s=hmac-sha2-256-etm@openssh.com,mac_s2c=hmac-sha2-256-etm@openssh.com");
}

TEST_F(sftp_connect, SettingsJsonWithPassword) {
  if (!e_->user_skip.empty()) TW_SKIP_UNLESS_SSHD("needs a password account: " + e_->user_skip);
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("HostName");
  w.String("127.0.0.1");
  w.Key("ServerPort");
  w.String(std::to_string(e_->srv->port()).c_str());
  w.Key("UserName");
  w.String(e_->user->name().c_str());
  w.Key("Password");
  w.String(e_->user->password().c_str());
  w.EndObject();
  ASSERT_EQ(twsftpc_connect_json(sb.GetString()), 0) << twsftpc_last_error();
  std::string js = twsftpc_session_json();
  EXPECT_NE(js.find("\"auth\":\"password\""), std::string::npos) << js;
  EXPECT_EQ(js.find(e_->user->password()), std::string::npos) << "password leaked: " << js;
  EXPECT_EQ(twsftpc_list(e_->dir.c_str()) > 0, true) << twsftpc_last_error();
}
