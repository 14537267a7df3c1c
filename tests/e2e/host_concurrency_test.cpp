// A media host browsing while it plays, against OpenSSH's sshd: player
// threads stream files through sessions of their own at a paced rate while
// a UI thread lists folders through the handler and pages a 10,000-entry
// folder through the backend, opening and closing it. Every byte read is
// checked and no read fails. The handler and the backend work on
// connections of their own, so they never end, block or invalidate a
// stream, the default session's included; their pool is bounded, keeps to
// the idle rule, and host-key refusals reach the host as their own codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/sftpc_adapters.h"
#include "adapters/sftpc_adapters_pool.h"
#include "sftp/client/sftpc_internal.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twffa.h"
#include "twrch.h"
#include "twsftpc.h"

namespace {

constexpr long long k_file_bytes = 6 << 20;
constexpr int k_read_bytes = 64 << 10;
constexpr double k_pace_bytes_per_s = 4e6;
constexpr int k_big_entries = 10000;

// The content of media file `k` at offset `off`: no two files and no two
// nearby blocks alike, so a byte from the wrong place shows.
unsigned char content(int k, long long off) {
  return static_cast<unsigned char>((off * 31) ^ (off >> 11) ^ (k * 0x5b));
}

bool write_media(const std::string &path, int k) {
  std::ofstream f(path, std::ios::binary);
  std::vector<char> block(1 << 16);
  for (long long off = 0; off < k_file_bytes; off += (long long)block.size()) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(content(k, off + (long long)i));
    f.write(block.data(), (std::streamsize)block.size());
  }
  return (bool)f;
}

class HostConcurrency : public ::testing::Test {
 protected:
  static sshd_server *srv;
  static std::string why, user, dir;

