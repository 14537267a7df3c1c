// The SFTP folder backend, driven through the framework and directly,
// against the fake server.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "adapters_fixture.h"
#include "twffa_host.h"
#include "twffa/twffa_internal.h"

using namespace adapters_test;

namespace {

// The client library hands its backend record out untyped, so the cast here gives tests the
// framework's type. Calling through B() runs a backend function without the framework's own checks
// and paging around it, which is how the argument and cursor tests reach cases the framework would
// not produce.
const twffa_backend *B() { return static_cast<const twffa_backend *>(twsftpc_twffa_backend()); }

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    twffa_reset();
    ASSERT_EQ(twffa_register(B()), 0) << twffa_last_error();
  }
  void TearDown() override {
    twffa_reset();
    twsftpc_disconnect();
    twsftpc_use_ssh();
  }
  // Calls the backend's list directly, as the framework would.
  int page(const char *path, const char *cursor, size_t cap, twffa_page *pg, twffa_item *items,
           volatile int *cancel = nullptr) {
    for (size_t i = 0; i < cap; ++i) {
      memset(&items[i], 0, sizeof items[i]);
      items[i].struct_size = sizeof(twffa_item);
      items[i].size = items[i].mtime_ms = -1;
    }
    memset(pg, 0, sizeof *pg);
    pg->struct_size = sizeof(twffa_page);
    pg->cursor = cursor;
    pg->items = items;
    pg->cap = cap;
    pg->cancel = cancel;
    return B()->list(B()->ctx, path, pg);
  }
};

TEST_F(Backend, Record) {
  EXPECT_EQ(B()->struct_size, sizeof(twffa_backend));
  EXPECT_STREQ(B()->id, "sftp");
  EXPECT_EQ(B()->capabilities, 0x13u);
  EXPECT_EQ(B()->ctx, nullptr);
  EXPECT_EQ(twffa_backend_caps(0), 0x13);
}

TEST(BackendCodes, ClientCodeTables) {
  const int open_list[] = {0, 5, TWFFA_HOSTKEY, 4, 5, 3, 4, 2, 9, 9, 6, 5, 5, 10};
  for (int c = 0; c <= 13; ++c) {
    EXPECT_EQ(sftpc_adapters::to_ffa(-c), open_list[c]) << -c;
    EXPECT_EQ(sftpc_adapters::to_ffa_stat(-c), c == 11 ? 9 : open_list[c]) << -c;
  }
  for (int c : {1, -14, 99}) EXPECT_EQ(sftpc_adapters::to_ffa(c), 5);
}

TEST_F(Backend, OpenRefusesBadConfigurationsWithoutConnecting) {
  use_fake(small_tree());
  std::string pad(8192, 'x');
  const std::string cases[] = {
      "{\"UserName\":\"u\",\"Password\":\"p\"}",
      "{\"HostName\":\"\",\"UserName\":\"u\",\"Password\":\"p\"}",
      "{\"HostName\":5,\"UserName\":\"u\",\"Password\":\"p\"}",
      "{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"pad\":\"" + pad + "\"}",
      // Members of the wrong type, and a host longer than an address keeps.
      "{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"HostFingerprint\":true}",
      "{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"ServerPort\":\"x\"}",
      "{\"HostName\":\"h\",\"UserName\":\"u\",\"Password\":\"p\",\"Path\":[]}",
      "{\"HostName\":\"" + std::string(256, 'h') + "\",\"UserName\":\"u\",\"Password\":\"p\"}",
  };
  for (const auto &c : cases) {
    EXPECT_EQ(twffa_open("sftp", c.c_str()), TWFFA_BAD_CONFIG) << c.substr(0, 60);
    EXPECT_STREQ(twffa_last_error(), "open 'sftp': bad_config");
    EXPECT_EQ(twsftpc_is_connected(), 0);
    EXPECT_EQ(twsftpc_frame_count(), 0);
  }
  // Exactly 8191 bytes are accepted.
  std::string s = settings("\"pad\":\"\"");
  s.insert(s.size() - 2, std::string(8191 - s.size(), 'x'));
  ASSERT_EQ(s.size(), 8191u);
  EXPECT_EQ(twffa_open("sftp", s.c_str()), 0) << twffa_last_error();
  EXPECT_EQ(twsftpc_is_connected(), 1);
  twffa_close();
  EXPECT_EQ(twsftpc_is_connected(), 0);
}

