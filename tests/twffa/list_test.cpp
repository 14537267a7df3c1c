// Opening, paged listing, cancellation, get and locator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>
#include <thread>

#include "fixture_backend.h"

namespace {

// Starts each test with an open "fx" backend and a blank fx::S, which the tests steer and inspect
// between framework calls. The framework's state is global too, so TearDown resets it to keep one
// test's listing out of the next.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { fx::fresh(true); }
  void TearDown() override { twffa_reset(); }

  static void entries(int n, const std::string &dir = "/d") {
    fx::S.entries.clear();
    for (int i = 0; i < n; ++i) fx::S.entries.push_back(fx::file("f" + std::to_string(i), dir));
  }
};

TEST_F(Listing, OpenChecks) {
  // Undoes the open from SetUp, so that opens and closes count from zero here.
  fx::fresh(false);
  twffa_backend b = fx::record();
  twffa_register(&b);
  EXPECT_EQ(twffa_open("nope", "{}"), TWFFA_NO_BACKEND);
  EXPECT_STREQ(twffa_last_error(), "no backend 'nope'");
  EXPECT_EQ(twffa_open(nullptr, "{}"), TWFFA_NO_BACKEND);
  EXPECT_STREQ(twffa_last_error(), "no backend '(null)'");
  // An array, plain text, an empty string, a bare JSON string, a trailing comma and an object
  // whose value is not valid UTF-8 (C0 80 is an overlong form of NUL) all get the same answer.
  for (const char *cfg : {"[1]", "not json", "", "\"s\"", "{\"a\":1,}", "{\"HostName\":\"\xC0\x80\"}"}) {
    EXPECT_EQ(twffa_open("fx", cfg), TWFFA_BAD_CONFIG) << cfg;
    EXPECT_STREQ(twffa_last_error(), "config must be a JSON object");
  }
  EXPECT_EQ(fx::S.opens, 0);  // the backend is never called with a bad configuration
  ASSERT_EQ(twffa_open("fx", nullptr), 0);
  // A null configuration reaches the backend as an empty object; b_open would have logged "(null)"
  // otherwise.
  EXPECT_EQ(fx::S.last_config, "{}");
  ASSERT_EQ(twffa_open("fx", "{\"k\":1}"), 0);
  EXPECT_EQ(fx::S.last_config, "{\"k\":1}");
  EXPECT_EQ(fx::S.closes, 1);  // the second open closed the first
  // A failed open leaves nothing open.
  fx::S.open_rc = TWFFA_ACCESS;
  EXPECT_EQ(twffa_open("fx", "{}"), TWFFA_ACCESS);
  EXPECT_STREQ(twffa_last_error(), "open 'fx': access");
  // The failing call had already closed the second open, which makes two; the failed open itself
  // gets no close.
  EXPECT_EQ(fx::S.closes, 2);
  EXPECT_EQ(twffa_list("/"), TWFFA_NOT_OPEN);
}

// Walks 5 entries in pages of 2, so the count goes 2, 4, 5. twffa_list_next returns 1 while more
// remains and 0 once the last page is in.
TEST_F(Listing, PagesAndCursors) {
  entries(5);
  ASSERT_EQ(twffa_set_page_size(2), 0);
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_count(), 2);
  EXPECT_EQ(twffa_more(), 1);
  EXPECT_EQ(twffa_list_next(), 1);
  EXPECT_EQ(twffa_count(), 4);
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(twffa_count(), 5);
  EXPECT_EQ(twffa_more(), 0);
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(fx::S.lists, 3);  // nothing more was asked
  EXPECT_EQ(fx::S.cursors_seen, (std::vector<std::string>{"(none)", "2", "4"}));
  EXPECT_EQ(fx::S.paths_seen[1], "/d");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(twffa_item_name(twffa_item_at(i))), "f" + std::to_string(i));
  EXPECT_EQ(twffa_item_at(5), nullptr);
  EXPECT_EQ(twffa_item_at(-1), nullptr);

  // list_all gathers everything; a new list starts over.
  ASSERT_EQ(twffa_list_all("/d"), 0);
  EXPECT_EQ(twffa_count(), 5);
  entries(0);
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_count(), 0);
  EXPECT_EQ(twffa_more(), 0);
}

