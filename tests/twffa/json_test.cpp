// Result JSON and decoding listing texts.
#include <gtest/gtest.h>

#include <string>

#include "fixture_backend.h"

namespace {

// Compares the framework's result JSON byte for byte and feeds listing texts back through
// twffa_decode. The current result can be a listing, a single item from twffa_get or an owned
// text, and the tests check what switches between them. Decoding fills the same listing that
// twffa_list does, under the backend name "decoded", and refuses bad elements one at a time
// without failing the whole text. Each test starts with nothing registered or open, and those that
// need the fixture backend call fx::fresh(true) themselves.
class Results : public ::testing::Test {
 protected:
  void SetUp() override { fx::fresh(false); }
  // The framework keeps its state in globals, so it is reset here to keep an open backend or an
  // old result out of the next test.
  void TearDown() override { twffa_reset(); }
};

TEST_F(Results, InitialListingResult) {
  // The listing form is used even before anything is listed, with empty texts and zero counts, so
  // a reader can parse it at any point.
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");
}

TEST_F(Results, ItemObjects) {
  fx::fresh(true);
  fx::entry a = fx::file("a\"b");
  a.fields = F_TITLE;  // a title bit without a title: no member (and rejected)
  fx::entry b = fx::file("b");
  b.fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  b.size = 3;
  b.mtime_ms = 4000;
  b.title = "T\n";
  b.year = 2001;
  b.id = "i";
  b.locator = "fx://b";
  b.is_folder = 1;
  fx::entry c = fx::file("c");
  fx::S.entries = {a, b, c};
  fx::S.entries[0].title.clear();
  ASSERT_EQ(twffa_list("/d"), 0);
  // Size and time are written for each item, as -1 when unknown, while title, year, id and locator
  // appear only with their bits. The first entry has the title bit and an empty title, so it is
  // kept and gets an empty title member.
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"fx\",\"path\":\"/d\",\"count\":3,\"more\":false,\"rejected\":0,\"items\":["
               "{\"name\":\"a\\\"b\",\"path\":\"/d/a\\\"b\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1,"
               "\"title\":\"\"},"
               "{\"name\":\"b\",\"path\":\"/d/b\",\"folder\":true,\"size\":3,\"mtime_ms\":4000,"
               "\"title\":\"T\\n\",\"year\":2001,\"id\":\"i\",\"locator\":\"fx://b\"},"
               "{\"name\":\"c\",\"path\":\"/d/c\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1}]}");
}

TEST_F(Results, GetResult) {
  fx::fresh(true);
  fx::S.stat_item = fx::file("x");
  ASSERT_EQ(twffa_get("/d/x", nullptr), 0);
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"fx\",\"item\":{\"name\":\"x\",\"path\":\"/d/x\",\"folder\":false,"
               "\"size\":-1,\"mtime_ms\":-1}}");
  // A failed get does not bring back the earlier item: the result stays in its single-item form,
  // with null in the item's place.
  fx::S.stat_rc = TWFFA_NOT_FOUND;
  EXPECT_NE(twffa_get("/d/y", nullptr), 0);
  EXPECT_STREQ(twffa_result_json(), "{\"backend\":\"fx\",\"item\":null}");
  // Closing switches back to the (empty) listing result.
  twffa_close();
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");
}

TEST_F(Results, OwnedResult) {
  // The call takes over the text and later frees it, so it must be given a heap copy and not a
  // literal.
  twffa__set_result_owned(twffa__strdup("{\"mine\":true}"));
  EXPECT_STREQ(twffa_result_json(), "{\"mine\":true}");
  twffa__set_result_owned(twffa__strdup("{\"mine\":2}"));  // replaces and frees the first
  EXPECT_STREQ(twffa_result_json(), "{\"mine\":2}");
  twffa__set_result_owned(nullptr);  // owned kind without a text: the listing
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");
}

