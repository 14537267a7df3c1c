// The shared JSON reader: strict standard JSON, first member wins, integers
// and reals kept apart, and no use of the library's own number conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/tw_json.h"

namespace {

// Pins down how the JSON reader types numbers, what it refuses, which of two equal names it finds
// and how it treats bytes outside ASCII. The number test takes rows of text and expected kind,
// wraps each text in an array, parses it and looks at the first element. The other tests parse
// short texts directly, some into one document again and again, where a later parse replaces what
// the earlier one left.
enum class kind { uint_, int_, real, fail };

struct number_case {
  const char *text;
  kind want;
  double value;  // compared for reals; integers compare their text
};

// The rows sit on the edges of the 64-bit types: 18446744073709551615 is 2^64 - 1 and stays an
// integer, while one more becomes a real. A real too large for a double is refused, as 1e400 is,
// but one too small becomes 0.
TEST(TwJson, NumbersAreTypedFromTheirText) {
  const number_case cases[] = {
      {"0", kind::uint_, 0},
      {"18446744073709551615", kind::uint_, 0},
      {"-9223372036854775808", kind::int_, 0},
      {"-1", kind::int_, 0},
      {"1.0", kind::real, 1.0},
      {"1e3", kind::real, 1000.0},
      {"18446744073709551616", kind::real, 18446744073709551616.0},
      {"-9223372036854775809", kind::real, -9223372036854775809.0},
      {"0.1", kind::real, 0.1},
      {"1e-400", kind::real, 0.0},
      {"1e400", kind::fail, 0},
      {"-1e400", kind::fail, 0},
      {"1e99999999999999999999", kind::fail, 0},
      {"123456789012345678901234567890e-9999999999", kind::real, 0.0},
      {"01", kind::fail, 0},
      {"+1", kind::fail, 0},
      {"1.", kind::fail, 0},
      {"NaN", kind::fail, 0},
  };
  for (const auto &c : cases) {
    std::string doc_text = std::string("[") + c.text + "]";
    tw_json::Document d;
    bool ok = tw_json::parse(doc_text.c_str(), d, true);
    SCOPED_TRACE(c.text);
    if (c.want == kind::fail) {
      EXPECT_FALSE(ok);
      // A failed parse leaves a null document, so no half-read values remain in it.
      EXPECT_TRUE(d.IsNull());
      continue;
    }
    ASSERT_TRUE(ok);
    const tw_json::Value &v = d[0];
    switch (c.want) {
      case kind::uint_:
        ASSERT_TRUE(v.IsUint64());
        // Printing the integer and comparing it with the source text shows that no digit was lost,
        // which a comparison through a double could hide.
        EXPECT_EQ(std::to_string(v.GetUint64()), c.text);
        break;
      case kind::int_:
        ASSERT_TRUE(v.IsInt64());
        // A negative number must not pass as unsigned, or -1 could be taken for
        // 18446744073709551615.
        EXPECT_FALSE(v.IsUint64());
        EXPECT_EQ(std::to_string(v.GetInt64()), c.text);
        break;
      case kind::real:
        ASSERT_TRUE(v.IsDouble());
        EXPECT_DOUBLE_EQ(v.GetDouble(), c.value);
        break;
      case kind::fail:
        break;
    }
  }
}

TEST(TwJson, OnlyStrictJsonIsAccepted) {
  const char *bad[] = {"",        " ",         "{\"a\":1,}", "[1,]", "// c\n{}", "{'a':1}",
                       "{} x",    "{}{}",      "[1] 2",      "{\"a\"}", "tru", "\"\\x\""};
  for (const char *t : bad) {
    tw_json::Document d;
    EXPECT_FALSE(tw_json::parse(t, d, false)) << t;
  }
  tw_json::Document d;
  // White space around the value is fine, the final newline included, whereas any other text after
  // it fails, as "{} x" does above.
  EXPECT_TRUE(tw_json::parse(" {\"a\" : [true, null, \"x\"]}\n", d, true));
  EXPECT_FALSE(tw_json::parse(nullptr, d, true));
}

TEST(TwJson, FirstMemberOfANameCounts) {
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse("{\"k\":1,\"k\":2}", d, true));
  const tw_json::Value *v = tw_json::member(d, "k");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetUint64(), 1u);
  EXPECT_EQ(tw_json::member(d, "missing"), nullptr);
  ASSERT_TRUE(tw_json::parse("[1]", d, true));
  // Asking an array for a member gives null and does not fail, so a caller may look up a name
  // without checking the type first.
  EXPECT_EQ(tw_json::member(d, "k"), nullptr);
}

TEST(TwJson, Utf8ValidationIsChosenByTheCaller) {
  tw_json::Document d;
  EXPECT_FALSE(tw_json::parse("[\"\xff\"]", d, true));
  ASSERT_TRUE(tw_json::parse("[\"\xff\"]", d, false));
  // With validation off, the byte 0xff comes through unchanged.
  EXPECT_EQ(std::string(d[0].GetString(), d[0].GetStringLength()), "\xff");
  ASSERT_TRUE(tw_json::parse("[\"a\\u0000b\"]", d, true));
  // The escaped zero counts as one character, so the length is 3 where strlen would say 1.
  EXPECT_EQ(d[0].GetStringLength(), 3u);
}

TEST(TwJson, TextEndingInsideAMultiByteSequenceIsRefused) {
  // Each text sits in a block of exactly its own size, so a read past the
  // terminator shows under AddressSanitizer.
  const char *cut[] = {"[\"\xef", "[\"\xf0\x9f", "{\"a\xe7", "\"\xe2\x82", "\"\xc3"};
  for (const char *t : cut) {
    const size_t n = strlen(t) + 1;
    std::unique_ptr<char[]> text(new char[n]);
    memcpy(text.get(), t, n);
    tw_json::Document d;
    EXPECT_FALSE(tw_json::parse(text.get(), d, true)) << t;
    // Turning validation off must not help these texts: the string is still never closed, and the
    // reader must not step over the terminator as if it belonged to the sequence.
    EXPECT_FALSE(tw_json::parse(text.get(), d, false)) << t;
  }
}

TEST(TwJson, Low32OfIntegers) {
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse("[4294967297,-1,7]", d, true));
  // 4294967297 is 2^32 + 1, so its low half is 1. In the next line -1 has all bits set, which
  // gives 0xffffffff.
  EXPECT_EQ(tw_json::low32(d[0]), 1u);
  EXPECT_EQ(tw_json::low32(d[1]), 0xffffffffu);
  EXPECT_EQ(tw_json::low32(d[2]), 7u);
}

}  // namespace