TEST_F(Backend, OpenMapsClientFailures) {
  use_fake(small_tree());
  // HostName is present, so the configuration itself is accepted, and it is the client that
  // refuses the missing UserName. That is why the status is invalid_arg here and not bad_config.
  EXPECT_EQ(twffa_open("sftp", "{\"HostName\":\"h\",\"Password\":\"p\"}"), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "open 'sftp': invalid_arg");
  twsftpc_use_ssh();
  // A refused TCP connection on loopback: a transport failure.
  EXPECT_EQ(twffa_open("sftp", "{\"HostName\":\"127.0.0.1\",\"ServerPort\":1,\"UserName\":\"u\",\"Password\":\"p\"}"),
            TWFFA_TRANSPORT);
}

TEST_F(Backend, PagesOf600) {
  use_fake(big_tree(600));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twffa_list("/big"), 0) << twffa_last_error();
  EXPECT_EQ(twffa_count(), 256);
  EXPECT_STREQ(twffa_internal::default_state().cursor, "256");
  EXPECT_EQ(twffa_list_next(), 1);
  EXPECT_EQ(twffa_count(), 512);
  EXPECT_STREQ(twffa_internal::default_state().cursor, "512");
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(twffa_count(), 600);
  EXPECT_EQ(twffa_more(), 0);
  EXPECT_EQ(twffa_rejected(), 0);
  for (int i : {0, 255, 256, 599}) {
    const twffa_item *it = twffa_item_at(i);
    char name[16];
    snprintf(name, sizeof name, "f%06d", i);
    EXPECT_STREQ(twffa_item_name(it), name);
    EXPECT_EQ(std::string(twffa_item_path(it)), std::string("/big/") + name);
    EXPECT_EQ(twffa_item_size(it), i);
    EXPECT_EQ(twffa_item_mtime_ms(it), (1600000000LL + i) * 1000);
    EXPECT_EQ(twffa_item_is_folder(it), 0);
  }
  // Directly: the last page has no cursor text and no more.
  twffa_item items[300];
  twffa_page pg;
  ASSERT_EQ(page("/big", "512", 300, &pg, items), 0);
  EXPECT_EQ(pg.count, 88u);
  EXPECT_EQ(pg.more, 0);
  ASSERT_NE(pg.next_cursor, nullptr);
  EXPECT_STREQ(pg.next_cursor, "");
}

TEST_F(Backend, AtMost256PerPageAndNoMoreThanCap) {
  use_fake(big_tree(600));
  ASSERT_EQ(twffa_set_page_size(1000), 0);
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twffa_list("/big"), 0);
  EXPECT_EQ(twffa_count(), 256);
  ASSERT_EQ(twffa_set_page_size(100), 0);
  EXPECT_EQ(twffa_list_next(), 1);
  EXPECT_EQ(twffa_count(), 356);
  EXPECT_STREQ(twffa_internal::default_state().cursor, "356");

  twffa_item items[4];
  twffa_page pg;
  EXPECT_EQ(page("/big", nullptr, 0, &pg, items), TWFFA_INVALID_ARG);
  EXPECT_EQ(B()->list(nullptr, "/big", nullptr), TWFFA_INVALID_ARG);
  pg.items = nullptr;
  pg.cap = 4;
  EXPECT_EQ(B()->list(nullptr, "/big", &pg), TWFFA_INVALID_ARG);
  // A page record smaller than this build's (an older or foreign host) is
  // refused before anything is written into it.
  ASSERT_EQ(page("/big", nullptr, 4, &pg, items), 0);
  pg.struct_size = offsetof(twffa_page, cancel);
  pg.count = 99;
  EXPECT_EQ(B()->list(B()->ctx, "/big", &pg), TWFFA_INVALID_ARG);
  EXPECT_EQ(pg.count, 99u);
  // A cursor that is no number starts at the beginning.
  ASSERT_EQ(page("/big", "abc", 4, &pg, items), 0);
  EXPECT_STREQ(items[0].name, "f000000");
  EXPECT_STREQ(pg.next_cursor, "4");
}