TEST_F(Listing, PageSizeBounds) {
  for (int n : {0, -1, 65537}) {
    EXPECT_EQ(twffa_set_page_size(n), TWFFA_INVALID_ARG);
    EXPECT_STREQ(twffa_last_error(), "page size must be 1..65536");
  }
  EXPECT_EQ(twffa_set_page_size(1), 0);
  EXPECT_EQ(twffa_set_page_size(65536), 0);
  entries(3);
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_count(), 3);
}

TEST_F(Listing, ListArguments) {
  EXPECT_EQ(twffa_list(nullptr), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "path is NULL");
  std::string longp(4097, 'a');
  EXPECT_EQ(twffa_list(longp.c_str()), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "path too long");
  std::string maxp(4096, 'a');
  EXPECT_EQ(twffa_list(maxp.c_str()), 0);
  twffa_close();
  // twffa_list_next negates its error codes because 0 and 1 are its normal answers.
  EXPECT_EQ(twffa_list_next(), -TWFFA_NOT_OPEN);
  EXPECT_STREQ(twffa_last_error(), "no open backend");
}

// Runs each bad page from a fresh framework with cap 2. The whole page has to be refused: a count
// of 0 shows that not even its well-formed entries were kept.
TEST_F(Listing, MisbehavingPagesFailBeforeAnythingIsKept) {
  struct {
    fx::list_mode mode;
    const char *msg;
  } cases[] = {
      {fx::LIST_OVERRUN, "backend wrote past cap 2"},
      {fx::LIST_COUNT_OVER, "backend returned 3 entries for cap 2"},
      {fx::LIST_MORE_NO_CURSOR, "backend set more without next_cursor"},
      {fx::LIST_MORE_EMPTY_CURSOR, "backend set more without next_cursor"},
  };
  for (const auto &c : cases) {
    fx::fresh(true);
    entries(5);
    twffa_set_page_size(2);
    fx::S.mode = c.mode;
    EXPECT_EQ(twffa_list("/d"), TWFFA_TRANSPORT) << c.msg;
    EXPECT_STREQ(twffa_last_error(), c.msg);
    EXPECT_EQ(twffa_count(), 0);
    EXPECT_EQ(twffa_more(), 0);
  }
  // more = 0 with a cursor: accepted, the cursor dropped.
  fx::fresh(true);
  entries(1);
  fx::S.mode = fx::LIST_CURSOR_NO_MORE;
  EXPECT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_more(), 0);
  // The fixture's "leftover" must not survive, or a later call could page on from it.
  EXPECT_EQ(twffa_internal::default_state().cursor, nullptr);
}

TEST_F(Listing, LaterPageFailureKeepsEarlierEntries) {
  entries(5);
  twffa_set_page_size(2);
  fx::S.list_fail_from_page = 1;
  fx::S.list_rc2 = TWFFA_ACCESS;
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_list_next(), -TWFFA_ACCESS);
  EXPECT_STREQ(twffa_last_error(), "list '/d': access");
  EXPECT_EQ(twffa_count(), 2);
  EXPECT_EQ(twffa_more(), 1);
  // The same page can be asked for again, with the same cursor.
  fx::S.list_fail_from_page = -1;
  EXPECT_EQ(twffa_list_next(), 1);
  // The failed call and the retry both sent "2": a failure does not advance the cursor.
  EXPECT_EQ(fx::S.cursors_seen, (std::vector<std::string>{"(none)", "2", "2"}));
  EXPECT_EQ(twffa_count(), 4);
  // list_all reports the code as a positive value.
  fx::S.list_fail_from_page = 1;
  // Three calls have been made by now, so without this reset the first page of twffa_list_all
  // would already fail (3 >= 1) and the count would be 0.
  fx::S.lists = 0;
  EXPECT_EQ(twffa_list_all("/d"), TWFFA_ACCESS);
  EXPECT_EQ(twffa_count(), 2);
  // A failed first page leaves an empty listing with nothing more.
  fx::S.list_rc = TWFFA_NOT_FOUND;
  EXPECT_EQ(twffa_list("/d"), TWFFA_NOT_FOUND);
  EXPECT_EQ(twffa_count(), 0);
  EXPECT_EQ(twffa_more(), 0);
  // The failed first page left nothing to ask for, so this is 0 and not a negated error.
  EXPECT_EQ(twffa_list_next(), 0);
}

