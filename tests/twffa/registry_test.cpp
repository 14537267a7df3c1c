// Registry, error slot, code names and the mapping of backend results.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "fixture_backend.h"

namespace {

// Drives the exported twffa_* calls against a fixture backend: fx::record builds the record to
// register, and fx::S holds its scripted answers and call counters. Tests register, open, then
// list or get, and read the outcome back from the error slot, the result JSON or the counters.
// Those calls share one default state, so SetUp and TearDown empty it around every test; otherwise
// a backend or message left by one would change the next. Where a test calls fx::fresh(true), it
// goes on with "fx" already registered and open.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { fx::fresh(false); }
  void TearDown() override { twffa_reset(); }
};

TEST_F(Registry, IdPattern) {
  // The length cases sit on both sides of the limit: one leading character plus at most 31 more,
  // so 32 passes and 33 fails.
  struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},   {"0", true},   {"a-b", true},  {std::string(32, 'z'), true},
      {"", false},   {"-a", false}, {"A", false},   {"a_b", false},
      {"a.b", false}, {"aB", false}, {std::string(33, 'z'), false},
  };
  for (const auto &c : cases) {
    // Without a reset per round, the first accepted id would stay at index 0 and the count would
    // not be 0 after a refusal.
    twffa_reset();
    twffa_backend b = fx::record(c.id.c_str());
    int rc = twffa_register(&b);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.id;
      EXPECT_STREQ(twffa_backend_id(0), c.id.c_str());
    } else {
      EXPECT_EQ(rc, TWFFA_INVALID_ARG) << c.id;
      EXPECT_STREQ(twffa_last_error(), "register: id must match [a-z0-9][a-z0-9-]{0,31}") << c.id;
      EXPECT_EQ(twffa_backend_count(), 0);
    }
  }
  twffa_backend b = fx::record();
  b.id = nullptr;
  EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
}

// Each block starts from a good record and breaks it, and the expected message tells which check
// refused it.
TEST_F(Registry, RecordChecksInOrder) {
  EXPECT_EQ(twffa_register(nullptr), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "register: NULL backend");

  twffa_backend b = fx::record();
  b.struct_size = sizeof(twffa_backend) - 1;
  b.id = "BAD";  // the size is checked first
  EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
  const std::string want = "register: struct_size " + std::to_string(sizeof(twffa_backend) - 1) + " < v1 size " +
                           std::to_string(sizeof(twffa_backend));
  EXPECT_EQ(twffa_last_error(), want);

  b = fx::record();
  b.locator = nullptr;
  EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "register 'fx': open/list/locator/close required");

  // The message names just the unknown bits: 0x3F is 0x1F, which is known, plus 0x20, so both
  // values report 0x20.
  for (uint32_t caps : {0x20u, 0x3Fu}) {
    b = fx::record("fx", caps);
    EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
    EXPECT_STREQ(twffa_last_error(), "register 'fx': unknown capability bits 0x20");
  }

  b = fx::record("fx", CAP_STAT);
  b.stat = nullptr;
  EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "register 'fx': CAP_STAT without stat()");
  // Reading the message does not clear the slot, so the code is still there.
  EXPECT_EQ(twffa_last_code(), TWFFA_INVALID_ARG);

  b = fx::record();
  ASSERT_EQ(twffa_register(&b), 0);
  // A successful call wipes the error that the refused record left behind.
  EXPECT_EQ(twffa_last_code(), 0);
  EXPECT_STREQ(twffa_last_error(), "");
  // The same record a second time is a duplicate id: it is refused and the count stays at 1.
  EXPECT_EQ(twffa_register(&b), TWFFA_INVALID_ARG);
  EXPECT_STREQ(twffa_last_error(), "register: id 'fx' already registered");
  EXPECT_EQ(twffa_backend_count(), 1);
}