TEST_F(Backend, ListFailuresAndRoot) {
  use_fake(small_tree());
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  EXPECT_EQ(twffa_list("/missing"), TWFFA_NOT_FOUND);
  EXPECT_STREQ(twffa_last_error(), "list '/missing': not_found");
  // An empty path lists "/"; hidden entries never reach the page.
  ASSERT_EQ(twffa_list(""), 0);
  EXPECT_EQ(twffa_count(), 3);
  EXPECT_STREQ(twffa_item_name(twffa_item_at(0)), "media");
  EXPECT_EQ(twffa_item_is_folder(twffa_item_at(0)), 1);
  ASSERT_EQ(twffa_list("/media/music"), 0);
  EXPECT_EQ(twffa_count(), 2);
  // Without a session a page says so.
  twsftpc_disconnect();
  EXPECT_EQ(twffa_list("/media"), TWFFA_NOT_OPEN);
}

TEST_F(Backend, CancelledPageHandsBackNothing) {
  use_fake(big_tree(10));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  twffa_item items[8];
  twffa_page pg;
  // The flag is already set when the call starts, so the outcome does not depend on timing. The
  // second call reuses the same page and items with the flag cleared, and returns 8 of the 10
  // entries.
  volatile int cancel = 1;
  EXPECT_EQ(page("/big", nullptr, 8, &pg, items, &cancel), TWFFA_CANCELLED);
  EXPECT_EQ(pg.count, 0u);
  EXPECT_EQ(items[0].name, nullptr);
  cancel = 0;
  EXPECT_EQ(page("/big", nullptr, 8, &pg, items, &cancel), 0);
  EXPECT_EQ(pg.count, 8u);
}

// The pages of a folder come from the listing taken at its first page: a
// later page sends no request, and a folder that grows or shrinks in between
// is paged as it was (walking a folder no longer lists it again per page).
TEST_F(Backend, LaterPagesComeFromTheFirstPagesListing) {
  use_fake(big_tree(300));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twffa_list("/big"), 0);
  EXPECT_EQ(twffa_count(), 256);
  // The same server now holds 600 entries in that folder.
  use_fake(big_tree(600));
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(twffa_count(), 300);
  EXPECT_EQ(twffa_more(), 0);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_OPENDIR) + twsftpc_fake_calls(SSH_FXP_READDIR), 0);

  // When it shrinks, the pages still end at the first page's listing.
  use_fake(big_tree(300));
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  ASSERT_EQ(twffa_list("/big"), 0);
  use_fake(big_tree(260));
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(twffa_count(), 300);
  // Without a session a later page says so, as a first page does.
  ASSERT_EQ(twffa_list("/big"), 0);
  twsftpc_disconnect();
  EXPECT_EQ(twffa_list_next(), -TWFFA_NOT_OPEN);
}

// The first page is answered once it is listed, with a few READDIRs rather
// than the whole folder's; the pages walked to the end give the folder's
// listing as the client lists it whole, links resolved.
TEST_F(Backend, FirstPageComesBeforeTheWholeFolder) {
  std::string kids;
  for (int i = 0; i < 3000; ++i) {
    char buf[32];
    snprintf(buf, sizeof buf, "f%06d", i);
    if (i) kids += ",";
    if (i % 500 == 7)
      kids += "{\"name\":\"" + std::string(buf) + "\",\"target\":\"" + (i % 1000 == 7 ? "/big/f000000" : "/nowhere") + "\"}";
    else
      kids += file(buf, i);
  }
  const std::string tree = "{\"root\":[" + folder("big", kids) + "]}";
  use_fake(tree);
  ASSERT_EQ(twsftpc_fake_set_fault("page", 100), 0);
  ASSERT_EQ(twsftpc_connect("fakehost", 0, "u", "p", nullptr, nullptr, 0), 0);
  ASSERT_EQ(twsftpc_list("/big"), 3000);
  const std::string whole = twsftpc_list_json();

  use_fake(tree);
  ASSERT_EQ(twsftpc_fake_set_fault("page", 100), 0);
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twsftpc_fake_set_fault("reset_counts", 0), 0);
  ASSERT_EQ(twffa_list("/big"), 0) << twffa_last_error();
  EXPECT_EQ(twffa_count(), 256);
  EXPECT_EQ(twffa_more(), 1);
  EXPECT_LE(twsftpc_fake_calls(SSH_FXP_READDIR), 8);
  // The client's text of the listing under way is partial, and is written
  // anew once the listing ends.
  const std::string partial = twsftpc_list_json();
  EXPECT_EQ(whole.compare(0, partial.size(), partial), 0);
  EXPECT_LT(partial.size(), whole.size());
  int more = 1;
  while (more == 1) more = twffa_list_next();
  ASSERT_EQ(more, 0) << twffa_last_error();
  ASSERT_EQ(twffa_count(), 3000);
  EXPECT_EQ(twsftpc_list_json(), whole);
  for (int i = 0; i < 3000; ++i) {
    const twffa_item *it = twffa_item_at(i);
    ASSERT_NE(it, nullptr);
    char buf[32];
    snprintf(buf, sizeof buf, "f%06d", i);
    ASSERT_STREQ(twffa_item_name(it), buf);
    if (i % 1000 == 7) {
      EXPECT_EQ(twffa_item_size(it), 0) << i;  // the target's size
    } else if (i % 500 == 7) {
      EXPECT_FALSE(twffa_item_has(it, F_SIZE)) << i;  // dangling
    } else {
      EXPECT_EQ(twffa_item_size(it), i);
    }
  }
}

