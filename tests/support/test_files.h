// Reading the tests' input files: whole files, and the committed key
// fixtures under tests/keys/fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tw_test {

// The whole content of the file at `path`, byte for byte ("" when it cannot
// be read).
inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The path of the committed key fixture `name` (e.g. "ed25519.pub").
inline std::string key_fixture_path(const std::string& name) {
  return std::string(TW_SOURCE_DIR) + "/tests/keys/fixtures/" + name;
}

// The content of the committed key fixture `name`.
inline std::string key_fixture(const std::string& name) { return read_text(key_fixture_path(name)); }

}  // namespace tw_test
