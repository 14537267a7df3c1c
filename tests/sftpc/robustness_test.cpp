// Damaged replies: every truncation and every single-bit flip of valid reply
// sequences must end in a plausible result or in a result code with its
// message, never in a crash or a read outside the reply.
#include <string>
#include <vector>

#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

struct Scenario {
  const char *what;
  std::string replies;
  int (*run)();
  int ok;  // result of the undamaged run
};

int run_list() { return twsftpc_list("/d"); }
int run_stat() {
  char out[512];
  return twsftpc_stat("/d/f", out, sizeof out);
}
char g_read_buf[70000];
int run_read() { return twsftpc_read_at(1, 0, g_read_buf, sizeof g_read_buf); }

// The file bytes the READ answers of `replies` carry, in request order:
// what a read may return a prefix of. The answers are DATA replies for ids
// 3, 4, 5 back to back; a flipped bit inside a payload is the server's data.
std::string read_payload(const std::string &replies) {
  std::string out;
  size_t p = 0;
  while (p + 13 <= replies.size()) {
    size_t n = (static_cast<unsigned char>(replies[p + 9]) << 24) | (static_cast<unsigned char>(replies[p + 10]) << 16) |
               (static_cast<unsigned char>(replies[p + 11]) << 8) | static_cast<unsigned char>(replies[p + 12]);
    if (p + 13 + n > replies.size()) n = replies.size() - p - 13;
    out += replies.substr(p + 13, n);
    p += 13 + n;
  }
  return out;
}
int run_realpath() {
  char out[512];
  return twsftpc_realpath("/d", out, sizeof out);
}

class Damaged : public RawSession {
 protected:
  // Runs `s` over `bytes` and checks the result is a code with a message.
  void fresh(const Scenario &s) {
    TearDown();
    SetUp();
    if (s.run == run_read) {
      // An open handle of unknown size, as after twsftpc_open.
      G.sess.h[0].used = 1;
      G.sess.h[0].hvn = 2;
      memcpy(G.sess.h[0].hv, "FH", 2);
      G.sess.h[0].size = -1;
      G.sess.nh = 1;
      G.sess.next_id = 3;
    }
  }
  // `payload`: for the read, the bytes the undamaged answers carry with the
  // same damage applied to them.
  void check_run(const Scenario &s, const std::string &bytes, const char *how, size_t at,
                 const std::string &payload = "") {
    fresh(s);
    reply(bytes);
    sf_set_code(G, 0);
    int rc = s.run();
    if (rc < 0) {
      ASSERT_GE(rc, -13) << s.what << " " << how << " " << at;
      ASSERT_EQ(rc, twsftpc_last_code()) << s.what << " " << how << " " << at;
      ASSERT_NE(twsftpc_last_error()[0], '\0');
    } else if (s.run == run_list) {
      ASSERT_EQ(rc, twsftpc_list_count()) << how << " " << at;
    } else if (s.run == run_read) {
      // Whatever the damage, the bytes returned are the file's bytes as the
      // answers carried them, in order from the offset, never others.
      ASSERT_LE(static_cast<size_t>(rc), payload.size()) << how << " " << at;
      ASSERT_EQ(std::string(g_read_buf, static_cast<size_t>(rc)), payload.substr(0, static_cast<size_t>(rc)))
          << how << " " << at;
    }
  }
};

TEST_F(Damaged, TruncatedAndBitFlippedRepliesFailCleanly) {
  const std::string dir_attrs = attrs(-1, 040755, 1);
  const std::string file_attrs = attrs(42, 0100644, 2);
  const Scenario scenarios[] = {
      {"list",
       pkt(SSH_FXP_NAME, 1, be32(1) + name_entry("/d", dir_attrs)) + handle_rep(2, "HD") +
           pkt(SSH_FXP_NAME, 3,
               be32(3) + name_entry("a", file_attrs) + name_entry(".h", file_attrs) +
                   name_entry("l", attrs(1, 0120777, 3))) +
           // READDIRs 3 to 5 go out together; the link's STAT (6) goes out
           // with READDIRs 7 and 8, whose EOFs are consumed before the CLOSE's.
           status(4, 1) + pkt(SSH_FXP_ATTRS, 6, dir_attrs) + status(5, 1) + status(7, 1) + status(8, 1) +
           status(9, 0),
       run_list, 2},
      {"stat", pkt(SSH_FXP_ATTRS, 1,
                   be32(0x8000000f) + be64(5) + be32(1) + be32(2) + be32(0100644) + be32(3) +
                       be32(4) + be32(1) + str("x") + str("y")),
       run_stat, 0},
      {"read", data_rep(3, std::string(32768, 'a')) + data_rep(4, std::string(32768, 'b')) +
                   data_rep(5, std::string(100, 'c')),
       run_read, 65636},
      {"realpath", pkt(SSH_FXP_NAME, 1, be32(1) + name_entry("/home/d", file_attrs)),
       run_realpath, 0},
  };
  for (const auto &s : scenarios) {
    fresh(s);
    reply(s.replies);
    EXPECT_EQ(s.run(), s.ok) << s.what << ": " << twsftpc_last_error();
    EXPECT_EQ(sftpc_test_pending(G), 0u) << s.what;
    if (s.run == run_read) {
      EXPECT_EQ(std::string(g_read_buf, static_cast<size_t>(s.ok)), read_payload(s.replies));
    }
    // Truncations, skipping most of the long DATA payloads.
    const std::string payload = s.run == run_read ? read_payload(s.replies) : "";
    for (size_t cut = 0; cut < s.replies.size(); cut += (cut > 64 && s.run == run_read) ? 997 : 1)
      check_run(s, s.replies.substr(0, cut), "cut", cut, payload);
    // Single-bit flips of every header and attribute byte.
    size_t limit = s.replies.size() < 400 ? s.replies.size() : 64;
    for (size_t i = 0; i < limit; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string bad = s.replies;
        bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
        std::string want = payload;
        // A flip inside the first payload changes the data the server sent.
        if (s.run == run_read && i >= 13 && i - 13 < 32768) want[i - 13] = bad[i];
        check_run(s, bad, "flip", i * 8 + static_cast<size_t>(bit), want);
      }
    }
  }
}

}  // namespace