// A cancel is seen between answers: the page hands back nothing, no more
// READDIRs go out and the folder's handle is closed.
TEST_F(Backend, CancelStopsTheListingBetweenAnswers) {
  use_fake(big_tree(3000));
  ASSERT_EQ(twsftpc_fake_set_fault("page", 100), 0);
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twsftpc_fake_set_fault("reset_counts", 0), 0);
  twffa_item items[256];
  twffa_page pg;
  volatile int cancel = 1;
  EXPECT_EQ(page("/big", nullptr, 256, &pg, items, &cancel), TWFFA_CANCELLED);
  EXPECT_EQ(pg.count, 0u);
  EXPECT_LE(twsftpc_fake_calls(SSH_FXP_READDIR), SF_DIR_START);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_CLOSE), 1);
  // The next listing starts afresh and is whole.
  cancel = 0;
  ASSERT_EQ(page("/big", nullptr, 256, &pg, items, &cancel), 0);
  EXPECT_EQ(pg.count, 256u);
  EXPECT_STREQ(items[0].name, "f000000");
  EXPECT_EQ(pg.more, 1);
}

// No cache limit below the client's own: a folder at the 50,000-entry cap
// with long names (about 27 MB of listing text) pages to its end, and one
// entry more is the client's limit, not the backend's memory.
TEST_F(Backend, FoldersUpToTheEntryCapPageToTheirEnd) {
  use_fake(big_tree(50000, 240));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twffa_list("/big"), 0) << twffa_last_error();
  // Its first page, a page from the middle and the last ones, as a host
  // that jumps through the folder asks for them.
  twffa_item items[256];
  twffa_page pg;
  for (long from : {0L, 25000L, 49800L, 49999L}) {
    std::string cursor = std::to_string(from);
    ASSERT_EQ(page("/big", from ? cursor.c_str() : nullptr, 256, &pg, items), 0) << from;
    size_t want = from + 256 <= 50000 ? 256 : static_cast<size_t>(50000 - from);
    ASSERT_EQ(pg.count, want) << from;
    for (size_t i = 0; i < pg.count; ++i) {
      char name[16];
      snprintf(name, sizeof name, "f%06ld", from + static_cast<long>(i));
      ASSERT_EQ(std::string(items[i].name).substr(0, 7), name);
      ASSERT_EQ(items[i].size, from + static_cast<long>(i));
    }
    EXPECT_EQ(pg.more, from + 256 < 50000 ? 1 : 0) << from;
  }
  // The last pages took the listing to the folder's end.
  EXPECT_GT(strlen(twsftpc_list_json()), 16u << 20);

  // One entry more fails the page that reaches it.
  use_fake(big_tree(50001));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  EXPECT_EQ(twffa_list_all("/big"), TWFFA_INVALID_ARG);
  EXPECT_EQ(twsftpc_last_code(), TWSFTPC_E_LIMIT);
}

