// The remote-content handler against the fake server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "base/tw_json.h"

#include "adapters_fixture.h"
#include "twrch.h"

using namespace adapters_test;

namespace {

// Drives the SFTP remote-content handler through its C function table and checks return codes and
// JSON documents, mostly against an in-memory fake server. H() fetches the table, and the fixture
// installs a fake tree before a test and restores SSH after it. A typical test passes settings
// JSON and a folder or entry to validate, list or stream_url, then reads the document from the
// shared buffer `out`. Connection state, fault switches and call counts live in the client outside
// the fixture, so tests also check that an operation leaves no session open.
const twrch_handler *H() { return twrch_get(); }

// Ties a test to one fresh fake tree. A test that needs another tree calls use_fake again in its
// body.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override { use_fake(small_tree()); }
  // The client state is global and outlives the fixture object, so the session is closed and the
  // transport put back to SSH. Otherwise the next test would start on this one's fake server.
  void TearDown() override {
    twsftpc_disconnect();
    twsftpc_use_ssh();
  }
  // Starts uninitialised, so tests call clear() or fill it with 'Z' before reading it. Zeroing
  // makes a buffer the handler left alone read as an empty string, so a stale document from an
  // earlier call cannot satisfy a check. The 'Z' fill is used where the point is that nothing was
  // written.
  char out[65536];
  void clear() { memset(out, 0, sizeof out); }
};

TEST(HandlerRecord, Fields) {
  ASSERT_NE(twrch_get(), nullptr);
  // The handler is reachable through two entry points, and both must return the same record, not
  // equal copies.
  EXPECT_EQ(static_cast<const void *>(twrch_get()), twsftpc_twrch_handler());
  EXPECT_STREQ(H()->runtime_type, "SFTP");
  // An exact comparison: adding or dropping a capability bit fails here until the expected value
  // is changed too.
  EXPECT_EQ(H()->caps, 0x23u);
  EXPECT_TRUE(H()->validate && H()->list && H()->stream_url && H()->download);
}