TEST_F(Results, DecodeInputErrors) {
  struct {
    const char *json;
    const char *msg;
  } cases[] = {
      {nullptr, "decode: NULL"},
      {"{", "decode: not JSON"},
      {"", "decode: not JSON"},
      {"{}", "decode: expected an items array"},
      {"{\"path\":\"/x\"}", "decode: expected an items array"},
      {"{\"items\":{}}", "decode: expected an items array"},
      {"\"items\"", "decode: expected an items array"},
      {"3", "decode: expected an items array"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(twffa_decode(c.json), TWFFA_INVALID_ARG) << (c.json ? c.json : "NULL");
    EXPECT_STREQ(twffa_last_error(), c.msg);
    // A refused text leaves an empty listing, not a half-filled one.
    EXPECT_EQ(twffa_count(), 0);
  }
}

TEST_F(Results, DecodeArray) {
  // A bare array is accepted as well as an object with an items member; it has no listed folder,
  // so path comes out empty.
  ASSERT_EQ(twffa_decode("[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"b\",\"path\":\"/b\",\"folder\":true}]"), 0);
  EXPECT_EQ(twffa_count(), 2);
  EXPECT_EQ(twffa_item_is_folder(twffa_item_at(1)), 1);
  EXPECT_STREQ(twffa_result_json(),
               "{\"backend\":\"decoded\",\"path\":\"\",\"count\":2,\"more\":false,\"rejected\":0,\"items\":["
               "{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1},"
               "{\"name\":\"b\",\"path\":\"/b\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1}]}");
  EXPECT_EQ(twffa_list_next(), -TWFFA_NOT_OPEN);  // no backend listing is current
}

TEST_F(Results, DecodeShapes) {
  // Elements are refused at two stages with different wording. A wrong type or an unrepresentable
  // number is a bad shape and is reported with the element's number; an element of the right shape
  // then goes through the item rules and gets their reason. A size of -1 stands for unknown and is
  // accepted, but -2 is not. 9223372036854775807 is the largest 64-bit value and fits; one more
  // does not, and 2147483648 is one too many for the int year.
  struct {
    const char *elem;
    bool kept;
    const char *msg;  // the error slot after the element
  } cases[] = {
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":-1}", true, ""},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":null,\"mtime_ms\":null,\"year\":null}", true, ""},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":9223372036854775807}", true, ""},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"unknown\":[1,2]}", true, ""},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"folder\":null}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"folder\":1}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":-2}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":1.5}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":1e3}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"size\":9223372036854775808}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"mtime_ms\":\"1\"}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"year\":\"1999\"}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"year\":2147483648}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"title\":5}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"id\":true}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"locator\":[]}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":1,\"path\":\"/d/a\"}", false, "rejected entry 0: bad JSON shape"},
      {"{\"name\":\"a\\u0000/x\",\"path\":\"/d/a\"}", false, "rejected entry 0: bad JSON shape"},
      {"[1]", false, "rejected entry 0: bad JSON shape"},
      {"\"a\"", false, "rejected entry 0: bad JSON shape"},
      // Right shape, then refused by validation.
      {"{\"name\":null,\"path\":\"/d/a\"}", false, "rejected entry: name is NULL"},
      {"{\"path\":\"/d/a\"}", false, "rejected entry: name is NULL"},
      {"{\"name\":\"a\"}", false, "rejected entry: path is empty"},
      {"{\"name\":\"x\",\"path\":\"/d/\"}", false, "rejected entry: path equals the listed folder (self-loop)"},
      {"{\"name\":\"\xC0\x80\",\"path\":\"/d/a\"}", false, "rejected entry: name is not valid UTF-8"},
      {"{\"name\":\"a\",\"path\":\"/d/a\",\"year\":1700}", false, "rejected entry: F_YEAR outside 1800..9999"},
  };
  for (const auto &c : cases) {
    // The path member becomes the listed folder, which is what makes the element with path "/d/" a
    // self-loop.
    std::string doc = std::string("{\"path\":\"/d\",\"items\":[") + c.elem + "]}";
    twffa__clear_error();
    // The call succeeds even when its one element is refused: that shows up in the rejected count
    // and the message, while the error code stays 0.
    ASSERT_EQ(twffa_decode(doc.c_str()), 0) << c.elem;
    EXPECT_EQ(twffa_count(), c.kept ? 1 : 0) << c.elem;
    EXPECT_EQ(twffa_rejected(), c.kept ? 0 : 1) << c.elem;
    EXPECT_STREQ(twffa_last_error(), c.msg) << c.elem;
    EXPECT_EQ(twffa_last_code(), 0);
  }
  ASSERT_EQ(twffa_decode("{\"items\":[{\"name\":\"a\",\"path\":\"/a\",\"size\":-1,\"mtime_ms\":5}]}"), 0);
  // The -1 was accepted above without setting the size bit, so the item is the same as one with no
  // size member.
  EXPECT_EQ(twffa_item_has(twffa_item_at(0), F_SIZE), 0);
  EXPECT_EQ(twffa_item_mtime_ms(twffa_item_at(0)), 5);
  // Element numbers count every element.
  ASSERT_EQ(twffa_decode("[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"b\",\"path\":\"/b\"},7]"), 0);
  EXPECT_STREQ(twffa_last_error(), "rejected entry 2: bad JSON shape");
}