TEST_F(Registry, FullAt64) {
  for (int i = 0; i < 64; ++i) {
    // The longest id, "b63", needs four bytes with its terminator.
    char id[8];
    snprintf(id, sizeof id, "b%d", i);
    twffa_backend b = fx::record(id);
    ASSERT_EQ(twffa_register(&b), 0) << i;
  }
  twffa_backend b = fx::record("one-more");
  // This record is valid in itself, so a full registry answers with the out-of-memory code and not
  // with the invalid-argument one.
  EXPECT_EQ(twffa_register(&b), TWFFA_OOM);
  EXPECT_STREQ(twffa_last_error(), "register: registry full (64)");
  EXPECT_EQ(twffa_backend_count(), 64);
  EXPECT_STREQ(twffa_backend_id(63), "b63");
}

TEST_F(Registry, KeepsItsOwnCopy) {
  {
    char id[8] = "tmp";
    struct {
      twffa_backend b;
      char extra[28];
    } longer;
    // Non-zero filler in the bytes behind the record shows that a larger struct_size is accepted
    // whatever the tail holds.
    memset(&longer, 0x55, sizeof longer);
    longer.b = fx::record(id, 0x1D);  // CAP_STAT plus bits the framework only stores
    longer.b.struct_size = sizeof longer;
    ASSERT_EQ(twffa_register(&longer.b), 0);
    strcpy(id, "zzz");  // the caller's id and record may change or go away
    memset(&longer, 0, sizeof longer);
  }
  EXPECT_STREQ(twffa_backend_id(0), "tmp");
  EXPECT_EQ(twffa_backend_caps(0), 0x1D);
  const twffa_backend *c = twffa__find("tmp");
  ASSERT_NE(c, nullptr);
  // The stored copy carries the framework's own record size, not the larger one the caller gave.
  EXPECT_EQ(c->struct_size, sizeof(twffa_backend));
  // The caller's record is all zeros by now, so this open can work only through the function
  // pointers in the copy.
  EXPECT_EQ(twffa_open("tmp", "{}"), 0);
  EXPECT_EQ(fx::S.opens, 1);

  // With one entry, index 1 is just past the end and -1 lies below it; ids answer with an empty
  // string and capabilities with -1, as 0 is a valid set.
  EXPECT_STREQ(twffa_backend_id(1), "");
  EXPECT_STREQ(twffa_backend_id(-1), "");
  EXPECT_EQ(twffa_backend_caps(1), -1);
  EXPECT_EQ(twffa__find("nope"), nullptr);
  EXPECT_EQ(twffa__find(nullptr), nullptr);
}

TEST_F(Registry, StatWithoutCapabilityIsIgnored) {
  twffa_backend b = fx::record("fx", 0);
  ASSERT_EQ(twffa_register(&b), 0);
  // The stat pointer of the copy is null without the capability bit, so the get below is refused
  // before it reaches the fixture and stats stays 0.
  EXPECT_EQ(twffa__find("fx")->stat, nullptr);
  ASSERT_EQ(twffa_open("fx", "{}"), 0);
  EXPECT_EQ(twffa_get("/x", nullptr), TWFFA_UNSUPPORTED);
  EXPECT_STREQ(twffa_last_error(), "backend 'fx' cannot stat");
  EXPECT_EQ(fx::S.stats, 0);
}

TEST_F(Registry, CodeNames) {
  // Position is the code's number, so this order must follow the enum, and a code added before
  // TWFFA_HOSTKEY needs its name here or the loop reads the wrong entry.
  const char *names[] = {"ok", "no_backend", "not_open", "not_found", "access", "transport",
                         "unsupported", "cancelled", "bad_config", "invalid_arg", "oom", "hostkey"};
  for (int i = 0; i <= TWFFA_HOSTKEY; ++i) {
    EXPECT_STREQ(twffa_strerror(i), names[i]);
    // The sign is ignored: a code and its negative have the same name.
    EXPECT_STREQ(twffa_strerror(-i), names[i]);
  }
  EXPECT_STREQ(twffa_strerror(TWFFA_HOSTKEY + 1), "unknown");
  EXPECT_STREQ(twffa_strerror(-(TWFFA_HOSTKEY + 1)), "unknown");
  // INT_MIN has no positive counterpart in an int, so plain negation would overflow; it must still
  // come out as unknown.
  EXPECT_STREQ(twffa_strerror(INT_MIN), "unknown");
  EXPECT_STREQ(twffa_version(), "1.0.0");
}

