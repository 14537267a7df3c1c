// Runs a test suite once per crypto path the CPU offers: the portable code
// always, and the accelerated one when the CPU reports its features, so that
// every vector goes through both.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto_cpu.h"

// The feature masks to hide: everything (portable), then nothing.
inline std::vector<unsigned> crypto_paths() {
  std::vector<unsigned> v{~0u};
  if (tw_cpu_detected() != 0) v.push_back(0u);
  return v;
}

class crypto_path_test : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { tw_cpu_hide(GetParam()); }
  void TearDown() override { tw_cpu_hide(0); }
};

inline std::string crypto_path_label(const ::testing::TestParamInfo<unsigned> &i) {
  std::string s = tw_cpu_path_name(tw_cpu_detected() & ~i.param);
  for (char &ch : s)
    if (ch == '+') ch = '_';
  return s;
}

#define TW_CRYPTO_PATHS(suite)                                                             \
  class suite : public crypto_path_test {};                                                \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::ValuesIn(crypto_paths()), crypto_path_label)