// Each kind of client failure reaches the host as the handler code it
// stands for, with the client's message as the error document.
TEST_F(Handler, ClientFailuresReachTheHostAsHandlerCodes) {
  enum op { validate, list, stream };
  // The last row swaps the host by position: `{"HostName":"` is 13 characters and `fakehost` is 8,
  // hence replace(13, 8, ...). It depends on the settings() helper writing HostName first. The big
  // tree holds 50001 entries, one more than the limit its message names.
  struct {
    const char *why;
    std::string tree;       // the fake tree; "" connects over SSH
    std::string settings;
    op what;
    std::string arg;        // folder or entry
    const char *fault;      // a fake-server fault switched on first, or NULL
    int want;
    const char *msg;        // part of the error document
  } cases[] = {
      {"a missing folder is not found", small_tree(), settings(), list, "/nope", nullptr, TWRCH_E_NOTFOUND,
       "NO_SUCH_FILE"},
      {"the server answers NO_SUCH_FILE", small_tree(), settings(), validate, "", "no_such", TWRCH_E_NOTFOUND,
       "NO_SUCH_FILE"},
      {"a missing file has no stream", small_tree(), settings(), stream, "{\"path\":\"/nope.bin\"}", nullptr,
       TWRCH_E_NOTFOUND, "NO_SUCH_FILE"},
      {"a folder opened as a file is refused as access", small_tree(), settings(), stream,
       "{\"path\":\"/media\"}", nullptr, TWRCH_E_AUTH, "/media is a directory"},
      {"a folder over the entry limit is a protocol failure", big_tree(50001), settings(), list, "/big", nullptr,
       TWRCH_E_PROTOCOL, "directory listing over 50000 entries"},
      {"a port out of range is a configuration fault", small_tree(), settings("\"ServerPort\":70000"), validate,
       "", nullptr, TWRCH_E_CONFIG, "port out of range (1 to 65535)"},
      {"a login without a user is a configuration fault", small_tree(),
       "{\"HostName\":\"fakehost\",\"Password\":\"p\"}", list, "/", nullptr, TWRCH_E_CONFIG,
       "UserName is required"},
      {"a login without password or key is a configuration fault", small_tree(),
       "{\"HostName\":\"fakehost\",\"UserName\":\"u\"}", validate, "", nullptr, TWRCH_E_CONFIG,
       "Password or key required"},
      {"a refused connection is a network failure", "", settings("\"ServerPort\":1").replace(13, 8, "127.0.0.1"),
       validate, "", nullptr, TWRCH_E_NETWORK, "ssh connect"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The one row with an empty tree needs a real connection attempt, so it leaves the fake and
    // dials port 1 on the local machine.
    if (c.tree.empty()) {
      ASSERT_EQ(twsftpc_use_ssh(), 0);
    } else {
      use_fake(c.tree);
    }
    if (c.fault) {
      ASSERT_EQ(twsftpc_fake_set_fault(c.fault, 1), 0);
    }
    clear();
    // One call form per operation: validate takes no third argument, while c.arg is the folder for
    // list and the entry document for stream_url.
    int rc = c.what == validate ? H()->validate(nullptr, c.settings.c_str(), out, sizeof out)
             : c.what == list   ? H()->list(nullptr, c.settings.c_str(), c.arg.c_str(), out, sizeof out)
                                : H()->stream_url(nullptr, c.settings.c_str(), c.arg.c_str(), out, sizeof out);
    EXPECT_EQ(rc, c.want) << out;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // same idiom is used throughout these tests.
    EXPECT_EQ(std::string(out).rfind("{\"error\":\"", 0), 0u) << out;
    EXPECT_NE(std::string(out).find(c.msg), std::string::npos) << out;
    EXPECT_EQ(twsftpc_is_connected(), 0) << "a failed operation leaves no session";
  }
}

// A validation of settings without "ID" hands out a new identifier each
// time: distinct, in the lowercase form of a version-4 UUID.
TEST_F(Handler, ValidationIdsAreDistinctVersion4Uuids) {
  // Keeps the identifiers of all 20 rounds, so a repeat is caught against any earlier round and
  // not just the previous one.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    clear();
    ASSERT_EQ(H()->validate(nullptr, settings().c_str(), out, sizeof out), TWRCH_OK) << out;
    tw_json::Document d;
    ASSERT_TRUE(tw_json::parse(out, d, true)) << out;
    ASSERT_TRUE(d.HasMember("ID") && d["ID"].IsString()) << out;
    const std::string id = d["ID"].GetString();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, which puts them at
      // indexes 8, 13, 18 and 23. Every other position must be a lowercase hex digit.
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_NE(strchr(dash ? "-" : "0123456789abcdef", id[k]), nullptr) << id;
    }
    // Index 14 is the first digit of the third group, just after the dash at 13.
    EXPECT_EQ(id[14], '4') << id;                            // version 4
    // Index 19 opens the fourth group. Its top two bits must be 10, which leaves the hex digits 8,
    // 9, a and b.
    EXPECT_NE(strchr("89ab", id[19]), nullptr) << id;        // variant 10
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
  // Settings that name their own identifier get none.
  clear();
  ASSERT_EQ(H()->validate(nullptr, settings("\"ID\":\"mine\"").c_str(), out, sizeof out), TWRCH_OK) << out;
  EXPECT_STREQ(out, "{\"RuntimeType\":\"SFTP\"}");
}

