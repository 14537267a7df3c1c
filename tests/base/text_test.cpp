// The shared text helpers (the fixed-field copy, hex, base64) and the
// self-wiping secret buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "base/tw_json.h"
#include "base/wipe.h"

namespace {

// The field is cut to cap - 1 bytes, terminated, and every byte behind the
// text zeroed (an earlier, longer secret must not survive); the source is
// read no further than the cut, so an unterminated one is safe.
TEST(CopyText, CutTerminatedAndTailZeroed) {
  struct {
    const char *src;
    size_t cap;
    const char *want;
  } cases[] = {
      {"hello", 8, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 1, ""},      {nullptr, 8, ""},      {"", 8, ""},
  };
  for (const auto &c : cases) {
    char field[8];
    memset(field, 'x', sizeof field);
    tw_copy_text(field, c.cap, c.src);
    EXPECT_STREQ(field, c.want) << (c.src ? c.src : "(null)") << " cap " << c.cap;
    for (size_t i = strlen(c.want); i < c.cap; ++i) EXPECT_EQ(field[i], 0) << "byte " << i;
    for (size_t i = c.cap; i < sizeof field; ++i) EXPECT_EQ(field[i], 'x') << "byte " << i << " past cap";
  }
  const char unterminated[3] = {'a', 'b', 'c'};
  char field[3];
  tw_copy_text(field, sizeof field, unterminated);
  EXPECT_STREQ(field, "ab");
  char untouched = 'x';
  tw_copy_text(&untouched, 0, "abc");
  EXPECT_EQ(untouched, 'x');
}

// Puts the hex and base64 converters, the growable secret buffer and the wiping of parsed JSON
// strings through their rules. The encoding tests mostly run tables of input, capacity and
// expected result, where a null expected text marks a refused row whose output is not compared.
// The buffer tests carry one object through a chain of calls, so each step depends on the contents
// the one before left. The JSON tests parse a document, wipe it in place and then read the same
// values again.
TEST(Hex, EncodeNeedsRoomForTheTerminator) {
  const uint8_t in[] = {0x00, 0x9f, 0xa0, 0xff};
  struct {
    size_t n;
    int cap;
    int rc;
    const char *out;
  } cases[] = {
      {0, 1, 0, ""},     {0, 0, -1, nullptr},    {1, 3, 0, "00"},
      {1, 2, -1, nullptr}, {4, 9, 0, "009fa0ff"}, {4, 8, -1, nullptr},
  };
  // The capacity counts the terminator, so n bytes need 2n + 1: four bytes fit in 9 and are
  // refused at 8, and even zero bytes need 1.
  for (const auto &c : cases) {
    char out[16] = "untouched";
    EXPECT_EQ(tw_hex_encode(in, c.n, out, c.cap), c.rc) << c.n << " cap " << c.cap;
    if (c.out) {
      EXPECT_STREQ(out, c.out);
    }
  }
  char out[4];
  // One byte needs 3 characters and out has 4, so the refusal comes from the null input and not
  // from the capacity.
  EXPECT_EQ(tw_hex_encode(nullptr, 1, out, sizeof out), -1);
  EXPECT_EQ(tw_hex_encode(in, 1, nullptr, 3), -1);
}

// The refused characters '/', ':', '@', 'G', '`' and 'g' are the direct neighbours of the accepted
// ranges in ASCII, so a range that is off by one shows here.
TEST(Hex, DigitsOfEitherCase) {
  struct {
    char c;
    int v;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto &c : cases) EXPECT_EQ(tw_hex_digit(c.c), c.v) << "'" << c.c << "'";
}

TEST(Hex, DecodeStopsAtTheFirstNonPairOrAtCap) {
  struct {
    const char *hex;
    size_t cap;
    // Rows whose bytes include a zero give their length, since a plain literal would end at the
    // first zero byte.
    std::string want;
  } cases[] = {
      {"", 8, ""},
      {"00ff7A", 8, std::string("\x00\xff\x7a", 3)},
      {"00ff7", 8, std::string("\x00\xff", 2)},  // an odd last digit is left
      {"01zz02", 8, "\x01"},                     // stops at the first non-hex pair
      {"0g", 8, ""},
      {"010203", 2, "\x01\x02"},                 // no more than cap
  };
  for (const auto &c : cases) {
    uint8_t out[8] = {0};
    // A stop is not reported as an error. The returned count is all a caller gets: "01zz02" gives
    // 1, and a caller that needs the whole text decoded has to compare the count with the length
    // it expects.
    size_t n = tw_hex_decode(c.hex, out, c.cap);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.want) << c.hex;
  }
  uint8_t out[2];
  // Either pointer being null gives a count of 0, the same as an empty text.
  EXPECT_EQ(tw_hex_decode(nullptr, out, sizeof out), 0u);
  EXPECT_EQ(tw_hex_decode("00", nullptr, 2), 0u);
}

