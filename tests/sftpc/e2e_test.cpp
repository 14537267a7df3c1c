// One pass through the public interface alone (twsftpc.h), over the fake
// server: settings JSON, listing, items, stat, files, pipelined reads and the
// session description, then the way back to no session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/tw_json.h"
#include "twsftpc.h"

namespace {

TEST(EndToEnd, BrowseAndStreamOverTheFakeServer) {
  ASSERT_EQ(twsftpc_selftest(), 0);
  // A file takes its size from its text when none is given, so the notes file has 8 bytes.
  // "latest" has a target instead of content, which makes it a link.
  ASSERT_EQ(twsftpc_use_fake(R"({"root":[
      {"name":"Music","children":[
        {"name":"song.mp3","size":200000,"mtime":1650000000},
        {"name":"notes \"live\".txt","text":"la la la"},
        {"name":".DS_Store","size":10}]},
      {"name":"latest","target":"/Music"},
      {"name":"readme","text":"hello world\n"}]})"),
            0);
  // The port is given as a string here, and the session description below must return it as the
  // number 2222.
  ASSERT_EQ(twsftpc_connect_json(R"({"HostName":"media.local","ServerPort":"2222",
      "UserName":"pat","Password":"secret","TimeoutMs":3000})"),
            0);
  EXPECT_EQ(twsftpc_is_connected(), 1);

  ASSERT_EQ(twsftpc_list("/"), 3);
  EXPECT_EQ(twsftpc_list_hidden_count(), 0);
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), d, true));
  ASSERT_TRUE(d["items"].IsArray());
  EXPECT_TRUE(d["items"][1]["folder"].GetBool());  // the link to a folder

  // The path is accepted without a leading slash and with a trailing one. .DS_Store is left out of
  // the 2 items but counted as hidden, and item paths keep the link name /latest, not its target.
  ASSERT_EQ(twsftpc_list("latest/"), 2);
  EXPECT_EQ(twsftpc_list_hidden_count(), 1);
  EXPECT_STREQ(twsftpc_item_json(1),
               "{\"name\":\"notes \\\"live\\\".txt\",\"path\":\"/latest/notes \\\"live\\\".txt\","
               "\"folder\":false,\"size\":8,\"mtime_ms\":1600000000000}");

  char out[256];
  ASSERT_EQ(twsftpc_stat("/Music/song.mp3", out, sizeof out), 0);
  // Seconds become milliseconds, and 33188 is octal 0100644, a regular file.
  EXPECT_STREQ(out, "{\"path\":\"/Music/song.mp3\",\"folder\":false,\"size\":200000,"
                    "\"mtime_ms\":1650000000000,\"permissions\":33188}");
  ASSERT_EQ(twsftpc_readlink("/latest", out, sizeof out), 0);
  EXPECT_STREQ(out, "/Music");

  int idx = twsftpc_open("/Music/song.mp3");
  ASSERT_GE(idx, 1);
  EXPECT_EQ(twsftpc_size(idx), 200000);
  std::vector<unsigned char> buf(200000);
  ASSERT_EQ(twsftpc_set_pipeline(4), 0);
  long long frames = twsftpc_frame_count();
  // 200000 bytes make six requests of 32768 and one of 3392. With a depth of 4 they go out as 4
  // and then 3, and the reported depth is that of the last batch.
  ASSERT_EQ(twsftpc_read_at(idx, 0, buf.data(), 200000), 200000);
  EXPECT_EQ(twsftpc_frame_count() - frames, 7);  // batches of 4 and 3
  EXPECT_EQ(twsftpc_pipeline_depth(), 3);
  EXPECT_EQ(twsftpc_read_at(idx, 200000, buf.data(), 10), 0);
  twsftpc_close(idx);
  // A closed number is refused as a bad argument, even though the session is still up.
  EXPECT_EQ(twsftpc_read_at(idx, 0, buf.data(), 10), -8);

  char sha[65];
  char text[64];
  // The result is the byte count, so the text is compared by length. The digest needs 65 bytes: 64
  // hex digits and the terminating zero.
  ASSERT_EQ(twsftpc_read_file("/readme", text, sizeof text, sha, sizeof sha), 12);
  EXPECT_EQ(std::string(text, 12), "hello world\n");
  EXPECT_STREQ(sha, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447");

  EXPECT_EQ(twsftpc_open("/Music"), -6);
  EXPECT_STREQ(twsftpc_strerror(twsftpc_last_code()), "PERM");
  EXPECT_EQ(twsftpc_list("/nope"), -5);
  EXPECT_STREQ(twsftpc_strerror(twsftpc_last_code()), "NOTFOUND");
  EXPECT_STREQ(twsftpc_status_name(twsftpc_last_status()), "NO_SUCH_FILE");

  std::string session = twsftpc_session_json();
  ASSERT_TRUE(tw_json::parse(session.c_str(), d, true)) << session;
  EXPECT_STREQ(d["host"].GetString(), "media.local");
  EXPECT_EQ(d["port"].GetInt64(), 2222);
  EXPECT_STREQ(d["auth"].GetString(), "password");
  // The password must not show up anywhere in the session description.
  EXPECT_EQ(session.find("secret"), std::string::npos);
  EXPECT_GT(d["frames"].GetInt64(), 20);

  twsftpc_disconnect();
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_EQ(twsftpc_list("/"), -7);
  // Reconnecting takes no arguments, so the settings must outlive the disconnect.
  ASSERT_EQ(twsftpc_reconnect(), 0);
  EXPECT_EQ(twsftpc_list("/"), 3);
  // Switching to SSH drops the session that was just restored and clears the last listing.
  EXPECT_EQ(twsftpc_use_ssh(), 0);
  EXPECT_EQ(twsftpc_is_connected(), 0);
  EXPECT_STREQ(twsftpc_list_json(), "{}");
}

}  // namespace
