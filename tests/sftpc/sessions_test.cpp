// Sessions are values: two of them, each with its own fake server, driven
// from two threads at once, never see each other's listing, handles or
// failures, and neither touches the default session of the classic calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

struct side {
  const char *tree;
  const char *folder;  // holds `count` entries, the first named `first`
  int count;
  const char *first;
  const char *file;  // a file of `size` bytes
  long long size;
};

// Lists, stats, opens and fails on `s` many times; every answer must be this
// session's own.
void drive(sf_session &s, const side &w) {
  sf_settings_ptr st = sf_settings_new();
  ASSERT_TRUE(st);
  snprintf(st->get().host, sizeof st->get().host, "%s", "fakehost");
  snprintf(st->get().user, sizeof st->get().user, "%s", "u");
  snprintf(st->get().pass, sizeof st->get().pass, "%s", "p");
  ASSERT_EQ(sftpc_connect_settings(s, st->get()), 0) << sf_error(s);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(sftpc_list(s, w.folder), w.count) << sf_error(s);
    const sf_list_item *it = sftpc_list_item(s.listing, 0);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(sftpc_item_name(s.listing, *it), w.first);
    int h = sftpc_open(s, w.file);
    ASSERT_GT(h, 0) << sf_error(s);
    EXPECT_EQ(sftpc_size(s, h), w.size);
    sftpc_close(s, h);
    char norm[SF_PATH_CAP];
    sf_attrs a;
    EXPECT_EQ(sftpc_stat(s, "/absent", norm, &a), TWSFTPC_E_NOTFOUND);
    EXPECT_EQ(sf_code(s), TWSFTPC_E_NOTFOUND);
  }
}

TEST(Sessions, TwoSessionsOnTwoThreadsStayApart) {
  reset_library();
  const side a = {R"({"root":[{"name":"a","children":[{"name":"one","size":11},{"name":"two","size":2}]}]})",
                  "/a", 2, "one", "/a/one", 11};
  const side b = {R"({"root":[{"name":"b","children":[{"name":"x","size":7}]}]})", "/b", 1, "x", "/b/x", 7};
  sf_session_ptr sa = sftpc_session_new(), sb = sftpc_session_new();
  ASSERT_TRUE(sa && sb);
  ASSERT_EQ(sftpc_use_fake(*sa, a.tree), 0);
  ASSERT_EQ(sftpc_use_fake(*sb, b.tree), 0);
  std::thread ta([&] { drive(*sa, a); });
  std::thread tb([&] { drive(*sb, b); });
  ta.join();
  tb.join();
  // Each session's fake server counted only its own requests.
  EXPECT_EQ(sf_fake_count(sa->fake, SSH_FXP_OPENDIR), 200);
  EXPECT_EQ(sf_fake_count(sb->fake, SSH_FXP_OPENDIR), 200);
  // The default session saw nothing of it.
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_list_count(), 0);
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_OPENDIR), 0);
  // A session ends with its owner: the transport is closed, memory released.
  sa.reset();
  EXPECT_EQ(sftpc_list(*sb, b.folder), 1);
  reset_library();
}

}  // namespace