TEST(Base64, DecoderRules) {
  struct {
    std::string in;
    size_t cap;
    int rc;
    const char *out;
  } cases[] = {
      {"TWFu", 8, 3, "Man"},
      {"T W\r\nF=u", 8, 3, "Man"},  // line ends, spaces and '=' are skipped
      {"TWE", 8, 2, "Ma"},          // leftover bits dropped
      {"TQ==", 8, 1, "M"},
      {"TWFu", 2, -1, nullptr},     // beyond cap
      {"TW\tFu", 8, -1, nullptr},   // any other character fails
      {"TW-u", 8, -1, nullptr},
      {"", 8, 0, ""},
  };
  // Each character carries 6 bits. "TWE" gives 18 bits, which is two bytes with 2 bits dropped,
  // and "TQ==" gives 12 bits, which is one byte with 4 dropped.
  for (const auto &c : cases) {
    uint8_t out[8];
    int rc = b64_decode(c.in.data(), c.in.size(), out, c.cap);
    EXPECT_EQ(rc, c.rc) << c.in;
    // The buffer is not initialised, so its contents are compared only after a decode that
    // succeeded.
    if (c.out && rc >= 0) {
      EXPECT_EQ(0, std::memcmp(out, c.out, std::strlen(c.out))) << c.in;
    }
  }
}

TEST(Base64, EncoderPaddingAndCapacity) {
  struct {
    std::string in;
    int pad;
    size_t cap;
    int rc;
    const char *out;
  } cases[] = {
      {"", 1, 1, 0, ""},          {"", 1, 0, -1, nullptr},     {"M", 1, 5, 4, "TQ=="},
      {"M", 0, 5, 2, "TQ"},       {"M", 1, 4, -1, nullptr},    {"Ma", 1, 8, 4, "TWE="},
      {"Ma", 0, 8, 3, "TWE"},     {"Man", 1, 5, 4, "TWFu"},    {"Man", 1, 4, -1, nullptr},
      {"Many", 1, 9, 8, "TWFueQ=="}, {"Many", 1, 8, -1, nullptr}, {"\xff\xfe\xfd", 0, 5, 4, "//79"},
  };
  // The capacity must hold the text and its terminator, while the return value leaves the
  // terminator out. "M" with padding makes 4 characters, so 5 is enough and 4 is refused; without
  // padding it makes 2.
  for (const auto &c : cases) {
    char out[16];
    int rc = b64_encode(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), out, c.cap, c.pad);
    EXPECT_EQ(rc, c.rc) << c.in << " cap " << c.cap;
    if (c.out) {
      EXPECT_STREQ(out, c.out);
    }
  }
}

TEST(Base64, EncodeThenDecodeGivesTheBytesBack) {
  uint8_t in[256];
  // 37 is odd, so i * 37 + 11 cut to 8 bits takes each of the 256 byte values exactly once.
  for (size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  // The lengths cover all three remainders of a division by 3, which decide the padding: 255
  // divides evenly and 256 leaves one byte over.
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    for (int pad : {0, 1}) {
      // 256 bytes make 86 groups of four characters, 344 in all plus the terminator, so 400 is
      // enough.
      char text[400];
      int tl = b64_encode(in, n, text, sizeof text, pad);
      ASSERT_GE(tl, 0) << n;
      uint8_t back[256];
      ASSERT_EQ(b64_decode(text, static_cast<size_t>(tl), back, sizeof back), static_cast<int>(n)) << n;
      EXPECT_EQ(0, std::memcmp(back, in, n)) << n;
    }
  }
}

