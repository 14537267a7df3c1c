// Every exported call runs on a thread with a small stack: the connect,
// listing, reading, the handler's entries and the folder backend on a
// thread of 256 KiB in fake mode (over sshd: ssh_test.cpp).
#include "stack_probe.h"

using namespace sftpc_test;
using namespace stack_probe;

namespace {

class SmallStack : public ::testing::Test {
 protected:
  void SetUp() override { reset_library(); }
  void TearDown() override { reset_library(); }
};

TEST_F(SmallStack, FakeModeClientHandlerAndBackend) {
  const std::string tree =
      R"({"root":[{"name":"media","children":[{"name":"clip.bin","size":300000},{"name":"b","text":"x"}]}]})";
  const std::string settings = R"({"HostName":"fakehost","UserName":"u","Password":"p"})";
  size_t used = on_small_stack([&] {
    ASSERT_EQ(twsftpc_use_fake(tree.c_str()), 0);
    client_calls([] { return twsftpc_connect("fakehost", 22, "u", "p", nullptr, nullptr, 0); }, "/media",
                 "clip.bin", 300000);
    EXPECT_EQ(twsftpc_connect_json(settings.c_str()), 0) << twsftpc_last_error();
    twsftpc_disconnect();
    host_records(settings, "/media", "clip.bin", 300000);
  });
  expect_within_call_budget(used);
}

}  // namespace
