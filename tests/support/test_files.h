// Reading the tests' input files: whole files, and the committed key
// fixtures under tests/keys/fixtures; and private folders for what a test
// writes.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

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

// `s` as a JSON string, quotes included (for settings documents).
inline std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char e[8];
      snprintf(e, sizeof e, "\\u%04x", ch);
      o += e;
    } else {
      o += static_cast<char>(ch);
    }
  }
  return o + "\"";
}

// A private folder under /tmp (mode 0700), removed with all it holds when
// the object goes, on every exit of the test.
class temp_dir {
 public:
  temp_dir() = default;
  ~temp_dir() { remove(); }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Makes a fresh /tmp/<prefix>-XXXXXX in place of any folder made before;
  // false when it cannot.
  bool make(const std::string& prefix) {
    remove();
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    path_ = tmpl;
    return true;
  }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  // "" before make.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tw_test