// Processes that validate at the same moment (here: copies of one process,
// which share even the counter) hand out different identifiers.
TEST_F(Handler, ValidationIdsDifferAcrossProcesses) {
  constexpr int kProcs = 4;
  int fds[kProcs][2];
  pid_t pids[kProcs];
  // All children are started before the parent reads from or waits for one, so their validations
  // can overlap. Waiting inside this loop would run them one after another and lose the point of
  // the test.
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      char buf[4096] = {};
      int rc = H()->validate(nullptr, settings().c_str(), buf, sizeof buf);
      // A failed validation writes zero bytes. The parent then reads an empty document and reports
      // the failure through the exit status and the parse.
      ssize_t ignored = write(fds[i][1], buf, rc == TWRCH_OK ? strlen(buf) : 0);
      (void)ignored;
      // _exit skips the exit handlers and the stdio flush, so the child neither runs the rest of
      // the test program nor prints buffered output a second time.
      _exit(rc == TWRCH_OK ? 0 : 1);
    }
    // The parent must drop its copy of the write end: read() reports end of file only when no
    // writer is left, and the loop below would otherwise block forever. Closing it before the next
    // fork also keeps later children from inheriting it.
    close(fds[i][1]);
  }
  std::set<std::string> ids;
  for (int i = 0; i < kProcs; ++i) {
    std::string doc;
    char buf[512];
    ssize_t k;
    while ((k = read(fds[i][0], buf, sizeof buf)) > 0) doc.append(buf, static_cast<size_t>(k));
    close(fds[i][0]);
    int st = 0;
    // Reaped after the pipe has been drained to its end, so the child is no longer needed as a
    // writer and no zombie stays behind.
    waitpid(pids[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << doc;
    tw_json::Document d;
    ASSERT_TRUE(tw_json::parse(doc.c_str(), d, true)) << doc;
    ASSERT_TRUE(d.HasMember("ID") && d["ID"].IsString()) << doc;
    ids.insert(d["ID"].GetString());
  }
  // The set drops duplicates, so its size reaches four only when all four identifiers differ.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs));
}

TEST_F(Handler, SetupErrors) {
  // Faults in the settings themselves. The rows cover a trailing comma, the overlong two-byte form
  // C0 80 (invalid UTF-8), an explicit null where a string is expected, and an escaped NUL inside
  // a string, which would cut the value short as a C string.
  struct {
    const char *settings;
    const char *msg;
  } cases[] = {
      {nullptr, "settings: NULL"},
      {"nope", "settings: not JSON"},
      {"{\"HostName\":\"h\",}", "settings: not JSON"},
      {"{\"HostName\":\"h\xC0\x80\"}", "settings: not JSON"},
      {"[]", "settings: not an object"},
      {"{}", "settings: HostName is required"},
      {"{\"HostName\":\"\"}", "settings: HostName is required"},
      {"{\"HostName\":7}", "settings: HostName must be a string"},
      {"{\"HostName\":\"h\",\"HostFingerprint\":1}", "settings: HostFingerprint must be a string"},
      {"{\"HostName\":\"h\",\"ServerPort\":22.5}", "settings: ServerPort must be an integer or a string of digits"},
      {"{\"HostName\":\"h\",\"ServerPort\":\"22x\"}", "settings: ServerPort must be an integer or a string of digits"},
      {"{\"HostName\":\"h\",\"TimeoutMs\":2.5}", "settings: TimeoutMs must be an integer"},
      {"{\"HostName\":\"h\",\"TimeoutMs\":\"100\"}", "settings: TimeoutMs must be an integer"},
      {"{\"HostName\":\"h\",\"Path\":7}", "settings: Path must be a string"},
      {"{\"HostName\":\"h\",\"ID\":5}", "settings: ID must be a string"},
      {"{\"HostName\":\"h\",\"ID\":null}", "settings: ID must be a string"},
      {"{\"HostName\":\"h\",\"UserName\":\"u\\u0000\"}", "settings: UserName contains a NUL byte"},
      {"{\"HostName\":\"h\",\"UserName\":\"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"
       "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu\"}",
       "settings: UserName longer than 128 bytes"},
  };
  for (const auto &c : cases) {
    // Runs each row through validate and list, since both must refuse the same settings with the
    // same code and the same text. The folder "x" plays no part because the settings fail first.
    for (int op = 0; op < 2; ++op) {
      clear();
      int rc = op == 0 ? H()->validate(nullptr, c.settings, out, sizeof out)
                       : H()->list(nullptr, c.settings, "x", out, sizeof out);
      EXPECT_EQ(rc, TWRCH_E_CONFIG) << c.msg;
      EXPECT_EQ(std::string(out), std::string("{\"error\":\"") + c.msg + "\"}");
    }
  }
  // The limit is tested from both sides: 1024 bytes are refused, and after pop_back 1023 are
  // accepted.
  std::string host(1024, 'h');
  clear();
  EXPECT_EQ(H()->validate(nullptr, ("{\"HostName\":\"" + host + "\"}").c_str(), out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"settings: HostName too long\"}");
  // 1023 bytes pass the length check and reach the client.
  host.pop_back();
  clear();
  EXPECT_EQ(H()->validate(nullptr, settings().replace(13, 8, host).c_str(), out, sizeof out), TWRCH_OK) << out;
}

// These complaints carry no "settings: " prefix, unlike those in SetupErrors: the settings parse,
// and the client's own message is passed through unchanged.
TEST_F(Handler, ClientFailuresBecomeErrorDocuments) {
  clear();
  EXPECT_EQ(H()->validate(nullptr, "{\"HostName\":\"h\",\"Password\":\"p\"}", out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"UserName is required\"}");
  clear();
  EXPECT_EQ(H()->validate(nullptr, "{\"HostName\":\"h\",\"UserName\":\"u\"}", out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_EQ(std::string(out).rfind("{\"error\":\"Password or key required", 0), 0u) << out;
  clear();
  // A pin in another digest form is refused as a configuration fault instead of being ignored, so
  // a connection never goes ahead unpinned by mistake.
  EXPECT_EQ(H()->validate(nullptr, settings("\"HostFingerprint\":\"md5:x\"").c_str(), out, sizeof out),
            TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"pinned fingerprint must be SHA256:...\"}");
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

TEST_F(Handler, ErrorDocumentFitsOrIsLeftOut) {
  const char *doc = "{\"error\":\"settings: NULL\"}";
  // The document is 26 characters. A capacity of 26 has no room for the terminator, so nothing is
  // written; 27 is the smallest that works.
  size_t n = strlen(doc);
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(H()->validate(nullptr, nullptr, out, (int)n), TWRCH_E_CONFIG);  // code unchanged
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(H()->validate(nullptr, nullptr, out, (int)n + 1), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, doc);
  // A null buffer with a positive capacity and a real buffer with capacity 0 must both still yield
  // the configuration code, with no document written.
  EXPECT_EQ(H()->validate(nullptr, nullptr, nullptr, 100), TWRCH_E_CONFIG);
  EXPECT_EQ(H()->validate(nullptr, nullptr, out, 0), TWRCH_E_CONFIG);
}

TEST_F(Handler, SettingsAreReadAsDocumented) {
  // Each row gives extra settings and the port and timeout the client must end up with. An empty
  // port string falls back to 22, and a zero or negative timeout falls back to 15000.
  struct {
    std::string extra;
    int port;
    int timeout;
  } cases[] = {
      {"\"ServerPort\":\"2222\"", 2222, 15000},
      {"\"ServerPort\":\"\"", 22, 15000},
      {"\"ServerPort\":2200", 2200, 15000},
      {"\"TimeoutMs\":0", 22, 15000},
      {"\"TimeoutMs\":-5", 22, 15000},
      {"\"TimeoutMs\":1234", 22, 1234},
      {"\"ServerPort\":\"2222\",\"ServerPort\":\"3333\"", 2222, 15000},  // the first counts
  };
  // The handler works on the client's default session. Its settings remain readable after the
  // operation has disconnected, which is how the values used can be checked from here.
  sf_session &G = sftpc_default();
  for (const auto &c : cases) {
    clear();
    ASSERT_EQ(H()->validate(nullptr, settings(c.extra).c_str(), out, sizeof out), TWRCH_OK) << c.extra << out;
    EXPECT_EQ(G.settings->port, c.port) << c.extra;
    EXPECT_EQ(G.settings->timeout_ms, c.timeout) << c.extra;
    EXPECT_EQ(twsftpc_is_connected(), 0) << "every operation ends its session";
  }
  // A port that does not fit is refused, not wrapped to 22.
  for (const char *port : {"\"ServerPort\":\"4294967318\"", "\"ServerPort\":4294967318"}) {
    EXPECT_EQ(H()->validate(nullptr, settings(port).c_str(), out, sizeof out), TWRCH_E_CONFIG) << port;
    // 2 + 8 = 10 is the length of `{"error":"`, so the message must start right at the beginning
    // of the error text.
    EXPECT_EQ(std::string(out).find("port out of range"), 2u + strlen("error\":\"")) << out;
  }
}

TEST_F(Handler, ValidateDocument) {
  clear();
  ASSERT_EQ(H()->validate(nullptr, settings().c_str(), out, sizeof out), TWRCH_OK);
  std::string doc = out;
  // The fixed text is 30 characters and the identifier 36, so the document is 66 long.
  ASSERT_EQ(doc.size(), strlen("{\"RuntimeType\":\"SFTP\",\"ID\":\"\"}") + 36) << doc;
  EXPECT_EQ(doc.rfind("{\"RuntimeType\":\"SFTP\",\"ID\":\"", 0), 0u);
  // 28 characters precede the identifier, so index 28 + 14 is its version digit.
  EXPECT_EQ(doc[28 + 14], '4');
  clear();
  ASSERT_EQ(H()->validate(nullptr, settings().c_str(), out, sizeof out), TWRCH_OK);
  EXPECT_NE(doc, std::string(out)) << "each validation hands out a new identifier";

  clear();
  ASSERT_EQ(H()->validate(nullptr, settings("\"ID\":\"keep-me\"").c_str(), out, sizeof out), TWRCH_OK);
  EXPECT_STREQ(out, "{\"RuntimeType\":\"SFTP\"}");
  // An empty ID counts as no ID: a new identifier is handed out, which shows as the same length as
  // the first document.
  for (const char *id : {"\"ID\":\"\""}) {
    clear();
    ASSERT_EQ(H()->validate(nullptr, settings(id).c_str(), out, sizeof out), TWRCH_OK);
    EXPECT_EQ(strlen(out), doc.size()) << id;
  }
  // A success that does not fit: TWRCH_E_BUFFER, buffer untouched, session ended.
  memset(out, 'Z', sizeof out);
  // `{"RuntimeType":"SFTP"}` is 22 characters, so capacity 22 lacks the terminator's byte and 23
  // is exactly enough.
  EXPECT_EQ(H()->validate(nullptr, settings("\"ID\":\"x\"").c_str(), out, 22), TWRCH_E_BUFFER);
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(H()->validate(nullptr, settings("\"ID\":\"x\"").c_str(), out, 23), TWRCH_OK);
}

// Validation does more than connect: it also lists the root. With no Path setting the message says
// "folder /", whereas a configured Path is named as "settings: Path ...".
TEST_F(Handler, ValidateFailsWhenRootCannotBeListed) {
  ASSERT_EQ(twsftpc_fake_set_fault("no_such", 1), 0);
  clear();
  EXPECT_EQ(H()->validate(nullptr, settings().c_str(), out, sizeof out), TWRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(out).rfind("{\"error\":\"folder /: status NO_SUCH_FILE", 0), 0u) << out;
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

// validate checks the root folder the settings name: it must exist and be
// a folder; the message names it.
TEST_F(Handler, ValidateChecksThePathSetting) {
  // A relative Path is accepted as well as an absolute one. A Path that names a file gives the
  // not-found code, the same as a missing one, and only the text tells them apart.
  struct {
    const char *path_setting;
    int rc;
    const char *error_prefix;  // nullptr: success
  } cases[] = {
      {"\"Path\":\"/media\"", TWRCH_OK, nullptr},
      {"\"Path\":\"media/music\"", TWRCH_OK, nullptr},
      {"\"Path\":\"/nowhere\"", TWRCH_E_NOTFOUND, "{\"error\":\"settings: Path /nowhere: status NO_SUCH_FILE"},
      {"\"Path\":\"/top.txt\"", TWRCH_E_NOTFOUND, "{\"error\":\"settings: Path /top.txt is not a folder\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path_setting);
    clear();
    EXPECT_EQ(H()->validate(nullptr, settings(c.path_setting).c_str(), out, sizeof out), c.rc) << out;
    if (c.error_prefix) {
      EXPECT_EQ(std::string(out).rfind(c.error_prefix, 0), 0u) << out;
    } else {
      // Only the beginning is compared, since these settings have no ID and the generated one
      // differs on each run.
      EXPECT_EQ(std::string(out).rfind("{\"RuntimeType\":\"SFTP\"", 0), 0u) << out;
    }
    EXPECT_EQ(twsftpc_is_connected(), 0);
  }
}

// The retry a host makes with the size it was told is answered from the
// document kept by the first call: no request reaches the server. Another
// folder, other settings or a retry after the idle time list again.
TEST_F(Handler, RetryWithTheSizeNeededListsNoMore) {
  clear();
  ASSERT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", out, sizeof out), TWRCH_OK);
  const std::string full = out;
  // Reads the size from a "buffer too small" document. It returns -1 for anything else, which can
  // never equal the expected size.
  auto needed_of = [](const char *doc) -> int {
    tw_json::Document d;
    if (!tw_json::parse(doc, d, false) || !d.IsObject() || !d.HasMember("needed")) return -1;
    return d["needed"].GetInt();
  };
  struct {
    const char *what;
    std::string retry_settings;
    const char *retry_folder;
    int idle_sleep_ms;
    bool lists_again;
  } cases[] = {
      {"same settings and folder", settings(), "/media/music", 0, false},
      {"another folder", settings(), "/media", 0, true},
      {"other settings", settings("\"TimeoutMs\":9000"), "/media/music", 0, true},
      {"after the idle time", settings("\"IdleKeepMs\":1"), "/media/music", 20, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The idle row needs its short keep time on the first call too, so that the elapsed time is
    // the only difference between the two calls. The other rows start from plain settings and vary
    // the retry.
    const std::string first = c.idle_sleep_ms ? c.retry_settings : settings();
    clear();
    // 64 bytes are too few for the listing but enough for the small document that states the size
    // needed.
    ASSERT_EQ(H()->list(nullptr, first.c_str(), "/media/music", out, 64), TWRCH_E_BUFFER);
    const int need = needed_of(out);
    ASSERT_EQ(need, static_cast<int>(full.size() + 1)) << out;
    // Sleeps 20 ms against a keep time of 1 ms, so the kept document has expired by the retry.
    if (c.idle_sleep_ms) usleep(static_cast<useconds_t>(c.idle_sleep_ms) * 1000);
    // Clears the counts left by the first call, so an OPENDIR seen below can only come from the
    // retry.
    ASSERT_EQ(twsftpc_fake_set_fault("reset_counts", 0), 0);
    std::vector<char> big(static_cast<size_t>(need));
    // rc is checked only where the kept document should be served. A different folder may need
    // another size, so its result is not fixed here.
    int rc = H()->list(nullptr, c.retry_settings.c_str(), c.retry_folder, big.data(), need);
    EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_OPENDIR) > 0, c.lists_again);
    if (!c.lists_again) {
      ASSERT_EQ(rc, TWRCH_OK);
      EXPECT_EQ(std::string(big.data()), full);
      // Handed out once: a further call lists again.
      ASSERT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", big.data(), need), TWRCH_OK);
      EXPECT_GT(twsftpc_fake_calls(SSH_FXP_OPENDIR), 0);
    }
  }
}

TEST_F(Handler, ListFolders) {
  // How the folder argument combines with the Path setting: a relative folder is joined to the
  // root, an absolute one replaces it, and "/", an empty string or NULL mean the root itself. An
  // empty Path gives "/".
  struct {
    std::string path_setting;
    const char *folder;
    const char *listed;
  } cases[] = {
      {"\"Path\":\"/media\"", "music", "/media/music"},
      {"\"Path\":\"/media\"", "/other", "/other"},
      {"\"Path\":\"/media\"", "/", "/media"},
      {"\"Path\":\"/media\"", "", "/media"},
      {"\"Path\":\"/media\"", nullptr, "/media"},
      {"", "media", "//media"},  // root "/" + "/" + folder, as the client is handed it
      {"\"Path\":\"\"", nullptr, "/"},
  };
  for (const auto &c : cases) {
    clear();
    ASSERT_EQ(H()->list(nullptr, settings(c.path_setting).c_str(), c.folder, out, sizeof out), TWRCH_OK)
        << c.path_setting << " " << (c.folder ? c.folder : "NULL") << out;
    tw_json::Document d;
    ASSERT_TRUE(tw_json::parse(out, d, false)) << out;
    // The fake server's REALPATH answers the path as sent, normalised by the client.
    char norm[2048];
    // The expected path goes through the client's own normalisation, so a row can state the joined
    // form, such as //media, and still match the reply.
    ASSERT_EQ(twsftpc_split_path(c.listed, norm, sizeof norm), 0);
    EXPECT_STREQ(d["path"].GetString(), norm) << out;
    EXPECT_EQ(twsftpc_is_connected(), 0);
  }
  clear();
  ASSERT_EQ(H()->list(nullptr, settings("\"Path\":\"/media\"").c_str(), "music", out, sizeof out), TWRCH_OK);
  // Compared as raw text, so key order, spacing and entry order are pinned along with the values.
  EXPECT_STREQ(out,
               "{\"path\":\"/media/music\",\"items\":["
               "{\"name\":\"a.mp3\",\"path\":\"/media/music/a.mp3\",\"folder\":false,\"size\":1234,"
               "\"mtime_ms\":1600000000000},"
               "{\"name\":\"b b.mp3\",\"path\":\"/media/music/b b.mp3\",\"folder\":false,\"size\":5,"
               "\"mtime_ms\":1600000000000}]}");
}

TEST_F(Handler, ListBufferAndErrors) {
  clear();
  ASSERT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", out, sizeof out), TWRCH_OK);
  size_t n = strlen(out);
  std::string full = out;
  // A document that does not fit: the size it needs, in a small document
  // when the buffer holds that, untouched otherwise.
  char needed_doc[80];
  // n excludes the terminator, so the size reported is n + 1, the capacity with which a retry
  // succeeds.
  snprintf(needed_doc, sizeof needed_doc, "{\"error\":\"buffer too small\",\"needed\":%zu}", n + 1);
  const std::string needed = needed_doc;
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", out, (int)n), TWRCH_E_BUFFER);
  EXPECT_EQ(std::string(out), needed);
  memset(out, 'Z', sizeof out);
  // This capacity equals the small document's length without its terminator, so not even that fits
  // and the buffer must stay as it was.
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", out, (int)needed.size()), TWRCH_E_BUFFER);
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", out, (int)n + 1), TWRCH_OK);
  EXPECT_EQ(full, out);
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), "/media/music", nullptr, 0), TWRCH_E_BUFFER);

  clear();
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), "/missing", out, sizeof out), TWRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(out).rfind("{\"error\":\"folder /missing: status NO_SUCH_FILE", 0), 0u) << out;
  EXPECT_EQ(twsftpc_is_connected(), 0);

  // A target too long to hold is refused rather than cut to another folder.
  std::string deep = "/" + std::string(1199, 'd');
  clear();
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), deep.c_str(), out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"folder: path too long\"}");
  EXPECT_EQ(twsftpc_is_connected(), 0);
  deep.pop_back();  // 1199 bytes fit, and reach the server
  EXPECT_EQ(H()->list(nullptr, settings().c_str(), deep.c_str(), out, sizeof out), TWRCH_E_NOTFOUND);
  // So does a root of 1023 bytes; a longer one is refused where it is used.
  auto root_of = [](size_t n) {
    std::string r("\"Path\":\"/");
    r.append(n - 1, 'r');
    r.push_back('"');
    return r;
  };
  EXPECT_EQ(H()->list(nullptr, settings(root_of(1023)).c_str(), nullptr, out, sizeof out), TWRCH_E_NOTFOUND);
  std::string root = root_of(1024);
  clear();
  EXPECT_EQ(H()->list(nullptr, settings(root).c_str(), "x", out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"folder: path too long\"}");
  // The same overlong root does no harm here, because an absolute folder replaces it and the two
  // are never joined.
  EXPECT_EQ(H()->list(nullptr, settings(root).c_str(), "/media", out, sizeof out), TWRCH_OK);
}