TEST_F(Listing, RejectionsAreCountedNotFailures) {
  fx::S.entries = {fx::file("ok1", "/a"), fx::file("x", "/a"), fx::file("ok2", "/a"), fx::file("", "/a")};
  fx::S.entries[1].path = "/a/";  // the listed folder itself
  // file("", "/a") gives the path "/a/", the listed folder again; a distinct path leaves the empty
  // name as the sole reason to reject.
  fx::S.entries[3].path = "/a/empty";
  ASSERT_EQ(twffa_list("/a"), 0);
  EXPECT_EQ(twffa_count(), 2);
  EXPECT_EQ(twffa_rejected(), 2);
  EXPECT_EQ(twffa_last_code(), 0);
  // The text is that of the last rejection although the code stays 0, so an error text alone does
  // not mean failure.
  EXPECT_STREQ(twffa_last_error(), "rejected entry: empty name");
  EXPECT_STREQ(twffa_item_name(twffa_item_at(1)), "ok2");
}

TEST_F(Listing, KeptItemsAreDeepCopies) {
  fx::entry e = fx::file("song");
  e.fields = F_SIZE | F_TITLE | F_YEAR | F_ID | F_LOCATOR | 0xC0;
  e.size = 12;
  e.year = 1999;
  e.title = "Title";
  e.id = "id-1";
  e.locator = "fx://song";
  e.mtime_ms = 77;  // no F_MTIME: not copied
  fx::S.entries = {e};
  ASSERT_EQ(twffa_list("/d"), 0);
  fx::S.entries.clear();  // the backend's strings go away
  const twffa_item *it = twffa_item_at(0);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->fields, (uint32_t)(F_SIZE | F_TITLE | F_YEAR | F_ID | F_LOCATOR));
  EXPECT_STREQ(it->name, "song");
  EXPECT_STREQ(it->title, "Title");
  EXPECT_STREQ(it->backend_id, "id-1");
  EXPECT_STREQ(it->locator, "fx://song");
  EXPECT_EQ(it->size, 12);
  EXPECT_EQ(it->mtime_ms, -1);
  EXPECT_EQ(it->year, 1999);
}

TEST_F(Listing, Cancellation) {
  entries(5);
  twffa_set_page_size(2);
  ASSERT_EQ(twffa_list("/d"), 0);
  twffa_cancel();
  EXPECT_EQ(twffa_list_next(), -TWFFA_CANCELLED);
  EXPECT_STREQ(twffa_last_error(), "cancelled");
  EXPECT_EQ(twffa_list_next(), -TWFFA_CANCELLED);  // stays set for later pages
  // Still the one call from twffa_list: a raised flag is noticed before the backend is asked.
  EXPECT_EQ(fx::S.lists, 1);
  EXPECT_EQ(twffa_count(), 2);
  ASSERT_EQ(twffa_list("/d"), 0);  // list clears it
  EXPECT_EQ(twffa_list_next(), 1);

  // Set while the backend fills the page.
  fx::S.mode = fx::LIST_SET_CANCEL;
  // b_list returns 0 here, so the framework has to look at the flag again after the call.
  EXPECT_EQ(twffa_list("/d"), TWFFA_CANCELLED);
  EXPECT_STREQ(twffa_last_error(), "cancelled during page");
  // A backend that notices the flag itself.
  fx::S.mode = fx::LIST_NORMAL;
  ASSERT_EQ(twffa_list("/d"), 0);
  fx::S.mode = fx::LIST_SEE_CANCEL;
  twffa_cancel();
  EXPECT_EQ(twffa_list_next(), -TWFFA_CANCELLED);
  EXPECT_STREQ(twffa_last_error(), "cancelled");  // caught before the backend was asked
  EXPECT_EQ(twffa_count(), 2);
}

