// Small loader for the published test vectors committed under
// tests/vectors/ (with their README, SHA256SUMS and licences): whole files,
// hex, NIST CAVP .rsp records and Wycheproof JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/tw_json.h"

namespace tw_vectors {

// Absolute path of a file under tests/vectors/ of the checkout.
std::string path(std::string_view rel);

// Whether tests/vectors/ is there. It is part of every checkout; a tree
// that lost it skips the published-answer cases with missing_note(), or,
// under CI=true (required()), fails them: a skipped vector is no pass.
bool present();
std::string missing_note();
bool required();

// First statement of a test that reads the published vectors.
#define TW_NEED_VECTORS()                                                   \
  do {                                                                      \
    if (!tw_vectors::present()) {                                           \
      if (tw_vectors::required()) FAIL() << tw_vectors::missing_note();     \
      GTEST_SKIP() << tw_vectors::missing_note();                           \
    }                                                                       \
  } while (0)

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string &file, std::string &out);

// Hex text to bytes (either case). False on an odd length or a non-hex digit.
bool unhex(std::string_view hex, std::vector<uint8_t> &out);
// Like unhex, but returns the bytes and leaves ok false on bad input.
std::vector<uint8_t> unhex(std::string_view hex, bool *ok = nullptr);
// Lowercase hex of a byte string.
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// One block of "Name = value" lines of a CAVP .rsp file, with the bracketed
// section header ("[L=32]", "[ENCRYPT]") that was open when the block began.
struct rsp_record {
  std::string section;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t line = 0;  // line number of the block's first field
  // Value of the first field of that name, or nullptr.
  const std::string *get(std::string_view name) const;
  // Value of a field parsed as hex; ok is false when missing or malformed.
  std::vector<uint8_t> bytes(std::string_view name, bool *ok) const;
  // Value of a field as a non-negative decimal integer; -1 when missing/bad.
  long long num(std::string_view name) const;
};

// Reads a .rsp file (CRLF line ends, '#' comments, '[...]' sections, blank
// lines between blocks). Section lines that hold "=" (like "[L=32]") are kept
// as the section; lone keywords (like "[ENCRYPT]") too. False when the file
// cannot be read.
bool read_rsp(const std::string &file, std::vector<rsp_record> &out);

// Reads and parses a JSON file with the project's one reader (UTF-8 checked).
bool read_json(const std::string &file, tw_json::Document &doc);

// Helpers for Wycheproof-style objects.
// String member (empty and ok=false when absent or not a string).
std::string str(const tw_json::Value &v, const char *name, bool *ok = nullptr);
// Integer member, or -1 when absent or not an integer.
long long integer(const tw_json::Value &v, const char *name);
// Hex string member decoded; ok false when absent or malformed.
std::vector<uint8_t> hexmember(const tw_json::Value &v, const char *name, bool *ok);
// True when the test's "flags" list holds flag.
bool has_flag(const tw_json::Value &test, const char *flag);

}  // namespace tw_vectors