TEST_F(Handler, StreamEntryChecksComeFirst) {
  // Pins the order of checks: the entry is judged before the settings are. `{}` lacks a HostName,
  // yet the entry's fault is reported; only the last row, with a usable entry, gets as far as the
  // HostName complaint. NULL for either argument gives "no entry".
  struct {
    const char *settings;
    const char *entry;
    int rc;
    const char *msg;
  } cases[] = {
      {nullptr, "{\"path\":\"/a\"}", TWRCH_E_CONFIG, "no entry"},
      {"{}", nullptr, TWRCH_E_CONFIG, "no entry"},
      {"{}", "not json", TWRCH_E_CONFIG, "entry has no path"},
      {"{}", "{}", TWRCH_E_CONFIG, "entry has no path"},
      {"{}", "[\"/a\"]", TWRCH_E_CONFIG, "entry has no path"},
      {"{}", "{\"path\":\"\"}", TWRCH_E_CONFIG, "entry has no path"},
      {"{}", "{\"path\":5}", TWRCH_E_CONFIG, "entry has no path"},
      {"{}", "{\"folder\":true}", TWRCH_E_CONFIG, "entry has no path"},
      // Refused before any connection: these settings could not connect.
      {"{}", "{\"path\":\"/media\",\"folder\":true}", TWRCH_E_NOTFOUND,
       "entry is a folder: a folder has no stream URL"},
      {"{}", "{\"path\":\"/media/music/a.mp3\"}", TWRCH_E_CONFIG, "settings: HostName is required"},
  };
  for (const auto &c : cases) {
    clear();
    EXPECT_EQ(H()->stream_url(nullptr, c.settings, c.entry, out, sizeof out), c.rc) << c.msg;
    EXPECT_EQ(std::string(out), std::string("{\"error\":\"") + c.msg + "\"}");
  }
}