// A long folder path makes the item paths longer than the page strings
// hold; a cut through a multi-byte character is refused by the framework.
TEST_F(Backend, CutPathsAndNames) {
  std::string seg(249, 's');
  // In the full path the name starts at byte 1001, after the 1000-byte folder and a slash, so the
  // euro sign takes bytes 1024 to 1026 counted from 0. The cut lands inside it. The name alone is
  // only 30 bytes, so it is the path that gets rejected.
  std::string name = std::string(23, 'n') + "\xE2\x82\xAC" + "tail";  // euro sign at bytes 23..25
  std::string inner = "{\"name\":\"" + name + "\",\"size\":1}," + file("ok", 2);
  std::string tree = "{\"root\":[" + folder(seg, folder(seg, folder(seg, folder(seg, inner)))) + "]}";
  use_fake(tree);
  std::string dir = "/" + seg + "/" + seg + "/" + seg + "/" + seg;  // 1000 bytes
  ASSERT_EQ(dir.size(), 1000u);
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  // A rejected entry does not fail the listing: the call returns 0, the good entry is kept and the
  // other is only counted. The kept path is 1000 + 1 + 2 = 1003 bytes.
  ASSERT_EQ(twffa_list(dir.c_str()), 0) << twffa_last_error();
  EXPECT_EQ(twffa_count(), 1);
  EXPECT_EQ(twffa_rejected(), 1);
  EXPECT_STREQ(twffa_last_error(), "rejected entry: path is not valid UTF-8");
  EXPECT_EQ(strlen(twffa_item_path(twffa_item_at(0))), 1003u);

  // The stat JSON of that folder's file no longer fits 1024 bytes: 9.
  std::string p = dir + "/ok";
  EXPECT_EQ(twffa_get(p.c_str(), nullptr), TWFFA_INVALID_ARG);
}

TEST_F(Backend, Stat) {
  use_fake(small_tree());
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  twffa_item out;
  memset(&out, 0, sizeof out);
  // The item can be fetched into the caller's own struct or, with a null pointer, read back
  // through twffa_got and twffa_result_json, as the calls below do.
  ASSERT_EQ(twffa_get("/media/music/a.mp3", &out), 0) << twffa_last_error();
  EXPECT_STREQ(out.name, "a.mp3");
  EXPECT_STREQ(out.path, "/media/music/a.mp3");
  EXPECT_EQ(out.is_folder, 0);
  EXPECT_EQ(twffa_item_size(&out), 1234);
  EXPECT_EQ(twffa_item_mtime_ms(&out), 1600000000000LL);
  ASSERT_EQ(twffa_get("media//music/", nullptr), 0);  // the client's normalised path
  EXPECT_STREQ(twffa_got()->path, "/media/music");
  EXPECT_STREQ(twffa_got()->name, "music");
  EXPECT_EQ(twffa_got()->is_folder, 1);
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"sftp\",\"item\":{\"name\":\"music\",\"path\":\"/media/music\",\"folder\":true,"
               "\"size\":-1,\"mtime_ms\":1600000000000}}");

  EXPECT_EQ(twffa_get("/nope", nullptr), TWFFA_NOT_FOUND);
  EXPECT_STREQ(twffa_last_error(), "stat '/nope': not_found");
  // The stat of the root yields a name containing a slash, which the framework does not allow in
  // an item. It refuses the item and reports a transport failure, although the backend's call
  // succeeded.
  EXPECT_EQ(twffa_get("/", nullptr), TWFFA_TRANSPORT);
  EXPECT_STREQ(twffa_last_error(), "stat returned an invalid item: name contains '/'");
  EXPECT_EQ(B()->stat(nullptr, "/", nullptr), TWFFA_INVALID_ARG);
}

