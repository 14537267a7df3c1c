// The known-answer self-test, run directly and through the client's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "ssh/client_state.h"
#include "ssh/twsshc.h"

namespace {

TEST(Selftest, AllKnownAnswersPassAndLeaveTheErrorTextAlone) {
  std::string before = twsshc_last_error();
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(std::string(twsshc_last_error()), before);
  // Repeatable: nothing of the first run carries over.
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(twsshc_selftest(), 0);
  EXPECT_EQ(std::string(twsshc_last_error()), before);
}

TEST(Selftest, SetErrReplacesTheClientErrorText) {
  tw_selftest_set_err("selftest: gcm");
  EXPECT_STREQ(twsshc_last_error(), "selftest: gcm");
  std::string long_msg(600, 'x');
  tw_selftest_set_err(long_msg.c_str());
  EXPECT_EQ(strlen(twsshc_last_error()), 511u) << "cut to the 512-byte slot";
  // A clean run leaves the last message where it was.
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(strlen(twsshc_last_error()), 511u);
}

}  // namespace
