// Fake-server trees and settings shared by the adapter tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "adapters/sftpc_adapters.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace adapters_test {

// A file entry of a fake tree.
inline std::string file(const std::string &name, long long size, long long mtime = 1600000000) {
  return "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size) + ",\"mtime\":" + std::to_string(mtime) + "}";
}

inline std::string folder(const std::string &name, const std::string &children) {
  return "{\"name\":\"" + name + "\",\"children\":[" + children + "]}";
}

// /media/music/{a.mp3, b b.mp3, .hidden}, /media/video/, /other/c.txt, /top.txt
inline std::string small_tree() {
  return "{\"root\":[" +
         folder("media", folder("music", file("a.mp3", 1234) + "," + file("b b.mp3", 5) + "," + file(".hidden", 1)) +
                             "," + folder("video", "")) +
         "," + folder("other", file("c.txt", 10)) + "," + file("top.txt", 3) + "]}";
}

// One folder /big holding `n` files f000000.. with sizes i.
inline std::string big_tree(int n, int name_pad = 0) {
  std::string kids;
  kids.reserve((size_t)n * (60 + name_pad));
  char buf[32];
  std::string pad(name_pad, 'p');
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "f%06d", i);
    if (i) kids += ",";
    kids += file(buf + pad, i, 1600000000 + i);
  }
  return "{\"root\":[" + folder("big", kids) + "]}";
}

inline std::string settings(const std::string &extra = "") {
  return "{\"HostName\":\"fakehost\",\"UserName\":\"u\",\"Password\":\"secret-pw\"" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

inline void use_fake(const std::string &tree) {
  ASSERT_EQ(twsftpc_use_fake(tree.c_str()), 0) << twsftpc_last_error();
}

}  // namespace adapters_test
