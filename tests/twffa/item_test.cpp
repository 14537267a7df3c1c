// Item validation, the UTF-8 check, folder comparison, accessors, joining.
#include <gtest/gtest.h>

#include <string>

#include "fixture_backend.h"

namespace {

// Checks the rules for single items without opening a backend: UTF-8 validity, validation in list
// and stat mode, folder comparison, the item accessors and path joining. Most tests walk a table
// of inputs with the expected result or message. The validation and accessor tests start from
// good(), an item that passes, and change it a little at a time, so a failure points at one rule.
// The error slot is shared by the whole framework, which is why some tests reset or clear it
// first.
TEST(Utf8, WellFormedOnly) {
  struct {
    const char *s;
    int want;
  } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"\xE2\x82\xAC", 1},          // euro sign
      {"\xC2\x80", 1},              // lowest two-byte
      {"\xF0\x90\x80\x80", 1},      // lowest four-byte
      {"\xF4\x8F\xBF\xBF", 1},      // U+10FFFF
      {"\xED\x9F\xBF", 1},          // just below the surrogates
      {"\xC0\x80", 0},              // overlong NUL
      {"\xC1\xBF", 0},              // overlong
      {"\xE0\x9F\xBF", 0},          // overlong three-byte
      {"\xED\xA0\x80", 0},          // surrogate
      {"\xF0\x8F\xBF\xBF", 0},      // overlong four-byte
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},                  // lone continuation
      {"\xFF", 0},
      {"a\xE2\x82", 0},             // cut short by the NUL
      {"\xE2\x28\xA1", 0},          // bad continuation
  };
  for (const auto &c : cases) EXPECT_EQ(twffa__utf8_valid(c.s), c.want) << c.s;
  // A null pointer is refused, although the empty string in the first row is valid.
  EXPECT_EQ(twffa__utf8_valid(nullptr), 0);
}

// Builds the valid starting item. item_init supplies the defaults and sets no optional field bits,
// and the path lies below "/music", the folder the tests name as the listed one.
twffa_item good() {
  twffa_item it;
  twffa_internal::item_init(&it);
  it.name = "a.mp3";
  it.path = "/music/a.mp3";
  return it;
}

TEST(Validate, RulesInOrder) {
  struct {
    const char *label;
    // A plain function pointer is enough here because none of the lambdas captures anything.
    void (*edit)(twffa_item &);
    const char *why;  // nullptr: valid
  } cases[] = {
      {"valid", [](twffa_item &) {}, nullptr},
      {"null name", [](twffa_item &it) { it.name = nullptr; }, "name is NULL"},
      {"empty name", [](twffa_item &it) { it.name = ""; }, "empty name"},
      {"dot", [](twffa_item &it) { it.name = "."; }, "name is '.' or '..' (cycle)"},
      {"dotdot", [](twffa_item &it) { it.name = ".."; }, "name is '.' or '..' (cycle)"},
      {"slash", [](twffa_item &it) { it.name = "a/b"; }, "name contains '/'"},
      {"bad name", [](twffa_item &it) { it.name = "\xC0\x80"; }, "name is not valid UTF-8"},
      {"null path", [](twffa_item &it) { it.path = nullptr; }, "path is empty"},
      {"empty path", [](twffa_item &it) { it.path = ""; }, "path is empty"},
      {"bad path", [](twffa_item &it) { it.path = "/\xED\xA0\x80"; }, "path is not valid UTF-8"},
      {"self loop", [](twffa_item &it) { it.path = "/music/"; }, "path equals the listed folder (self-loop)"},
      {"folder 2", [](twffa_item &it) { it.is_folder = 2; }, "is_folder not 0/1"},
      {"folder -1", [](twffa_item &it) { it.is_folder = -1; }, "is_folder not 0/1"},
      {"size", [](twffa_item &it) { it.fields = F_SIZE; it.size = -1; }, "F_SIZE with negative size"},
      {"mtime", [](twffa_item &it) { it.fields = F_MTIME; it.mtime_ms = -5; }, "F_MTIME with negative mtime"},
      {"year low", [](twffa_item &it) { it.fields = F_YEAR; it.year = 1799; }, "F_YEAR outside 1800..9999"},
      {"year high", [](twffa_item &it) { it.fields = F_YEAR; it.year = 10000; }, "F_YEAR outside 1800..9999"},
      {"year 1800", [](twffa_item &it) { it.fields = F_YEAR; it.year = 1800; }, nullptr},
      {"year 9999", [](twffa_item &it) { it.fields = F_YEAR; it.year = 9999; }, nullptr},
      {"title null", [](twffa_item &it) { it.fields = F_TITLE; }, "F_TITLE with NULL title"},
      {"title bad", [](twffa_item &it) { it.fields = F_TITLE; it.title = "\xFF"; }, "title is not valid UTF-8"},
      {"id null", [](twffa_item &it) { it.fields = F_ID; }, "F_ID with NULL id"},
      {"id bad", [](twffa_item &it) { it.fields = F_ID; it.backend_id = "\x80"; }, "id is not valid UTF-8"},
      {"loc null", [](twffa_item &it) { it.fields = F_LOCATOR; }, "F_LOCATOR with NULL locator"},
      {"loc bad", [](twffa_item &it) { it.fields = F_LOCATOR; it.locator = "\xC1"; }, "locator is not valid UTF-8"},
      {"empty optional texts",
       [](twffa_item &it) {
         it.fields = F_TITLE | F_ID | F_LOCATOR;
         // Optional texts may be empty; what gets them refused is a null pointer or bad UTF-8. The
         // name differs, since an empty one is refused in list mode.
         it.title = it.backend_id = it.locator = "";
       },
       nullptr},
      // Optional fields without their bit are not looked at; unknown bits are ignored.
      {"unset fields ignored",
       [](twffa_item &it) {
         it.fields = 0x40 | 0x80;
         // With their bits set, this size, the year 5 and the title byte would each be refused, so
         // a pass shows that validation looks at the bits first.
         it.size = -7;
         it.year = 5;
         it.title = "\xFF";
       },
       nullptr},
  };
  for (const auto &c : cases) {
    // A new item for each row keeps one row's edit from reaching the next.
    twffa_item it = good();
    c.edit(it);
    // The marker text shows that the reason is written on refusal and left alone on success.
    const char *why = "untouched";
    // The 0 selects list mode, where the item's path is compared with "/music". The self-loop row
    // uses "/music/", which counts as the same folder once the trailing slash is dropped.
    int ok = twffa__validate(&it, "/music", 0, &why);
    if (c.why) {
      EXPECT_EQ(ok, 0) << c.label;
      EXPECT_STREQ(why, c.why) << c.label;
    } else {
      EXPECT_EQ(ok, 1) << c.label;
      EXPECT_STREQ(why, "untouched") << c.label;
    }
  }
  const char *why = nullptr;
  EXPECT_EQ(twffa__validate(nullptr, nullptr, 0, &why), 0);
  EXPECT_STREQ(why, "null item");
  // The reason pointer is optional, even when the item is refused.
  EXPECT_EQ(twffa__validate(nullptr, nullptr, 0, nullptr), 0);
}