TEST_F(Registry, UnregisterClosesOrShifts) {
  twffa_backend a = fx::record("a"), b = fx::record("b"), c = fx::record("c");
  ASSERT_EQ(twffa_register(&a), 0);
  ASSERT_EQ(twffa_register(&b), 0);
  ASSERT_EQ(twffa_register(&c), 0);
  // "c" is open at index 2. Removing "a" moves it to index 1, and the record of which entry is
  // open has to move with it.
  ASSERT_EQ(twffa_open("c", "{}"), 0);
  // Removing an entry before the open one keeps "c" open and usable.
  EXPECT_EQ(twffa__unregister("a"), 0);
  EXPECT_EQ(fx::S.closes, 0);
  EXPECT_STREQ(twffa_backend_id(0), "b");
  EXPECT_STREQ(twffa_backend_id(1), "c");
  fx::S.entries = {fx::file("x")};
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_STREQ(twffa_result_json(), "{\"backend\":\"c\",\"path\":\"/d\",\"count\":1,\"more\":false,"
                                    "\"rejected\":0,\"items\":[{\"name\":\"x\",\"path\":\"/d/x\","
                                    "\"folder\":false,\"size\":-1,\"mtime_ms\":-1}]}");
  // Removing the open one closes it, once.
  EXPECT_EQ(twffa__unregister("c"), 0);
  EXPECT_EQ(fx::S.closes, 1);
  EXPECT_EQ(twffa_list("/d"), TWFFA_NOT_OPEN);
  // An answer of 1 means nothing was removed, for an id no longer registered and for null alike.
  EXPECT_EQ(twffa__unregister("c"), 1);
  EXPECT_EQ(twffa__unregister(nullptr), 1);
  EXPECT_EQ(twffa_backend_count(), 1);
}

TEST_F(Registry, ResetEmptiesEverything) {
  fx::fresh(true);
  fx::S.entries = {fx::file("x")};
  ASSERT_EQ(twffa_set_page_size(7), 0);
  ASSERT_EQ(twffa_list("/d"), 0);
  // Puts a custom result in place of the listing's, so that the JSON check below also proves that
  // reset drops it.
  twffa__set_result_owned(twffa__strdup("{\"own\":1}"));
  twffa_reset();
  EXPECT_EQ(fx::S.closes, 1);
  EXPECT_EQ(twffa_backend_count(), 0);
  EXPECT_EQ(twffa_count(), 0);
  // The page size goes back from 7 to its default as well.
  EXPECT_EQ(twffa_internal::default_state().page_size, 256);
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");
}

// A second record is a state of its own: what it holds (error, listing,
// registry index) never shows in the default record the exported calls
// read, and freeing it leaves the default record as it was.
TEST_F(Registry, SecondRecordKeepsItsOwnState) {
  fx::fresh(true);
  fx::S.entries = {fx::file("x")};
  ASSERT_EQ(twffa_list("/d"), 0);
  using namespace twffa_internal;
  // state_free as the deleter releases the record even when an ASSERT leaves the test early.
  std::unique_ptr<twffa_state, void (*)(twffa_state *)> other(state_new(), state_free);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->open, -1);
  EXPECT_EQ(other->page_size, 256);
  // "fx" is registered in the default record only, so a lookup here finds nothing.
  EXPECT_EQ(find_index(*other, "fx"), -1);
  EXPECT_EQ(fail(*other, TWFFA_ACCESS, "only in the other record"), TWFFA_ACCESS);
  twffa_item it;
  item_init(&it);
  it.name = "y";
  it.path = "/e/y";
  ASSERT_EQ(listing_take(*other, &it, "/e"), 0);
  EXPECT_EQ(other->count, 1u);
  // Taking an item into the listing does not clear an error already held by the record.
  EXPECT_STREQ(other->err, "only in the other record");
  EXPECT_EQ(twffa_last_code(), 0);
  EXPECT_STREQ(twffa_last_error(), "");
  ASSERT_EQ(twffa_count(), 1);
  EXPECT_STREQ(twffa_item_name(twffa_item_at(0)), "x");
  // Reset in place: the record stays usable, emptied.
  state_reset(*other);
  EXPECT_EQ(other->count, 0u);
  EXPECT_EQ(other->err_code, 0);
  // Runs state_free, while state_reset above only emptied the record.
  other.reset();
  EXPECT_EQ(twffa_count(), 1);
  EXPECT_EQ(twffa_backend_count(), 1);
}