TEST_F(Handler, StreamUrl) {
  // Port 22 and port 0 are left out of the URL and other ports are appended. An IPv6 host gets
  // brackets, so its colons cannot be read as the port separator, and the space in the path
  // becomes %20.
  struct {
    std::string extra;
    const char *host;
    const char *url;
  } cases[] = {
      {"", nullptr, "sftp://u@fakehost/media/music/b%20b.mp3"},
      {"\"ServerPort\":22", nullptr, "sftp://u@fakehost/media/music/b%20b.mp3"},
      {"\"ServerPort\":0", nullptr, "sftp://u@fakehost/media/music/b%20b.mp3"},
      {"\"ServerPort\":2222", nullptr, "sftp://u@fakehost:2222/media/music/b%20b.mp3"},
      {"\"ServerPort\":\"2222\"", nullptr, "sftp://u@fakehost:2222/media/music/b%20b.mp3"},
      {"\"ServerPort\":2222", "::1", "sftp://u@[::1]:2222/media/music/b%20b.mp3"},
      {"", "fe80::1", "sftp://u@[fe80::1]/media/music/b%20b.mp3"},
      {"\"ServerPort\":2222", "127.0.0.1", "sftp://u@127.0.0.1:2222/media/music/b%20b.mp3"},
  };
  for (const auto &c : cases) {
    std::string s = settings(c.extra);
    if (c.host) s.replace(s.find("fakehost"), 8, c.host);
    clear();
    ASSERT_EQ(H()->stream_url(nullptr, s.c_str(), "{\"name\":\"b b.mp3\",\"path\":\"/media/music/b b.mp3\"}", out,
                              sizeof out),
              TWRCH_OK)
        << s << out;
    // The entry passed in has no size, so the 5 must come from looking at the file on the server.
    EXPECT_EQ(std::string(out), std::string("{\"url\":\"") + c.url + "\",\"size\":5}");
    // The user is named, the password never.
    EXPECT_EQ(std::string(out).find("secret-pw"), std::string::npos);
    // "u:" is how a user with a password would begin in the URL, so this catches a password that
    // was written in some altered form.
    EXPECT_EQ(std::string(out).find("u:"), std::string::npos);
    EXPECT_EQ(twsftpc_is_connected(), 0);
  }
  // The path is used exactly as the entry gives it.
  clear();
  // The doubled slashes must survive into the URL, while the size 1234 shows that the file was
  // still found.
  ASSERT_EQ(H()->stream_url(nullptr, settings().c_str(), "{\"path\":\"//media//music/a.mp3\",\"folder\":false}",
                            out, sizeof out),
            TWRCH_OK);
  EXPECT_STREQ(out, "{\"url\":\"sftp://u@fakehost//media//music/a.mp3\",\"size\":1234}");
}