TEST(Validate, StatModeDifferences) {
  twffa_item it = good();
  it.path = "/music/";
  EXPECT_EQ(twffa__validate(&it, "/music", 1, nullptr), 1);  // no self-loop rule in stat mode
  it.name = "";
  EXPECT_EQ(twffa__validate(&it, nullptr, 1, nullptr), 1);  // an empty name passes in stat mode
  // Stat mode still refuses a slash in the name, so a root folder described as "/" does not pass.
  it.name = "/";
  const char *why = nullptr;
  EXPECT_EQ(twffa__validate(&it, nullptr, 1, &why), 0);
  EXPECT_STREQ(why, "name contains '/'");
  // Without a listed folder there is nothing to loop on.
  it = good();
  EXPECT_EQ(twffa__validate(&it, nullptr, 0, nullptr), 1);
}

TEST(Validate, ValidateItemReportsCode9) {
  twffa_reset();
  twffa_item it = good();
  // This call returns 0 for a valid item and an error code otherwise, the reverse of
  // twffa__validate, which returns 1 for valid.
  EXPECT_EQ(twffa_validate_item(&it, "/music"), 0);
  it.name = "..";
  EXPECT_EQ(twffa_validate_item(&it, "/music"), TWFFA_INVALID_ARG);
  // The public call puts "item rejected: " in front of the same reason text the table above
  // expects.
  EXPECT_STREQ(twffa_last_error(), "item rejected: name is '.' or '..' (cycle)");
}

TEST(PathEq, TrailingSlashesOnly) {
  using twffa_internal::path_eq;
  // Both sides lose their trailing slashes before they are compared, so "/" and "///" shrink to
  // the empty path.
  EXPECT_TRUE(path_eq("/", ""));
  EXPECT_TRUE(path_eq("///", ""));
  EXPECT_TRUE(path_eq("/music/", "/music"));
  EXPECT_TRUE(path_eq("/music", "/music//"));
  // Letter case counts, a shorter prefix is no match, and a doubled slash at the front is kept as
  // a difference.
  EXPECT_FALSE(path_eq("/Music", "/music"));
  EXPECT_FALSE(path_eq("/music", "/musi"));
  EXPECT_FALSE(path_eq("//music", "/music"));
  EXPECT_FALSE(path_eq(nullptr, "/"));
}

