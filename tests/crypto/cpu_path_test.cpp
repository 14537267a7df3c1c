// Which crypto path the CPU detection picks. The test prints it, and a run
// that knows its CPU (a cross run under an emulator, say) names the path it
// expects in TW_CRYPTO_EXPECT_PATH so that a silent fall-back to the portable
// code fails instead of passing slowly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto_cpu.h"

namespace {

TEST(CpuPath, ChosenPathIsTheExpectedOne) {
  const char *chosen = tw_cpu_path_name(tw_cpu_detected());
  printf("crypto path chosen: %s\n", chosen);
  const char *portable = getenv("TW_CRYPTO_PORTABLE");
  if (portable && strcmp(portable, "1") == 0) {
    EXPECT_STREQ(chosen, "portable");
  }
  const char *want = getenv("TW_CRYPTO_EXPECT_PATH");
  if (want && *want) {
    EXPECT_STREQ(chosen, want);
  }
  // The test switch narrows what the primitives use, never what was detected.
  tw_cpu_hide(~0u);
  EXPECT_EQ(tw_cpu_features(), 0u);
  EXPECT_STREQ(tw_cpu_path_name(tw_cpu_detected()), chosen);
  tw_cpu_hide(0);
  EXPECT_EQ(tw_cpu_features(), tw_cpu_detected());
}

}  // namespace