// The backend returns the code with no flag raised, and the wording tells this case from a
// caller's twffa_cancel.
TEST_F(Listing, BackendCancelledIsWordedAsSuch) {
  fx::S.list_rc = TWFFA_CANCELLED;
  EXPECT_EQ(twffa_list("/d"), TWFFA_CANCELLED);
  EXPECT_STREQ(twffa_last_error(), "cancelled (backend)");
}

// The flag is raised from another thread while a large page is being taken:
// whichever check sees it, the page's entries are dropped and the earlier
// ones kept, with the rejection count as it was.
TEST_F(Listing, CancelWhileCopyingRollsBackThePage) {
  // Static so that the list lambda can use it without a capture, which would keep it from
  // converting to a function pointer.
  static std::atomic<bool> returned{false};
  static const int kPage = 20000;
  fx::S.entries.clear();
  // Two full pages of 20000 entries with long names give the copying enough work for the flag to
  // land in the middle of it.
  for (int i = 0; i < kPage * 2; ++i) {
    fx::entry e = fx::file("entry-" + std::to_string(i) + std::string(200, 'x'));
    if (i == 0) e.name = "";  // one rejection on the first page
    fx::S.entries.push_back(e);
  }
  twffa_set_page_size(kPage);
  ASSERT_EQ(twffa_list("/d"), 0);
  ASSERT_EQ(twffa_count(), kPage - 1);
  ASSERT_EQ(twffa_rejected(), 1);

  twffa_backend b = fx::record("slow");
  b.list = [](void *ctx, const char *path, twffa_page *pg) {
    int rc = fx::b_list(ctx, path, pg);
    // Set once the page is filled, so the other thread does not raise the flag before the backend
    // is done.
    returned = true;
    return rc;
  };
  // Swap the list operation of the open backend's copy for the signalling one.
  twffa_internal::twffa_state &st = twffa_internal::default_state();
  st.reg[st.open].b.list = b.list;
  // Were the rollback to miss the rejection count, this entry could make it 2.
  fx::S.entries[kPage + 5].name = "";  // a rejection inside the page being taken
  returned = false;
  std::thread t([] {
    while (!returned) std::this_thread::yield();
    // Aims the flag at the copying after b_list returns; the timing is not guaranteed, hence the
    // skip below.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    twffa_cancel();
  });
  int r = twffa_list_next();
  t.join();
  if (r == 0) GTEST_SKIP() << "the page was taken before the flag arrived";
  EXPECT_EQ(r, -TWFFA_CANCELLED);
  EXPECT_EQ(twffa_count(), kPage - 1);
  EXPECT_EQ(twffa_rejected(), 1);
  EXPECT_EQ(twffa_more(), 1);
  EXPECT_TRUE(std::string(twffa_last_error()) == "cancelled during copy" ||
              std::string(twffa_last_error()) == "cancelled during page")
      << twffa_last_error();
}