TEST(Accessors, NullSafeAndBitGated) {
  EXPECT_STREQ(twffa_item_name(nullptr), "");
  EXPECT_STREQ(twffa_item_path(nullptr), "");
  EXPECT_EQ(twffa_item_is_folder(nullptr), 0);
  // Unknown size and time read as -1 because 0 is a legal value for both; an unknown year reads as
  // 0, which lies outside the accepted 1800..9999.
  EXPECT_EQ(twffa_item_size(nullptr), -1);
  EXPECT_EQ(twffa_item_mtime_ms(nullptr), -1);
  EXPECT_EQ(twffa_item_has(nullptr, F_SIZE), 0);
  EXPECT_EQ(twffa_item_fields(nullptr), 0u);
  EXPECT_STREQ(twffa_item_title(nullptr), "");
  EXPECT_EQ(twffa_item_year(nullptr), 0);
  EXPECT_STREQ(twffa_item_backend_id(nullptr), "");
  EXPECT_STREQ(twffa_item_locator(nullptr), "");

  twffa_item it = good();
  it.size = 10;
  it.mtime_ms = 20;
  it.year = 1999;
  it.title = "T";
  it.backend_id = "I";
  it.locator = "L";
  // The folder flag has no field bit, so it needs no entry in fields to be readable, and neither
  // do the name and path.
  it.is_folder = 1;
  // The values are already stored, but without their bits the accessors return the same defaults
  // as for a null item.
  EXPECT_EQ(twffa_item_size(&it), -1);  // no bits yet
  EXPECT_EQ(twffa_item_mtime_ms(&it), -1);
  EXPECT_EQ(twffa_item_year(&it), 0);
  EXPECT_STREQ(twffa_item_title(&it), "");
  EXPECT_STREQ(twffa_item_backend_id(&it), "");
  EXPECT_STREQ(twffa_item_locator(&it), "");
  it.fields = F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID | F_LOCATOR;
  EXPECT_EQ(twffa_item_size(&it), 10);
  EXPECT_EQ(twffa_item_mtime_ms(&it), 20);
  EXPECT_EQ(twffa_item_year(&it), 1999);
  EXPECT_STREQ(twffa_item_title(&it), "T");
  EXPECT_STREQ(twffa_item_backend_id(&it), "I");
  EXPECT_STREQ(twffa_item_locator(&it), "L");
  EXPECT_EQ(twffa_item_is_folder(&it), 1);
  EXPECT_STREQ(twffa_item_name(&it), "a.mp3");
  // Every bit in the mask must be set for a 1. With F_SIZE alone, asking for F_SIZE | F_TITLE
  // gives 0, and an empty mask gives 0 as well.
  EXPECT_EQ(twffa_item_has(&it, F_SIZE | F_TITLE), 1);
  EXPECT_EQ(twffa_item_has(&it, 0), 0);
  it.fields = F_SIZE;
  EXPECT_EQ(twffa_item_has(&it, F_SIZE | F_TITLE), 0);
  it.fields = F_TITLE;
  // A set bit with a null pointer behind it still reads as "", so callers can use the text without
  // a null check.
  it.title = nullptr;
  EXPECT_STREQ(twffa_item_title(&it), "");
}

TEST(Join, Table) {
  struct {
    // A row has either a joined path in want or a message in err, and the other one is nullptr.
    const char *parent, *name, *want, *err;
  } cases[] = {
      {"/", "a", "/a", nullptr},
      {"", "a", "/a", nullptr},
      {"/x//", "a", "/x/a", nullptr},
      {"/x", "\xE2\x82\xAC", "/x/\xE2\x82\xAC", nullptr},
      {"/x", ".", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/x", "..", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/x", "", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/x", "a/b", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/x", "\xC0\x80", nullptr, "join: not valid UTF-8"},
      {"/\xFF", "a", nullptr, "join: not valid UTF-8"},
      {nullptr, "a", nullptr, "join: NULL argument"},
      {"/", nullptr, nullptr, "join: NULL argument"},
  };
  for (const auto &c : cases) {
    // Clearing the slot makes the code and message below belong to this row and not to an earlier
    // refusal.
    twffa__clear_error();
    const char *got = twffa_path_join(c.parent, c.name);
    if (c.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
      EXPECT_EQ(twffa_last_code(), 0);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(twffa_last_code(), TWFFA_INVALID_ARG);
      EXPECT_STREQ(twffa_last_error(), c.err);
    }
  }
}

TEST(Join, LengthLimit) {
  // The slash and the name count towards the limit: 4094 + 1 + 1 is exactly 4096 and passes, while
  // "nn" makes 4097 and fails.
  std::string parent = "/" + std::string(4093, 'p');  // 4094 bytes
  const char *got = twffa_path_join(parent.c_str(), "n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(strlen(got), 4096u);
  EXPECT_EQ(twffa_path_join(parent.c_str(), "nn"), nullptr);
  EXPECT_STREQ(twffa_last_error(), "join: result longer than 4096");
  // Trailing slashes of the parent do not count.
  std::string slashed = parent + "////";
  EXPECT_NE(twffa_path_join(slashed.c_str(), "n"), nullptr);
}

}  // namespace