TEST_F(Results, DecodeKeepsBackendAndGotItem) {
  fx::fresh(true);
  fx::S.stat_item = fx::file("x");
  ASSERT_EQ(twffa_get("/d/x", nullptr), 0);
  ASSERT_EQ(twffa_decode("[]"), 0);
  // Decoding replaces the listing but leaves the item from the last get in place.
  EXPECT_NE(twffa_got(), nullptr);
  fx::S.entries = {fx::file("y")};
  // With a backend open this returns 0 and asks it nothing; the same call without an open backend
  // returned -TWFFA_NOT_OPEN in the array test above.
  EXPECT_EQ(twffa_list_next(), 0);  // a decoded listing has no next page
  EXPECT_EQ(fx::S.lists, 0);
  ASSERT_EQ(twffa_list("/d"), 0);
  EXPECT_EQ(twffa_count(), 1);
}

TEST_F(Results, ListingRoundTrip) {
  fx::fresh(true);
  fx::S.entries.clear();
  for (int i = 0; i < 40; ++i) {
    char name[32];
    // Multiples of 3 get a tab and a backslash, which must be escaped in JSON; the other names get
    // a three-byte UTF-8 character.
    snprintf(name, sizeof name, "n%d%s", i, i % 3 ? "\xE2\x82\xAC" : "\t\\");
    fx::entry e = fx::file(name);
    e.is_folder = i % 2;
    // The steps of 4, 5 and 7 mix the optional fields: entry 0 has all of them, entry 1 has none,
    // and entry 35 has everything but a size.
    if (i % 4 == 0) {
      e.fields |= F_SIZE;
      e.size = i * 1000;
    }
    if (i % 5 == 0) {
      e.fields |= F_MTIME;
      e.mtime_ms = 1600000000000LL + i;
    }
    if (i % 7 == 0) {
      e.fields |= F_TITLE | F_YEAR | F_ID | F_LOCATOR;
      char buf[32];
      snprintf(buf, sizeof buf, "t%d", i);
      e.title = buf;
      e.year = 1900 + i;
      snprintf(buf, sizeof buf, "id%d", i);
      e.id = buf;
      snprintf(buf, sizeof buf, "fx://%d", i);
      e.locator = buf;
    }
    fx::S.entries.push_back(e);
  }
  ASSERT_EQ(twffa_list_all("/d"), 0);
  // Copied into a string because the decode below replaces the framework's own result text.
  std::string first = twffa_result_json();
  ASSERT_EQ(twffa_decode(first.c_str()), 0);
  EXPECT_EQ(twffa_count(), 40);
  EXPECT_EQ(twffa_rejected(), 0);
  std::string second = twffa_result_json();
  // Same entries: only the backend name differs.
  std::string expect = first;
  expect.replace(expect.find("\"fx\""), 4, "\"decoded\"");
  EXPECT_EQ(second, expect);
}

}  // namespace