  static void SetUpTestSuite() {
    why = sshd_unavailable_reason();
    if (!why.empty()) return;
    user = sshd_login_user();
    srv = new sshd_server();
    sshd_options o;
    o.authorized_keys = tw_test::key_fixture("ed25519.pub");
    o.extra = {"MaxStartups 100", "MaxSessions 100"};
    o.setup = [](sshd_server &s) {
      dir = s.dir() + "/data";
      int st = 0;
      sshd_run("mkdir -p '" + dir + "/media' '" + dir + "/small/sub' '" + dir + "/big' && cd '" + dir +
                   "/big' && seq -f 'e%05g.ogg' 0 " + std::to_string(k_big_entries - 1) +
                   " | xargs touch && touch '" + dir + "/small/a' '" + dir + "/small/b'",
               &st);
      return st == 0 && write_media(dir + "/media/one.mkv", 1) && write_media(dir + "/media/two.mkv", 2);
    };
    if (!srv->start(o)) why = srv->error();
  }
  static void TearDownTestSuite() {
    twsftpc_disconnect();
    if (srv) srv->stop();
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { TW_SKIP_UNLESS_SSHD(why); }
  void TearDown() override {
    twsftpc_set_hostkey_callback(nullptr, nullptr);
    twsftpc_disconnect();
  }

  static std::string settings(const std::string &extra = "") {
    return sshd_login_settings("127.0.0.1", srv->port(), user, tw_test::key_fixture("ed25519"), extra);
  }
};

sshd_server *HostConcurrency::srv = nullptr;
std::string HostConcurrency::why, HostConcurrency::user, HostConcurrency::dir;

// A session of the player's own, connected with `settings`.
sf_session_ptr player_session(const std::string &settings, std::string &err) {
  sf_session_ptr s = sftpc_session_new();
  sf_login_ptr login = sf_login_new();
  char msg[SF_ERR_CAP] = "";
  if (!s || !login || sf_login_read(settings.c_str(), nullptr, 0, login->data(), msg, sizeof msg) != 0) {
    err = std::string("settings: ") + msg;
    return nullptr;
  }
  if (sftpc_connect_settings(*s, login->get().conn) != 0) {
    err = sf_error(*s);
    return nullptr;
  }
  return s;
}

// What one player saw: reads that failed, came short or held a wrong byte.
struct play_result {
  std::string err;
  int failed_reads = 0;
  int short_reads = 0;
  long long wrong_bytes = 0;
  long long bytes = 0;
};

// Streams media file `k` (`path`) from start to end in 64 KiB reads, each
// started no earlier than the pace allows.
void play(sf_session &s, const std::string &path, int k, play_result &r) {
  int h = sftpc_open(s, path.c_str());
  if (h < 0) {
    r.err = "open: " + std::string(sf_error(s));
    return;
  }
  std::vector<unsigned char> buf(k_read_bytes);
  auto start = std::chrono::steady_clock::now();
  for (long long off = 0; off < k_file_bytes; off += k_read_bytes) {
    std::this_thread::sleep_until(start + std::chrono::microseconds((long long)(off / k_pace_bytes_per_s * 1e6)));
    int n = sftpc_read_at(s, h, off, buf.data(), k_read_bytes);
    if (n < 0) {
      ++r.failed_reads;
      if (r.err.empty()) r.err = "read_at " + std::to_string(off) + ": " + sf_error(s);
      continue;
    }
    if (n != k_read_bytes) ++r.short_reads;
    for (int i = 0; i < n; ++i) r.wrong_bytes += buf[i] != content(k, off + i);
    r.bytes += n;
  }
  sftpc_close(s, h);
}

// Pages folder `path` through the backend from its first page to its last:
// the entries seen, or -1 on a failure (reason in `err`).
long long page_through(const twffa_backend *b, const std::string &path, std::string &err) {
  std::vector<twffa_item> items(256);
  std::string cursor;
  long long seen = 0;
  for (bool first = true;; first = false) {
    twffa_page pg{};
    pg.struct_size = TWFFA_PAGE_V1_SIZE;
    pg.cursor = first ? nullptr : cursor.c_str();
    pg.items = items.data();
    pg.cap = items.size();
    int rc = b->list(b->ctx, path.c_str(), &pg);
    if (rc != 0) {
      err = "list: " + std::to_string(rc) + " " + sftpc_adapters::backend_last_error();
      return -1;
    }
    seen += (long long)pg.count;
    if (!pg.more) return seen;
    cursor = pg.next_cursor;
  }
}

// One round of the UI: the handler lists folders, validates and gives a
// stream address; the backend opens, pages the big folder and closes.
void ui_round(const std::string &s, const std::string &dir, std::vector<std::string> &errors) {
  const twrch_handler *h = twrch_get();
  std::vector<char> out(4 << 20);
  auto handler = [&](const char *what, int rc) {
    if (rc != TWRCH_OK) errors.push_back(std::string(what) + ": " + std::to_string(rc) + " " + out.data());
  };
  for (const char *folder : {"/media", "/small", "/big"})
    handler(folder, h->list(nullptr, s.c_str(), (dir + folder).c_str(), out.data(), (int)out.size()));
  handler("validate", h->validate(nullptr, s.c_str(), out.data(), (int)out.size()));
  std::string entry = "{\"path\":\"" + dir + "/media/two.mkv\"}";
  handler("stream_url", h->stream_url(nullptr, s.c_str(), entry.c_str(), out.data(), (int)out.size()));

  const twffa_backend *b = static_cast<const twffa_backend *>(twsftpc_twffa_backend());
  if (int rc = b->open(b->ctx, s.c_str()); rc != 0) {
    errors.push_back("open: " + std::to_string(rc) + " " + sftpc_adapters::backend_last_error());
    return;
  }
  std::string err;
  long long n = page_through(b, dir + "/big", err);
  if (n != k_big_entries) errors.push_back("paged " + std::to_string(n) + " of the big folder " + err);
  b->close(b->ctx);
}

TEST_F(HostConcurrency, PlayersStreamWhileTheUiBrowses) {
  const std::string s = settings();
  std::string err;
  sf_session_ptr p1 = player_session(s, err);
  ASSERT_TRUE(p1) << err;
  sf_session_ptr p2 = player_session(s, err);
  ASSERT_TRUE(p2) << err;

  play_result r1, r2;
  std::atomic<int> playing{2};
  std::thread t1([&] {
    play(*p1, dir + "/media/one.mkv", 1, r1);
    --playing;
  });
  std::thread t2([&] {
    play(*p2, dir + "/media/two.mkv", 2, r2);
    --playing;
  });
  std::vector<std::string> ui_errors;
  int rounds = 0;
  std::thread ui([&] {
    // At least two whole rounds, and rounds for as long as the players play.
    while (rounds < 2 || playing.load() > 0) {
      ui_round(s, dir, ui_errors);
      ++rounds;
    }
  });
  t1.join();
  t2.join();
  ui.join();

  for (const play_result *r : {&r1, &r2}) {
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->failed_reads, 0);
    EXPECT_EQ(r->short_reads, 0);
    EXPECT_EQ(r->wrong_bytes, 0);
    EXPECT_EQ(r->bytes, k_file_bytes);
  }
  for (const auto &e : ui_errors) ADD_FAILURE() << "UI: " << e;
  EXPECT_GE(rounds, 2);
  std::printf("UI rounds while two players streamed: %d\n", rounds);
  // The players' sessions were never touched: still open, same connection.
  EXPECT_TRUE(sftpc_session_open(*p1));
  EXPECT_TRUE(sftpc_session_open(*p2));
  // Nor was the default session.
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

// The classic calls' stream on the default session, with the very same
// settings, outlives every handler and backend operation.
TEST_F(HostConcurrency, ADefaultSessionStreamOutlivesBrowsing) {
  const std::string s = settings();
  ASSERT_EQ(twsftpc_connect_json(s.c_str()), 0) << twsftpc_last_error();
  int h = twsftpc_open((dir + "/media/one.mkv").c_str());
  ASSERT_GE(h, 0) << twsftpc_last_error();
  std::vector<unsigned char> buf(k_read_bytes);
  long long wrong = 0;
  for (long long off = 0; off < k_file_bytes; off += k_read_bytes) {
    // Browsing between reads, as a UI does.
    if (off % (1 << 20) == 0) {
      std::vector<std::string> errors;
      ui_round(s, dir, errors);
      for (const auto &e : errors) ADD_FAILURE() << "UI: " << e;
    }
    ASSERT_EQ(twsftpc_read_at(h, off, buf.data(), k_read_bytes), k_read_bytes) << off << ": " << twsftpc_last_error();
    for (int i = 0; i < k_read_bytes; ++i) wrong += buf[i] != content(1, off + i);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(twsftpc_is_connected(), 1);
  twsftpc_close(h);
}

// Handler calls from several threads at once each get a connection; the
// pool keeps no more than its bound, and nothing past IdleKeepMs.
TEST_F(HostConcurrency, ThePoolIsBoundedAndKeepsToTheIdleRule) {
  struct {
    const char *label;
    std::string extra;
    int threads;
    int kept_max;  // connections the pool may hold once every call is done
  } cases[] = {
      {"kept", "", 6, sftpc_adapters::k_pool_max},
      {"keeping off", ",\"IdleKeepMs\":0", 6, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    sftpc_adapters::pool_drain();
    const std::string s = settings(c.extra);
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int i = 0; i < c.threads; ++i)
      ts.emplace_back([&] {
        std::vector<char> out(1 << 20);
        for (int k = 0; k < 3; ++k)
          if (twrch_get()->list(nullptr, s.c_str(), (dir + "/small").c_str(), out.data(), (int)out.size()) != 0)
            ++failed;
      });
    for (auto &t : ts) t.join();
    EXPECT_EQ(failed.load(), 0);
    int kept = sftpc_adapters::pool_connections();
    EXPECT_LE(kept, c.kept_max);
    if (c.kept_max > 0) {
      EXPECT_GE(kept, 1);
    }
    // twsftpc_disconnect closes what the pool keeps.
    twsftpc_disconnect();
    EXPECT_EQ(sftpc_adapters::pool_connections(), 0);
  }
  // A kept connection closes at the first call after its time.
  ASSERT_EQ(twrch_get()->list(nullptr, settings(",\"IdleKeepMs\":200").c_str(), (dir + "/small").c_str(),
                              std::vector<char>(1 << 20).data(), 1 << 20),
            TWRCH_OK);
  EXPECT_EQ(sftpc_adapters::pool_connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sftpc_adapters::pool_connections(), 0);
}

// The host's host-key decision holds for the adapters' connections, and a
// refused key is told apart from a network failure.
int refuse_every_key(void *, const char *, int, const char *, const char *, const unsigned char *, int) { return 1; }

TEST_F(HostConcurrency, RefusedHostKeysHaveTheirOwnCodes) {
  const std::string wrong = ",\"HostFingerprint\":\"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"";
  struct {
    const char *label;
    std::string settings;
    bool callback_refuses;
  } cases[] = {
      {"a pin that does not match", settings(wrong), false},
      {"the host-key callback refuses", settings(), true},
  };
  const twffa_backend *b = static_cast<const twffa_backend *>(twsftpc_twffa_backend());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    sftpc_adapters::pool_drain();
    twsftpc_set_hostkey_callback(c.callback_refuses ? refuse_every_key : nullptr, nullptr);
    std::vector<char> out(1 << 16);
    EXPECT_EQ(twrch_get()->list(nullptr, c.settings.c_str(), "/", out.data(), (int)out.size()), TWRCH_E_HOSTKEY)
        << out.data();
    EXPECT_EQ(b->open(b->ctx, c.settings.c_str()), TWFFA_HOSTKEY) << sftpc_adapters::backend_last_error();
    EXPECT_NE(std::string(sftpc_adapters::backend_last_error()), "");
    b->close(b->ctx);
  }
  // A refused connection stays a network failure.
  twsftpc_set_hostkey_callback(nullptr, nullptr);
  std::string closed = sshd_login_settings("127.0.0.1", 1, user, tw_test::key_fixture("ed25519"));
  std::vector<char> out(1 << 16);
  EXPECT_EQ(twrch_get()->list(nullptr, closed.c_str(), "/", out.data(), (int)out.size()), TWRCH_E_NETWORK);
  EXPECT_EQ(b->open(b->ctx, closed.c_str()), TWFFA_TRANSPORT);
  b->close(b->ctx);
}

}  // namespace