TEST(SecretBuf, KeepsATerminatedCopyThroughGrowthAndShrinking) {
  secret_buf b;
  EXPECT_TRUE(b.empty());
  EXPECT_STREQ(b.c_str(), "");
  ASSERT_EQ(b.assign("pass", 4), 0);
  ASSERT_EQ(b.append("word", 4), 0);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_STREQ(b.c_str(), "password");
  ASSERT_EQ(b.reserve(100), 0);  // room only: the contents stay
  EXPECT_STREQ(b.c_str(), "password");
  // The address is taken after reserve(), since growing may move the block. The 8 + 9 = 17 bytes
  // fit in the 100 reserved, so the append must stay in place.
  const uint8_t *before = b.data();
  ASSERT_EQ(b.append("-and-more", 9), 0);
  EXPECT_EQ(b.data(), before) << "appending within the reserved room moved the bytes";
  EXPECT_STREQ(b.c_str(), "password-and-more");
  // The size drops from 17 to 4, and the loop below reads offsets 4 to 16 through data(). It
  // counts on the shrunken buffer keeping its block.
  ASSERT_EQ(b.resize(4), 0);
  EXPECT_STREQ(b.c_str(), "pass");
  // The bytes cut off are zeroed, not just hidden behind the terminator.
  for (size_t i = 4; i < 17; ++i) EXPECT_EQ(b.data()[i], 0) << i;
  ASSERT_EQ(b.resize(6), 0);
  // Seven bytes are compared though the size is 6: the two added bytes must be zero, and the
  // seventh is the terminator.
  EXPECT_EQ(0, std::memcmp(b.data(), "pass\0\0", 7));
  secret_buf moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.size(), 6u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // After clear() the data pointer is null, so code that may meet an empty buffer has to go by
  // size() or empty().
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(SecretBuf, RefusesSizesThatCannotBeAllocated) {
  // Through a volatile, so the compiler does not fold the sizes into the
  // allocation calls and warn about paths that are never taken.
  volatile size_t huge = SIZE_MAX;
  secret_buf b;
  ASSERT_EQ(b.assign("key", 3), 0);
  // Room for the terminator has to be added to the size, and SIZE_MAX + 1 wraps to 0, so the check
  // must come before the sum is used.
  EXPECT_EQ(b.resize(huge), -1);
  EXPECT_EQ(b.reserve(huge), -1);
  // The 3 bytes held plus SIZE_MAX - 1 wrap round to 1, which would look small enough. The refusal
  // also has to come before the source is read, as "x" holds far fewer bytes than the length
  // claims.
  EXPECT_EQ(b.append("x", huge - 1), -1);
  EXPECT_STREQ(b.c_str(), "key");  // unchanged after each refusal
}

TEST(JsonWipe, EveryStringValueIsZeroedAndTheShapeKept) {
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(
      R"({"Password":"hunter2","Port":22,"PrivateKey":"-----BEGIN a long enough key text-----",)"
      R"("list":["s1",{"deep":"s2"}],"short":"x"})",
      doc, true));
  // The pointers are taken before the wipe and read after it, so the checks look at the memory
  // that held the text. The third one goes through an array and an object, which shows that the
  // wiper descends into both.
  const char *pw = doc["Password"].GetString();
  const char *key = doc["PrivateKey"].GetString();
  const char *deep = doc["list"][1]["deep"].GetString();
  {
    // The wiping is tied to the life of w, so the inner block ends it before the checks run.
    tw_json::strings_wiper w{doc};
  }
  EXPECT_EQ(0, std::memcmp(pw, "\0\0\0\0\0\0\0", 7));
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(std::string(key, doc["PrivateKey"].GetStringLength()),
            std::string(doc["PrivateKey"].GetStringLength(), '\0'));
  EXPECT_EQ(std::string(deep, 2), std::string(2, '\0'));
  EXPECT_EQ(doc["list"][0].GetString()[0], 0);
  EXPECT_EQ(doc["short"].GetString()[0], 0);
  // Names and other values are left alone.
  EXPECT_TRUE(doc.HasMember("Password"));
  EXPECT_EQ(doc["Port"].GetUint64(), 22u);
}

TEST(JsonWipe, AStringValueAloneAndNonStringsAreHandled) {
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(R"("secret text")", doc, true));
  tw_json::wipe_strings(doc);
  // "secret text" has 11 characters, so this also shows that the string keeps its length and only
  // its bytes turn to zero.
  EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), std::string(11, '\0'));
  ASSERT_TRUE(tw_json::parse("[1,true,null]", doc, true));
  tw_json::wipe_strings(doc);
  EXPECT_EQ(doc.Size(), 3u);
  // Deeper than the wiper descends: nothing breaks (the allocator still
  // zeroes those blocks when the document releases them).
  std::string deep(2 * tw_json::WIPE_STRINGS_DEPTH, '[');
  deep += "\"s\"";
  deep += std::string(2 * tw_json::WIPE_STRINGS_DEPTH, ']');
  // The parser has to accept nesting twice as deep as the wiper goes, or the wiper would not be
  // reached here.
  ASSERT_TRUE(tw_json::parse(deep.c_str(), doc, true));
  tw_json::wipe_strings(doc);
}

}  // namespace
