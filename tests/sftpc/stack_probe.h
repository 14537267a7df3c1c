// Runs library calls on a thread with a small stack and measures the deepest
// stack use: a host may call the library from worker threads whose stacks
// are far below the main thread's 8 MiB. Used by the fake-mode stack test
// and by the tests over sshd.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sftpc_test_util.h"
#include "twffa.h"
#include "twrch.h"

namespace stack_probe {

// Sanitizers put redzones around every local and grow each frame several
// times; there the thread gets a larger stack, the plain build the small one.
inline size_t test_stack_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
#else
  const bool sanitized = false;
#endif
  if (sanitized || std::getenv("TW_SANITIZER_BUILD")) return 4u << 20;
  return 256u << 10;
}

inline constexpr unsigned char k_fill = 0xA5;

// Runs `body` on a new thread with the test stack, which is filled with a
// pattern first, and waits for it: the deepest stack use seen (bytes from
// the top the pattern no longer reaches). The body records its findings
// with EXPECT_*, which gtest accepts from any thread.
inline size_t on_small_stack(const std::function<void()> &body) {
  const size_t n = test_stack_bytes();
  void *mem = nullptr;
  if (posix_memalign(&mem, 65536, n) != 0) {
    ADD_FAILURE() << "no memory for the thread stack";
    return 0;
  }
  memset(mem, k_fill, n);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  EXPECT_EQ(pthread_attr_setstack(&attr, mem, n), 0);
  pthread_t t;
  auto tramp = [](void *arg) -> void * {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&t, &attr, tramp, const_cast<std::function<void()> *>(&body));
  pthread_attr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  if (rc == 0) pthread_join(t, nullptr);
  // The stack grows down: the lowest byte changed marks the deepest use.
  const unsigned char *p = static_cast<const unsigned char *>(mem);
  size_t low = 0;
  while (low < n && p[low] == k_fill) ++low;
  free(mem);
  return n - low;
}

// What the thread start, the test's own frames and gtest add below the
// library's calls.
inline constexpr size_t k_harness_bytes = 16u << 10;
// The most any exported call may put on its caller's stack.
inline constexpr size_t k_call_stack_max = 64u << 10;

inline const twrch_handler *H() { return twrch_get(); }
inline const twffa_backend *B() { return static_cast<const twffa_backend *>(twsftpc_twffa_backend()); }

// The handler's four entries and the backend's five on `settings`, with
// `folder` holding the file `file` (path relative to the folder) of `size`
// bytes.
inline void host_records(const std::string &settings, const std::string &folder, const std::string &file,
                  long long size) {
  static char out[65536];
  EXPECT_EQ(H()->validate(nullptr, settings.c_str(), out, sizeof out), TWRCH_OK) << out;
  EXPECT_EQ(H()->list(nullptr, settings.c_str(), folder.c_str(), out, sizeof out), TWRCH_OK) << out;
  EXPECT_NE(std::string(out).find(file), std::string::npos) << out;
  std::string entry = "{\"path\":\"" + folder + "/" + file + "\"}";
  EXPECT_EQ(H()->stream_url(nullptr, settings.c_str(), entry.c_str(), out, sizeof out), TWRCH_OK) << out;
  EXPECT_NE(std::string(out).find("\"size\":" + std::to_string(size)), std::string::npos) << out;
  EXPECT_EQ(H()->download(nullptr, settings.c_str(), entry.c_str(), out, sizeof out), TWRCH_E_NOTSUPPORTED);

  ASSERT_EQ(B()->open(nullptr, settings.c_str()), TWFFA_OK);
  twffa_item items[8] = {};
  twffa_page pg{};
  pg.struct_size = TWFFA_PAGE_V1_SIZE;
  pg.items = items;
  pg.cap = 8;
  EXPECT_EQ(B()->list(nullptr, folder.c_str(), &pg), TWFFA_OK);
  EXPECT_GE(pg.count, 1u);
  twffa_item st{};
  EXPECT_EQ(B()->stat(nullptr, (folder + "/" + file).c_str(), &st), TWFFA_OK);
  EXPECT_EQ(st.size, size);
  char loc[512];
  EXPECT_EQ(B()->locator(nullptr, (folder + "/" + file).c_str(), loc, sizeof loc), TWFFA_OK);
  B()->close(nullptr);
}

// Connect, listing and reads through the exported client calls.
inline void client_calls(const std::function<int()> &connect, const std::string &folder, const std::string &file,
                  long long size) {
  ASSERT_EQ(connect(), 0) << twsftpc_last_error();
  EXPECT_GE(twsftpc_list(folder.c_str()), 1) << twsftpc_last_error();
  EXPECT_NE(std::string(twsftpc_item_json(0)), "");
  char sha[65];
  EXPECT_EQ(twsftpc_read_file((folder + "/" + file).c_str(), nullptr, 0, sha, sizeof sha), size)
      << twsftpc_last_error();
  int h = twsftpc_open((folder + "/" + file).c_str());
  ASSERT_GT(h, 0) << twsftpc_last_error();
  static unsigned char buf[65536];
  EXPECT_GT(twsftpc_read_at(h, 0, buf, sizeof buf), 0);
  twsftpc_close(h);
  char st[2048];
  EXPECT_EQ(twsftpc_stat((folder + "/" + file).c_str(), st, sizeof st), 0);
  EXPECT_NE(std::string(twsftpc_session_json()), "");
  EXPECT_EQ(twsftpc_reconnect(), 0) << twsftpc_last_error();
  twsftpc_disconnect();
}

// Checks `used`, the deepest use of on_small_stack, against the most the
// calls may take (on the plain build's small stack; sanitized frames are
// larger and only have to fit their thread).
inline void expect_within_call_budget(size_t used) {
  if (test_stack_bytes() == (256u << 10)) {
    EXPECT_LT(used, k_call_stack_max + k_harness_bytes);
  }
  ::testing::Test::RecordProperty("stack_bytes", static_cast<int>(used));
}

}  // namespace stack_probe