TEST_F(Backend, Locators) {
  use_fake(small_tree());
  struct {
    std::string cfg;
    const char *path;
    const char *want;
  } cases[] = {
      {"{\"HostName\":\"h\",\"ServerPort\":2222}", "/music/a.mp3", "sftp://u@h:2222/music/a.mp3"},
      {"{\"HostName\":\"h\",\"ServerPort\":\"2222\"}", "/music/a.mp3", "sftp://u@h:2222/music/a.mp3"},
      {"{\"HostName\":\"h\",\"ServerPort\":22}", "/music/a.mp3", "sftp://u@h/music/a.mp3"},
      {"{\"HostName\":\"h\"}", "/music/a.mp3", "sftp://u@h/music/a.mp3"},
      {"{\"HostName\":\"h\",\"Path\":\"/media\"}", "", "sftp://u@h/media"},
      {"{\"HostName\":\"h\",\"Path\":\"/media\"}", nullptr, "sftp://u@h/media"},
      {"{\"HostName\":\"h\"}", "", "sftp://u@h/"},
      {"{\"HostName\":\"h\",\"Path\":\"/media\"}", "a b", "sftp://u@h/a%20b"},
      {"{\"HostName\":\"::1\",\"ServerPort\":2222}", "/x", "sftp://u@[::1]:2222/x"},
      {"{\"HostName\":\"::1\"}", "/x", "sftp://u@[::1]/x"},
  };
  for (const auto &c : cases) {
    std::string cfg = c.cfg.substr(0, c.cfg.size() - 1) + ",\"UserName\":\"u\",\"Password\":\"p\"}";
    ASSERT_EQ(twffa_open("sftp", cfg.c_str()), 0) << cfg;
    char out[256];
    ASSERT_EQ(B()->locator(nullptr, c.path, out, sizeof out), 0) << cfg;
    EXPECT_STREQ(out, c.want) << cfg;
  }
  char small[32];
  EXPECT_EQ(B()->locator(nullptr, "/music/a.mp3", small, 15), TWFFA_INVALID_ARG);
  EXPECT_EQ(B()->locator(nullptr, "/music/a.mp3", nullptr, 100), TWFFA_INVALID_ARG);
  // An address that does not fit is refused, never cut.
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(B()->locator(nullptr, "/music/a.mp3", small, 16), TWFFA_INVALID_ARG);
  EXPECT_EQ(small[0], '\0');
  ASSERT_EQ(B()->locator(nullptr, "/music/a.mp3", small, sizeof small), 0);
  EXPECT_STREQ(small, "sftp://u@[::1]/music/a.mp3");
  const char *l = twffa_locator("/y");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "sftp://u@[::1]/y");
}

TEST_F(Backend, LocatorFollowsTheLastOpenThatParsed) {
  use_fake(small_tree());
  char out[128];
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  // An open that fails after parsing still replaces the cached configuration.
  EXPECT_EQ(B()->open(nullptr, "{\"HostName\":\"other\",\"ServerPort\":2022}"), TWFFA_INVALID_ARG);
  ASSERT_EQ(B()->locator(nullptr, "/a", out, sizeof out), 0);
  EXPECT_STREQ(out, "sftp://other:2022/a");
  // One that does not parse leaves it alone.
  EXPECT_EQ(B()->open(nullptr, "{\"UserName\":\"x\"}"), TWFFA_BAD_CONFIG);
  ASSERT_EQ(B()->locator(nullptr, "/a", out, sizeof out), 0);
  EXPECT_STREQ(out, "sftp://other:2022/a");
  // An empty HostName parses, so it replaces the cache, and locators then name no host.
  EXPECT_EQ(B()->open(nullptr, "{\"HostName\":\"\"}"), TWFFA_BAD_CONFIG);
  ASSERT_EQ(B()->locator(nullptr, "/a", out, sizeof out), 0);
  EXPECT_STREQ(out, "sftp:///a");
}

TEST_F(Backend, SecretsAreNotKept) {
  use_fake(small_tree());
  ASSERT_EQ(twffa_open("sftp", settings("\"PrivateKey\":\"-----BEGIN KEY-----\",\"Path\":\"/media\"").c_str()), 0);
  std::string cache = sftpc_adapters::backend_cfg_cache();
  EXPECT_EQ(cache.find("secret-pw"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("BEGIN KEY"), std::string::npos) << cache;
  EXPECT_EQ(cache, "{\"HostName\":\"fakehost\",\"UserName\":\"u\",\"Path\":\"/media\"}");
}

TEST_F(Backend, ResultJsonDecodesBackToTheSameEntries) {
  use_fake(big_tree(600));
  ASSERT_EQ(twffa_open("sftp", settings().c_str()), 0);
  ASSERT_EQ(twffa_list_all("/big"), 0);
  // The text is copied before decoding replaces the framework's current entries. Decoding records
  // "decoded" as the backend's name, so that one word is swapped, quotes included (6 bytes),
  // before the two documents are compared.
  std::string first = twffa_result_json();
  ASSERT_EQ(twffa_decode(first.c_str()), 0);
  EXPECT_EQ(twffa_count(), 600);
  std::string second = twffa_result_json();
  first.replace(first.find("\"sftp\""), 6, "\"decoded\"");
  EXPECT_EQ(first, second);
}

}  // namespace