// Every backend operation's result is mapped the same way.
TEST_F(Registry, OutOfTaxonomyCodes) {
  struct {
    int rc;
    const char *op;
  } cases[] = {{-1, "open"}, {TWFFA_HOSTKEY + 1, "list"}, {42, "stat"}, {INT_MIN, "locator"}};
  for (const auto &c : cases) {
    // The open case needs a registered backend that is not yet open, so it registers its own; the
    // others start from an open one.
    fx::fresh(std::string(c.op) != "open");
    std::string op = c.op;
    if (op == "open") {
      fx::S.open_rc = c.rc;
      twffa_backend b = fx::record();
      twffa_register(&b);
      EXPECT_EQ(twffa_open("fx", "{}"), TWFFA_TRANSPORT);
    } else if (op == "list") {
      fx::S.list_rc = c.rc;
      EXPECT_EQ(twffa_list("/d"), TWFFA_TRANSPORT);
    } else if (op == "stat") {
      fx::S.stat_rc = c.rc;
      EXPECT_EQ(twffa_get("/d", nullptr), TWFFA_TRANSPORT);
    } else {
      fx::S.locator_rc = c.rc;
      // This call returns a pointer, so the failure shows as null and its code is found only in
      // the error slot.
      EXPECT_EQ(twffa_locator("/d"), nullptr);
    }
    EXPECT_EQ(twffa_last_code(), TWFFA_TRANSPORT);
    // The caller gets the transport code, while the text keeps the original number, such as 42 for
    // stat.
    EXPECT_EQ(std::string(twffa_last_error()),
              "backend " + op + " returned out-of-taxonomy code " + std::to_string(c.rc));
  }
}

TEST_F(Registry, BackendWordingOrFrameworkWording) {
  twffa_backend b = fx::record();
  twffa_register(&b);
  fx::S.open_rc = TWFFA_NOT_FOUND;
  // Makes the fixture set its own message before failing; the framework must then leave that
  // wording alone.
  fx::S.open_fail_msg = true;
  EXPECT_EQ(twffa_open("fx", "{}"), TWFFA_NOT_FOUND);
  EXPECT_STREQ(twffa_last_error(), "fixture says no");
  // The same code returned silently right after: the framework words it,
  // instead of lending the earlier message to this failure.
  fx::S.open_fail_msg = false;
  EXPECT_EQ(twffa_open("fx", "{}"), TWFFA_NOT_FOUND);
  // The framework's wording ends in the name twffa_strerror gives the code.
  EXPECT_STREQ(twffa_last_error(), "open 'fx': not_found");
  EXPECT_EQ(twffa_last_code(), TWFFA_NOT_FOUND);
  // Nothing is open after a failed open.
  EXPECT_EQ(twffa_list("/"), TWFFA_NOT_OPEN);
  EXPECT_STREQ(twffa_last_error(), "no open backend");
}

TEST_F(Registry, ErrorSlotCutsLongMessages) {
  std::string big(3000, 'x');
  EXPECT_EQ(twffa__fail(4, "%s", big.c_str()), 4);
  // 1023 characters are kept of the 3000, and the text is still terminated.
  EXPECT_EQ(strlen(twffa_last_error()), 1023u);
  twffa__clear_error();
  EXPECT_STREQ(twffa_last_error(), "");
  EXPECT_EQ(twffa_last_code(), 0);
}

}  // namespace
