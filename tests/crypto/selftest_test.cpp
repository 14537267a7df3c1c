// The known-answer self-test, run directly and through the client's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "ssh/client_state.h"
#include "ssh/twsshc.h"

namespace {

// The client record whose error text the self-test reports into.
client_state& C = *twsshc_new();

TEST(Selftest, AllKnownAnswersPassAndLeaveTheErrorTextAlone) {
  std::string before = twsshc_last_error(&C);
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(std::string(twsshc_last_error(&C)), before);
  // Repeatable: nothing of the first run carries over.
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(twsshc_selftest(&C), 0);
  EXPECT_EQ(std::string(twsshc_last_error(&C)), before);
}

TEST(Selftest, SetErrReplacesTheClientErrorText) {
  tw_selftest_set_err(&C, "selftest: gcm");
  EXPECT_STREQ(twsshc_last_error(&C), "selftest: gcm");
  std::string long_msg(600, 'x');
  tw_selftest_set_err(&C, long_msg.c_str());
  EXPECT_EQ(strlen(twsshc_last_error(&C)), 511u) << "cut to the 512-byte slot";
  // A clean run leaves the last message where it was.
  EXPECT_EQ(tw_selftest_kats(), 0);
  EXPECT_EQ(strlen(twsshc_last_error(&C)), 511u);
}

}  // namespace
