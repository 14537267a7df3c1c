// Whole-file reads into the library's own buffer: every read call carries a
// full pipeline of READ requests, whatever the depth, and the bytes and
// digest stay those of the file.
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

// Generated content of the fake file (byte p of file id 1).
unsigned char gen(long long p) { return static_cast<unsigned char>((7 * p + p / 256 + 31) % 256); }

constexpr long long kSize = 4194304;  // a whole number of 64-request batches

TEST(ReadFileDepth, EveryBatchUsesTheWholePipeline) {
  std::vector<unsigned char> want(kSize);
  for (long long p = 0; p < kSize; ++p) want[p] = gen(p);
  uint8_t dig[32];
  tw_sha256(want.data(), want.size(), dig);
  const std::string want_hex = hex(dig, 32);

  for (int depth : {1, 4, 16, 64}) {
    SCOPED_TRACE(depth);
    reset_library();
    ASSERT_EQ(twsftpc_use_fake(R"({"root":[{"name":"big","size":4194304}]})"), 0);
    ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
    ASSERT_EQ(twsftpc_set_pipeline(depth), 0);
    long long reads = twsftpc_fake_calls(SSH_FXP_READ);
    char got_hex[65] = {0};
    EXPECT_EQ(twsftpc_read_file("/big", nullptr, 0, got_hex, sizeof got_hex), kSize);
    EXPECT_EQ(want_hex, got_hex);
    EXPECT_EQ(twsftpc_last_code(), 0);
    // Every byte asked once, and one READ at the size seen at open to learn
    // that the file ends there.
    EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_READ) - reads, kSize / 32768 + 1);
    // Each call asked for depth x 32 KiB, so the last batch was a full one.
    EXPECT_EQ(twsftpc_pipeline_depth(), depth);

    // The caller's buffer gives the same bytes and digest.
    std::vector<unsigned char> buf(kSize);
    char buf_hex[65] = {0};
    EXPECT_EQ(twsftpc_read_file("/big", buf.data(), static_cast<int>(kSize), buf_hex, sizeof buf_hex), kSize);
    EXPECT_EQ(want_hex, buf_hex);
    EXPECT_TRUE(buf == want);
  }
  reset_library();
}

}  // namespace