// An entry listed with "path_hex" (its path is not UTF-8) is opened by those
// exact bytes, whatever its shown "path" says; hex that is not hex is refused.
TEST_F(Handler, StreamUrlOfAnEntryWithExactBytes) {
  // The size tells which file was opened: 1234 belongs to a.mp3, while the shown path names a file
  // of 5 bytes. The refused rows are an odd number of digits, letters outside hex, and 00, which
  // is valid hex but would put a NUL inside the path.
  struct {
    const char *entry;
    int rc;
    const char *want;
  } cases[] = {
      // "/media/music/a.mp3" as hex; the shown path is another file.
      {"{\"path\":\"/media/music/b b.mp3\",\"path_hex\":\"2f6d656469612f6d757369632f612e6d7033\"}", TWRCH_OK,
       "{\"url\":\"sftp://u@fakehost/media/music/a.mp3\",\"size\":1234}"},
      {"{\"path\":\"/x\",\"path_hex\":\"2f6\"}", TWRCH_E_CONFIG, "{\"error\":\"entry path_hex is not hex\"}"},
      {"{\"path\":\"/x\",\"path_hex\":\"2fzz\"}", TWRCH_E_CONFIG, "{\"error\":\"entry path_hex is not hex\"}"},
      {"{\"path\":\"/x\",\"path_hex\":\"2f00\"}", TWRCH_E_CONFIG, "{\"error\":\"entry path_hex is not hex\"}"},
  };
  for (const auto &c : cases) {
    clear();
    EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), c.entry, out, sizeof out), c.rc) << c.entry;
    EXPECT_STREQ(out, c.want) << c.entry;
  }
}