TEST_F(Listing, Get) {
  fx::S.stat_item = fx::file("a.mp3", "/m");
  fx::S.stat_item.fields = F_SIZE;
  fx::S.stat_item.size = 5;
  twffa_item out;
  memset(&out, 0xAB, sizeof out);
  // A caller built with an older, shorter record: only its bytes are written.
  const uint32_t shorter = offsetof(twffa_item, mtime_ms);
  // The given size ends where mtime_ms begins, so size is still written and the 0xAB fill must
  // remain from there on.
  out.struct_size = shorter;
  ASSERT_EQ(twffa_get("/m/a.mp3", &out), 0);
  EXPECT_EQ(out.struct_size, shorter);
  EXPECT_STREQ(out.name, "a.mp3");
  EXPECT_EQ(out.size, 5);  // inside the shorter record
  EXPECT_EQ((uint64_t)out.mtime_ms, 0xABABABABABABABABull);  // beyond it: untouched
  // ~0 / 0xFF is 0x01 in every byte, and times 0xAB that repeats the fill byte for whatever width
  // a pointer has.
  EXPECT_EQ(out.locator, reinterpret_cast<const char *>(~uintptr_t{0} / 0xFF * 0xAB));
  // 0 (unset) and a longer record than the library's get the library's record.
  for (uint32_t sz : {0u, static_cast<uint32_t>(sizeof(twffa_item) + 28)}) {
    struct {
      twffa_item it;
      unsigned char tail[28];
    } big;
    memset(&big, 0xAB, sizeof big);
    // struct_size goes in as the caller's size and comes back as the size in fact written, so both
    // cases end at sizeof(twffa_item).
    big.it.struct_size = sz;
    ASSERT_EQ(twffa_get("/m/a.mp3", &big.it), 0);
    EXPECT_EQ(big.it.struct_size, sizeof(twffa_item));
    EXPECT_EQ(big.it.mtime_ms, -1);
    for (unsigned char c : big.tail) ASSERT_EQ(c, 0xAB) << "wrote past the library's record (" << sz << ")";
  }
  ASSERT_NE(twffa_got(), nullptr);
  EXPECT_STREQ(twffa_got()->path, "/m/a.mp3");
  EXPECT_EQ(twffa_get(nullptr, nullptr), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "path is NULL");
  // A failed get also drops the item kept by the earlier one.
  EXPECT_EQ(twffa_got(), nullptr);

  fx::S.stat_item.name = "/";  // a root folder described as "/"
  EXPECT_EQ(twffa_get("/", nullptr), TWFFA_TRANSPORT);
  EXPECT_STREQ(twffa_last_error(), "stat returned an invalid item: name contains '/'");
  fx::S.stat_rc = TWFFA_NOT_FOUND;
  EXPECT_EQ(twffa_get("/gone", nullptr), TWFFA_NOT_FOUND);
  EXPECT_STREQ(twffa_last_error(), "stat '/gone': not_found");
  twffa_close();
  EXPECT_EQ(twffa_get("/x", nullptr), TWFFA_NOT_OPEN);
}

TEST_F(Listing, Locator) {
  fx::S.locator_text = "fx://a";
  const char *l = twffa_locator("/a");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "fx://a");
  EXPECT_EQ(twffa_last_code(), 0);

  fx::S.locator_text = std::string(9000, 'L');  // cut to 8191 bytes
  l = twffa_locator("/a");
  ASSERT_NE(l, nullptr);
  // b_locator fills the buffer without a terminator for a text this long, so the cut at 8191 has
  // to come from the framework.
  EXPECT_EQ(strlen(l), 8191u);

  struct {
    std::string text;
    int rc;
    const char *msg;
  } bad[] = {
      {"", 0, "backend returned an empty or non-UTF-8 locator"},
      {"fx://\xC0\x80", 0, "backend returned an empty or non-UTF-8 locator"},
      {"x", TWFFA_BAD_CONFIG, "locator '/a': bad_config"},
  };
  for (const auto &c : bad) {
    fx::S.locator_text = c.text;
    fx::S.locator_rc = c.rc;
    EXPECT_EQ(twffa_locator("/a"), nullptr);
    EXPECT_STREQ(twffa_last_error(), c.msg);
    // A backend code passes through as it is; a text refused after rc 0 counts as a transport
    // error.
    EXPECT_EQ(twffa_last_code(), c.rc ? c.rc : TWFFA_TRANSPORT);
    EXPECT_STREQ(twffa_internal::default_state().locator, "");
  }
  EXPECT_EQ(twffa_locator(nullptr), nullptr);
  EXPECT_STREQ(twffa_last_error(), "path is NULL");
  twffa_close();
  EXPECT_EQ(twffa_locator("/a"), nullptr);
  EXPECT_STREQ(twffa_last_error(), "no open backend");
}

}  // namespace