TEST_F(Handler, StreamFailures) {
  clear();
  EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), "{\"path\":\"/nope.mp3\"}", out, sizeof out),
            TWRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(out).rfind("{\"error\":\"status NO_SUCH_FILE", 0), 0u) << out;
  EXPECT_EQ(twsftpc_is_connected(), 0);
  clear();  // a folder the entry does not call one: the client refuses to open it
  EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), "{\"path\":\"/media\"}", out, sizeof out), TWRCH_E_AUTH);
  EXPECT_STREQ(out, "{\"error\":\"/media is a directory\"}");

  const char *entry = "{\"path\":\"/top.txt\"}";
  const char *doc = "{\"url\":\"sftp://u@fakehost/top.txt\",\"size\":3}";
  memset(out, 'Z', sizeof out);
  // The document is 44 characters, so capacity 44 is one byte short. Unlike list, stream_url
  // writes no "needed" document here, although 44 bytes would hold one.
  EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), entry, out, (int)strlen(doc)), TWRCH_E_BUFFER);
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), entry, out, (int)strlen(doc) + 1), TWRCH_OK);
  EXPECT_STREQ(out, doc);

  // An entry path too long to hold is refused, not cut to another file.
  std::string longp = "{\"path\":\"/" + std::string(2399, 'p') + "\"}";
  clear();
  EXPECT_EQ(H()->stream_url(nullptr, settings().c_str(), longp.c_str(), out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"entry path too long\"}");
}

TEST_F(Handler, DownloadIsNotSupported) {
  const char *doc = "{\"error\":\"SFTP has no download capability\"}";
  clear();
  // Null settings and entry are accepted because the answer does not depend on them.
  EXPECT_EQ(H()->download(nullptr, nullptr, nullptr, out, sizeof out), TWRCH_E_NOTSUPPORTED);
  EXPECT_STREQ(out, doc);
  EXPECT_EQ(H()->download(nullptr, nullptr, nullptr, nullptr, 0), TWRCH_E_NOTSUPPORTED);
  memset(out, 'Z', sizeof out);
  // Ten bytes cannot hold the error document, so the buffer stays untouched while the code is
  // still reported.
  EXPECT_EQ(H()->download(nullptr, "x", "y", out, 10), TWRCH_E_NOTSUPPORTED);
  EXPECT_EQ(out[0], 'Z');
}

}  // namespace
