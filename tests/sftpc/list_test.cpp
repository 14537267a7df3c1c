// Folder listing: request bytes, listing and item JSON, hidden entries, links,
// malformed replies and the entry limit.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sftpc_test_util.h"
#include "base/tw_json.h"

using namespace sftpc_test;

namespace {

// The arguments of attrs are size, mode and modification time in seconds. The listing reports the
// time in milliseconds, so 1700000000 comes out as 1700000000000.
const std::string kFile = attrs(10, 0100644, 1700000000);
// A size of -1 is left out of the reply, so folders built from this show no "size" key. A time of
// 0 is a real value and still shows as "mtime_ms":0.
const std::string kDir = attrs(-1, 040755, 0);

// One scripted answer, given the id of the request it answers.
using answer = std::function<std::string(unsigned id)>;

answer names(const std::string &entries, unsigned count) {
  return [=](unsigned id) { return pkt(SSH_FXP_NAME, id, be32(count) + entries); };
}

answer stat_of(const std::string &a) {
  return [=](unsigned id) { return pkt(SSH_FXP_ATTRS, id, a); };
}

answer status_of(unsigned code, const std::string &msg = "m") {
  return [=](unsigned id) { return status(id, code, msg); };
}

// A scripted server: every request is answered as it goes out, with its own
// id. REALPATH names `dir`, OPENDIR gives handle `handle`, the READDIRs take
// `batches` in turn (EOF once they run out), a STAT takes `stats[path]`
// (NO_SUCH_FILE when there is none), CLOSE is answered OK.
struct Script {
  std::string dir = "/d";
  std::string handle = "HD";
  std::vector<answer> batches;
  std::map<std::string, answer> stats;
  size_t next = 0;
  int readdirs = 0;
  // Each answer overtakes the one before it while that one is unread, so
  // the answers of a burst come in another order than asked.
  bool reorder = false;
  int drop_readdir = 0;  // the n-th READDIR (from 1) is never answered
  size_t last_len = 0;

  static void on_send(void *ctx, const unsigned char *p, size_t n) {
    auto &sc = *static_cast<Script *>(ctx);
    if (n < 9) return;
    const unsigned char type = p[4];
    const unsigned id = (unsigned{p[5]} << 24) | (unsigned{p[6]} << 16) | (unsigned{p[7]} << 8) | p[8];
    std::string arg = n >= 13 ? std::string(reinterpret_cast<const char *>(p) + 13, n - 13) : "";
    std::string out;
    switch (type) {
      case SSH_FXP_REALPATH: out = pkt(SSH_FXP_NAME, id, be32(1) + name_entry(sc.dir, kDir)); break;
      case SSH_FXP_OPENDIR: out = handle_rep(id, sc.handle); break;
      case SSH_FXP_READDIR:
        ++sc.readdirs;
        out = sc.next < sc.batches.size() ? sc.batches[sc.next++](id) : status(id, 1, "eof");
        break;
      case SSH_FXP_STAT: {
        auto it = sc.stats.find(arg);
        out = it != sc.stats.end() ? it->second(id) : status(id, 2, "gone");
        break;
      }
      default: out = status(id, 0, ""); break;
    }
    if (type == SSH_FXP_READDIR && sc.readdirs == sc.drop_readdir) return;
    const size_t unread = G.fake_reply.n - G.fake_off;
    const bool pipelined = type == SSH_FXP_READDIR || type == SSH_FXP_STAT;
    if (!pipelined) sc.last_len = 0;
    if (sc.reorder && pipelined && sc.last_len > 0 && unread >= sc.last_len) {
      std::string q(reinterpret_cast<const char *>(G.fake_reply.p) + G.fake_off, unread);
      q.insert(unread - sc.last_len, out);
      sftpc_test_drop_replies(G);
      sftpc_test_inject(G, q.data(), q.size());
      return;
    }
    if (pipelined) sc.last_len = out.size();
    sftpc_test_inject(G, out.data(), out.size());
  }
};

class List : public RawSession {
 protected:
  Script script;
  // Answers every request from `script` from here on.
  void serve() {
    G.hooks.on_send = &Script::on_send;
    G.hooks.on_send_ctx = &script;
  }
  void TearDown() override {
    G.hooks.on_send = nullptr;
    G.hooks.on_send_ctx = nullptr;
    RawSession::TearDown();
  }
  // REALPATH and OPENDIR answers for a listing of `dir` (ids 1 and 2).
  void open_replies(const std::string &dir, const std::string &h = "HD") {
    reply(pkt(SSH_FXP_NAME, 1, be32(1) + name_entry(dir, kDir)));
    reply(handle_rep(2, h));
  }
  bool sent_close(const std::string &h, unsigned id) {
    return sent_bytes().find(pkt(SSH_FXP_CLOSE, id, str(h))) != std::string::npos;
  }
};

TEST_F(List, RequestsAndListingAreByteExact) {
  script.dir = "/srv/a b";
  script.batches = {names(name_entry("f.txt", kFile) + name_entry("sub", kDir) + name_entry(".hidden", kFile), 3)};
  serve();
  ASSERT_EQ(twsftpc_list("a//b/"), 2);
  // REALPATH and OPENDIR go out together, both of the path as asked; the
  // listing is of the server's form of it. Three READDIRs go out at once, a
  // full answer lets the window grow by one; the answers after the EOF are
  // not waited for, the CLOSE ends it.
  const std::string want_sent = pkt(SSH_FXP_REALPATH, 1, str("/a/b")) +
                                pkt(SSH_FXP_OPENDIR, 2, str("/a/b")) +
                                pkt(SSH_FXP_READDIR, 3, str("HD")) +
                                pkt(SSH_FXP_READDIR, 4, str("HD")) +
                                pkt(SSH_FXP_READDIR, 5, str("HD")) +
                                pkt(SSH_FXP_READDIR, 6, str("HD")) +
                                pkt(SSH_FXP_READDIR, 7, str("HD")) +
                                pkt(SSH_FXP_CLOSE, 8, str("HD"));
  EXPECT_EQ(sent_bytes(), want_sent);
  EXPECT_STREQ(twsftpc_list_json(),
               "{\"path\":\"/srv/a b\",\"items\":["
               "{\"name\":\"f.txt\",\"path\":\"/srv/a b/f.txt\",\"folder\":false,\"size\":10,"
               "\"mtime_ms\":1700000000000},"
               "{\"name\":\"sub\",\"path\":\"/srv/a b/sub\",\"folder\":true,\"mtime_ms\":0}]}");
  EXPECT_EQ(twsftpc_list_count(), 2);
  EXPECT_EQ(twsftpc_list_hidden_count(), 1);
  EXPECT_STREQ(G.last_list.path, "/srv/a b");
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_EQ(twsftpc_last_status(), 1u);
  EXPECT_EQ(sftpc_test_pending(G), 0u);
}

TEST_F(List, EscapesQuotesBackslashesAndControlBytesOnly) {
  // The explicit length of 13 must match the bytes of the literal, where each escape counts as one
  // byte. Change both together.
  const std::string name = std::string("q\"t\tb\\n\nz\x7f\xc3\xa9\x01", 13);
  open_replies("/");
  // An attribute block with all flags clear carries no size, time or mode. Such an entry is listed
  // as a folder without "size" or "mtime_ms".
  reply(pkt(SSH_FXP_NAME, 3, be32(1) + name_entry(name, be32(0))));
  reply(status(4, 1));
  reply(status(5, 0));
  // A null path is accepted here, unlike in twsftpc_stat. Because the resolved folder is "/", the
  // item path must be "/" plus the name, without a doubled slash.
  ASSERT_EQ(twsftpc_list(nullptr), 1);
  const std::string esc = "q\\\"t\\u0009b\\\\n\\u000az\x7f\xc3\xa9\\u0001";
  EXPECT_EQ(std::string(twsftpc_list_json()),
            "{\"path\":\"/\",\"items\":[{\"name\":\"" + esc + "\",\"path\":\"/" + esc +
                "\",\"folder\":true}]}");
  // The item is re-written by the JSON writer: escapes may differ, text equal.
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(twsftpc_item_json(0), d, false));
  EXPECT_EQ(std::string(d["name"].GetString(), d["name"].GetStringLength()), name);
  EXPECT_EQ(std::string(d["path"].GetString()), "/" + name);
  // With one item, index 1 is just past the end. An index out of range on either side yields an
  // empty string, not a null pointer.
  EXPECT_STREQ(twsftpc_item_json(1), "");
  EXPECT_STREQ(twsftpc_item_json(-1), "");
}

// Names that are not UTF-8 (a server's names are bytes) keep the listing a
// valid UTF-8 document: each stray byte shows as U+FFFD and the entry carries
// its exact path as hex; valid names are written as before.
TEST_F(List, NamesThatAreNotUtf8KeepTheDocumentValid) {
  struct {
    std::string name;
    std::string shown;  // as the JSON text shows it
    bool hex;
  } cases[] = {
      {"\xff\xfe.bin", "\\ufffd\\ufffd.bin", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", false},
      {"cut\xe2\x82", "cut\\ufffd\\ufffd", true},             // a sequence cut short
      {"long\xc0\xaf", "long\\ufffd\\ufffd", true},           // an overlong '/'
      {"sur\xed\xa0\x80", "sur\\ufffd\\ufffd\\ufffd", true},  // a UTF-16 surrogate
      {"big\xf4\x90\x80\x80", "big\\ufffd\\ufffd\\ufffd\\ufffd", true},  // above U+10FFFF
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80", false},
      // The C1 controls are escaped like the C0 ones (U+009B would start a
      // terminal sequence); U+00A0 is no control.
      {"csi\xc2\x9b" "2J", "csi\\u009b2J", false},
      {"c1\xc2\x80\xc2\x9f", "c1\\u0080\\u009f", false},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", false},
  };
  std::string entries;
  for (const auto &c : cases) entries += name_entry(c.name, kFile);
  script.batches = {names(entries, std::size(cases))};
  serve();
  ASSERT_EQ(twsftpc_list("/d"), static_cast<int>(std::size(cases)));
  const std::string json = twsftpc_list_json();
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(json.c_str(), doc, true)) << json;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_NE(json.find("{\"name\":\"" + c.shown + "\",\"path\":\"/d/" + c.shown + "\""), std::string::npos);
    const char *item = twsftpc_item_json(static_cast<int>(i));
    tw_json::Document d;
    ASSERT_TRUE(tw_json::parse(item, d, true)) << item;
    const tw_json::Value *hex = tw_json::member(d, "path_hex");
    ASSERT_EQ(hex != nullptr, c.hex) << item;
    if (!hex) continue;
    std::string h = hex->GetString(), raw;
    for (size_t k = 0; k + 1 < h.size(); k += 2) raw.push_back(static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16)));
    EXPECT_EQ(raw, "/d/" + c.name);
  }
  // The folder's own path follows the same rule.
  script.dir = "/\xff";
  script.batches.clear();
  ASSERT_EQ(twsftpc_list("/x"), 0);
  EXPECT_STREQ(twsftpc_list_json(), "{\"path\":\"/\\ufffd\",\"path_hex\":\"2fff\",\"items\":[]}");
}

// twsftpc_item_json(i) reads only item i through the index kept with the
// listing; its text is the JSON writer's text of that item, as written when
// the whole listing was parsed for every call.
TEST_F(List, ItemJsonIsTheWriterTextOfEachItem) {
  open_replies("/d");
  std::string names;
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    std::string name = "n" + std::to_string(i);
    if (i % 5 == 1) name += "\t\x01\"q\\";
    if (i % 5 == 2) name += "\xff";
    if (i % 5 == 3) name += "\xc3\xa9";
    names += name_entry(name, i % 2 ? kFile : kDir);
  }
  reply(pkt(SSH_FXP_NAME, 3, be32(n) + names));
  reply(status(4, 1));
  reply(status(5, 0));
  ASSERT_EQ(twsftpc_list("/d"), n);
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(twsftpc_list_json(), doc, false));
  const tw_json::Value &items = doc["items"];
  ASSERT_EQ(items.Size(), static_cast<unsigned>(n));
  for (int i : {0, 1, 2, 3, 4, 17, 38, 39, 21, 0}) {
    tw_json::StringBuffer sb;
    tw_json::Writer w(sb);
    ASSERT_TRUE(items[static_cast<rapidjson::SizeType>(i)].Accept(w));
    EXPECT_EQ(std::string(twsftpc_item_json(i)), std::string(sb.GetString())) << i;
  }
  EXPECT_STREQ(twsftpc_item_json(n), "");
}

TEST_F(List, OnlyHiddenEntriesGiveAnEmptyList) {
  open_replies("/");
  reply(pkt(SSH_FXP_NAME, 3,
            be32(3) + name_entry(".", kDir) + name_entry("..", kDir) +
                name_entry(".hidden", kFile)));
  reply(status(4, 1));
  reply(status(5, 0));
  EXPECT_EQ(twsftpc_list(""), 0);
  EXPECT_STREQ(twsftpc_list_json(), "{\"path\":\"/\",\"items\":[]}");
  EXPECT_EQ(twsftpc_list_hidden_count(), 1);  // "." and ".." are no entries a user hides
  EXPECT_STREQ(twsftpc_item_json(0), "");
}

// A NAME reply with a count of 0 does not end the listing; READDIR is sent again, and only EOF
// stops it. That moves EOF to id 5 and CLOSE to id 6. A size of 0 that was sent is shown, whereas
// a time of -1 is absent from the reply and from the JSON.
TEST_F(List, EmptyNameRepliesAreSkippedAndSizeZeroShows) {
  open_replies("/d");
  reply(pkt(SSH_FXP_NAME, 3, be32(0)));
  reply(pkt(SSH_FXP_NAME, 4, be32(1) + name_entry("e", attrs(0, 0100600, -1))));
  reply(status(5, 1));
  reply(status(6, 0));
  ASSERT_EQ(twsftpc_list("/d"), 1);
  EXPECT_STREQ(twsftpc_item_json(0), "{\"name\":\"e\",\"path\":\"/d/e\",\"folder\":false,\"size\":0}");
}

// A dangling link keeps its own time but is marked, without the link's own
// size posing as a file size.
TEST_F(List, LinksResolveOneLevelAndDanglingLinksAreMarked) {
  script.dir = "/top";
  script.batches = {names(name_entry("tolink", attrs(4, 0120777, 7)) + name_entry("dangling", attrs(9, 0120777, 8)), 2)};
  script.stats["/top/tolink"] = stat_of(attrs(4096, 040755, 1000));
  script.stats["/top/dangling"] = status_of(2, "gone");
  serve();
  ASSERT_EQ(twsftpc_list("/top"), 2);
  // The two links' STATs go out together.
  const std::string sent_now = sent_bytes();
  size_t stat_tolink = std::string::npos, stat_dangling = std::string::npos;
  for (unsigned id = 1; id < G.sess.next_id; ++id) {
    if (sent_now.find(pkt(SSH_FXP_STAT, id, str("/top/tolink"))) != std::string::npos) stat_tolink = id;
    if (sent_now.find(pkt(SSH_FXP_STAT, id, str("/top/dangling"))) != std::string::npos) stat_dangling = id;
  }
  ASSERT_NE(stat_tolink, std::string::npos);
  EXPECT_EQ(stat_dangling, stat_tolink + 1);
  EXPECT_STREQ(twsftpc_list_json(),
               "{\"path\":\"/top\",\"items\":["
               "{\"name\":\"tolink\",\"path\":\"/top/tolink\",\"folder\":true,\"size\":4096,"
               "\"mtime_ms\":1000000},"
               "{\"name\":\"dangling\",\"path\":\"/top/dangling\",\"folder\":false,\"dangling\":true,"
               "\"mtime_ms\":8000}]}");
  EXPECT_EQ(twsftpc_last_code(), -5);
  EXPECT_STREQ(twsftpc_last_error(), "status NO_SUCH_FILE: gone");
}

// The "name" key keeps all 257 bytes, but the item path takes at most 1000 bytes of the folder and
// 250 of the name. The leading slash is among the 1000, so the longest path is 1000 + 1 + 250 =
// 1251 bytes.
TEST_F(List, LongFolderAndNameAreCutInItemPaths) {
  const std::string dir = "/" + std::string(1500, 'd');
  const std::string name(257, 'n');
  open_replies(dir);
  reply(pkt(SSH_FXP_NAME, 3, be32(1) + name_entry(name, kFile)));
  reply(status(4, 1));
  reply(status(5, 0));
  ASSERT_EQ(twsftpc_list(dir.c_str()), 1);
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(twsftpc_item_json(0), d, false));
  EXPECT_EQ(std::string(d["name"].GetString()), name);
  EXPECT_EQ(std::string(d["path"].GetString()), dir.substr(0, 1000) + "/" + name.substr(0, 250));
}

// Each control byte grows to six characters when escaped, which makes this the worst case for the
// buffer behind twsftpc_item_json. The bound is 6 * (257 + 1251) = 9048; the two slashes in the
// path are not escaped, but the keys and punctuation more than make up for them.
TEST_F(List, LargestEscapedItemIsHandedOutWhole) {
  const std::string dir = "/" + std::string(1400, '\x02');
  const std::string name(257, '\x01');
  open_replies(dir);
  reply(pkt(SSH_FXP_NAME, 3, be32(1) + name_entry(name, kFile)));
  reply(status(4, 1));
  reply(status(5, 0));
  ASSERT_EQ(twsftpc_list(dir.c_str()), 1);
  const char *item = twsftpc_item_json(0);
  EXPECT_GT(strlen(item), 6u * (257 + 1251));
  tw_json::Document d;
  ASSERT_TRUE(tw_json::parse(item, d, false));
  EXPECT_EQ(std::string(d["name"].GetString()), name);
  EXPECT_EQ(std::string(d["path"].GetString()), dir.substr(0, 1000) + "/" + name.substr(0, 250));
  // The size is written after the name and the path, so reading it back shows that the end of the
  // item survived too.
  EXPECT_EQ(d["size"].GetInt64(), 10);
}

// With before_opendir set, the replies hold the full sequence from id 1; otherwise the loop puts
// good REALPATH and OPENDIR answers in front. The closes flag tells whether a CLOSE must be sent
// and also selects which listing text is expected afterwards.
struct BadReply {
  const char *what;
  std::string replies;  // after REALPATH (id 1) and OPENDIR (id 2) unless noted
  bool before_opendir;
  int code;
  std::string msg;
  bool closes;
};

TEST_F(List, MalformedRepliesFailWithTheirMessage) {
  const std::string realpath_ok = pkt(SSH_FXP_NAME, 1, be32(1) + name_entry("/d", kDir));
  const std::string opendir_ok = handle_rep(2, "HD");
  const BadReply cases[] = {
      {"REALPATH answered HANDLE", handle_rep(1, "x"), true, -4, "REALPATH answered 102", false},
      {"REALPATH answered EOF", status(1, 1), true, -4, "REALPATH answered 101", false},
      {"REALPATH NAME count 0", pkt(SSH_FXP_NAME, 1, be32(0)), true, -4,
       "REALPATH: bad NAME reply", false},
      {"REALPATH NAME cut", pkt(SSH_FXP_NAME, 1, be32(1) + str("/d")), true, -4,
       "REALPATH: bad NAME reply", false},
      {"REALPATH missing", status(1, 2, "nope"), true, -5, "folder /d: status NO_SUCH_FILE: nope", false},
      {"OPENDIR answered NAME", realpath_ok + pkt(SSH_FXP_NAME, 2, be32(0)), true, -4,
       "OPENDIR answered 104", false},
      {"HANDLE empty", realpath_ok + handle_rep(2, ""), true, -4, "HANDLE: bad length 0", false},
      {"HANDLE 65 bytes", realpath_ok + handle_rep(2, std::string(65, 'h')), true, -4,
       "HANDLE: bad length 65", false},
      {"HANDLE without length", realpath_ok + pkt(SSH_FXP_HANDLE, 2, "ab"), true, -4,
       "HANDLE: bad length 0", false},
      {"HANDLE cut", realpath_ok + pkt(SSH_FXP_HANDLE, 2, be32(8) + "abc"), true, -4,
       "HANDLE: bad length 8", false},
      {"NAME of another id", pkt(SSH_FXP_NAME, 9, be32(0)), false, -4, "READDIR answered 104",
       true},
      {"NAME without count", pkt(SSH_FXP_NAME, 3, "ab"), false, -4, "NAME: no count", true},
      {"name of 258 bytes", pkt(SSH_FXP_NAME, 3, be32(1) + name_entry(std::string(258, 'x'), kFile)),
       false, -4, "NAME entry 0 truncated", true},
      {"second entry cut", pkt(SSH_FXP_NAME, 3, be32(2) + name_entry("a", kFile) + str("b")), false,
       -4, "NAME entry 1 truncated", true},
      {"long name of 1024 bytes",
       pkt(SSH_FXP_NAME, 3, be32(1) + str("a") + str(std::string(1024, 'l')) + kFile), false, -4,
       "NAME entry 0 truncated", true},
      {"attributes cut", pkt(SSH_FXP_NAME, 3, be32(1) + str("a") + str("a") + be32(1)), false, -4,
       "NAME entry 0 truncated", true},
      {"READDIR answered ATTRS", pkt(SSH_FXP_ATTRS, 3, kFile), false, -4, "READDIR answered 105",
       true},
      {"READDIR denied", status(3, 3, "no"), false, -6, "READDIR: PERMISSION_DENIED", true},
      {"READDIR failure", status(3, 4, "x"), false, -4, "READDIR: FAILURE", true},
      {"STATUS of another id", status(77, 4, "x"), false, -4, "READDIR answered 101", true},
      {"STATUS without code", pkt(SSH_FXP_STATUS, 3, "ab"), false, -4, "READDIR: STATUS without a code",
       true},
      {"READDIR answered OK", status(3, 0), false, -4, "READDIR: OK", true},
      {"READDIR reply missing", "", false, -4, "fake reply short", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.before_opendir) {
      reply(c.replies);
    } else {
      reply(realpath_ok + opendir_ok + c.replies);
    }
    EXPECT_EQ(twsftpc_list("/d"), c.code);
    EXPECT_EQ(twsftpc_last_code(), c.code);
    EXPECT_EQ(std::string(twsftpc_last_error()), c.msg);
    EXPECT_EQ(sent_bytes().find(std::string(1, static_cast<char>(SSH_FXP_CLOSE)) + be32(G.sess.next_id - 1)) !=
                  std::string::npos,
              c.closes);
    if (c.closes) {
      // A partial listing: the text without its closing bracket and brace.
      std::string partial = "{\"path\":\"/d\",\"items\":[";
      if (c.msg == "NAME entry 1 truncated")
        partial += "{\"name\":\"a\",\"path\":\"/d/a\",\"folder\":false,\"size\":10,"
                   "\"mtime_ms\":1700000000000}";
      EXPECT_EQ(std::string(twsftpc_list_json()), partial);
    } else {
      EXPECT_STREQ(twsftpc_list_json(), "{}");
    }
  }
}

// OPENDIR travels with REALPATH: when REALPATH fails and the folder was
// opened all the same, the handle is closed again and REALPATH's failure is
// the one reported.
TEST_F(List, RealpathFailureClosesTheFolderOpenedWithIt) {
  reply(status(1, 2, "nope") + handle_rep(2, "HX") + status(3, 0));
  EXPECT_EQ(twsftpc_list("/d"), -5);
  EXPECT_EQ(std::string(twsftpc_last_error()), "folder /d: status NO_SUCH_FILE: nope");
  EXPECT_TRUE(sent_close("HX", 3));
  EXPECT_EQ(sftpc_test_pending(G), 0u);
  EXPECT_STREQ(twsftpc_list_json(), "{}");
}

TEST_F(List, FailureBeforeOpendirKeepsThePreviousListing) {
  script.dir = "/";
  script.batches = {names(name_entry("keep", kFile), 1)};
  serve();
  ASSERT_EQ(twsftpc_list("/"), 1);
  const std::string before = twsftpc_list_json();
  G.hooks.on_send = nullptr;
  reply(status(G.sess.next_id, 2, "no"));
  EXPECT_EQ(twsftpc_list("/gone"), -5);
  EXPECT_EQ(std::string(twsftpc_list_json()), before);
  EXPECT_EQ(twsftpc_list_count(), 1);
  EXPECT_STREQ(G.last_list.path, "/");
}

TEST_F(List, ArgumentAndSessionChecks) {
  // The slash and 2047 letters make 2048 bytes, which is refused before anything is sent.
  EXPECT_EQ(twsftpc_list(("/" + std::string(2047, 'p')).c_str()), -8);
  EXPECT_STREQ(twsftpc_last_error(), "path too long");
  EXPECT_EQ(sent.n, 0u);
  G.sess.connected = 0;
  EXPECT_EQ(twsftpc_list("/"), -7);
  EXPECT_STREQ(twsftpc_last_error(), "not connected");
}

answer many_entries(int count, int start) {
  std::string body;
  for (int i = 0; i < count; ++i) body += name_entry("f" + std::to_string(start + i), be32(0));
  return names(body, static_cast<unsigned>(count));
}

TEST_F(List, FiftyThousandEntriesAreTheLimit) {
  script.dir = "/";
  for (int k = 0; k < 50; ++k) script.batches.push_back(many_entries(1000, k * 1000));
  serve();
  EXPECT_EQ(twsftpc_list("/"), 50000);

  TearDown();
  SetUp();
  script = Script{};
  script.dir = "/";
  for (int k = 0; k < 50; ++k) script.batches.push_back(many_entries(1000, k * 1000));
  script.batches.push_back(many_entries(2, 50000));
  serve();
  EXPECT_EQ(twsftpc_list("/"), -9);
  EXPECT_STREQ(twsftpc_last_error(), "directory listing over 50000 entries");
  EXPECT_EQ(twsftpc_list_count(), 50001);
  EXPECT_TRUE(sent_close("HD", G.sess.next_id - 1));
}

// What a listing shows: its result, the error slot, the JSON and the counts.
struct Shown {
  int rc;
  int code;
  std::string err;
  std::string json;
  int count;
  int hidden;
};

// Lists "/d" from a fresh session against the script `make` writes, with
// at most `depth` READDIRs in flight: what it shows.
Shown list_scripted(Script &script, const std::function<void(Script &)> &make, int depth, bool reorder) {
  script = Script{};
  make(script);
  script.reorder = reorder && depth > 1;
  G.hooks.on_send = &Script::on_send;
  G.hooks.on_send_ctx = &script;
  G.list_depth = depth;
  Shown sh;
  sh.rc = twsftpc_list("/d");
  sh.code = twsftpc_last_code();
  sh.err = twsftpc_last_error();
  sh.json = twsftpc_list_json();
  sh.count = twsftpc_list_count();
  sh.hidden = twsftpc_list_hidden_count();
  return sh;
}

void expect_same(const Shown &got, const Shown &want) {
  EXPECT_EQ(got.rc, want.rc);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.json, want.json);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.hidden, want.hidden);
}

std::string entry_run(const std::string &stem, int n, const std::string &a) {
  std::string body;
  for (int i = 0; i < n; ++i) body += name_entry(stem + std::to_string(i), a);
  return body;
}

// Every way a server may answer the pipelined requests gives the listing a
// request at a time gives, failures and their messages included.
TEST_F(List, PipelinedListingIsTheOneAtATimeListing) {
  const std::string link = attrs(4, 0120777, 5);
  struct Case {
    const char *what;
    std::function<void(Script &)> make;
    int want_rc;
  };
  const Case cases[] = {
      {"one batch", [](Script &sc) { sc.batches = {names(entry_run("a", 5, kFile), 5)}; }, 5},
      {"short batches of every size",
       [](Script &sc) {
         for (int n : {100, 3, 100, 0, 1, 57, 100, 100, 2})
           sc.batches.push_back(names(entry_run("b" + std::to_string(sc.batches.size()) + "_", n, kFile),
                                      static_cast<unsigned>(n)));
       },
       463},
      {"many full batches",
       [](Script &sc) {
         for (int k = 0; k < 120; ++k)
           sc.batches.push_back(names(entry_run("c" + std::to_string(k) + "_", 100, kFile), 100));
       },
       12000},
      {"hidden names and dots",
       [](Script &sc) {
         sc.batches = {names(name_entry(".", kDir) + name_entry("..", kDir) + name_entry(".h", kFile) +
                                 name_entry("v", kFile),
                             4),
                       names(name_entry(".x", kFile), 1)};
       },
       1},
      {"EOF early, answers after it ignored",
       [](Script &sc) {
         sc.batches = {names(entry_run("d", 4, kFile), 4), status_of(1, "eof"),
                       names(entry_run("late", 4, kFile), 4)};
       },
       4},
      {"EOF late, after empty answers",
       [](Script &sc) {
         sc.batches = {names(entry_run("e", 4, kFile), 4), names("", 0), names("", 0)};
       },
       4},
      {"error mid-listing",
       [](Script &sc) {
         for (int k = 0; k < 6; ++k) sc.batches.push_back(names(entry_run("f" + std::to_string(k) + "_", 50, kFile), 50));
         sc.batches.push_back(status_of(3, "denied"));
         sc.batches.push_back(names(entry_run("g", 50, kFile), 50));
       },
       -6},
      {"answer of another type mid-listing",
       [](Script &sc) {
         sc.batches = {names(entry_run("h", 9, kFile), 9),
                       [](unsigned id) { return handle_rep(id, "x"); }};
       },
       -4},
      {"entry cut mid-listing",
       [](Script &sc) {
         sc.batches = {names(entry_run("i", 9, kFile), 9), names(name_entry("ok", kFile) + str("cut"), 2)};
       },
       -4},
      {"links resolved, failing ones dangling",
       [link](Script &sc) {
         std::string body;
         for (int i = 0; i < 150; ++i) {
           std::string n = "l" + std::to_string(i);
           body += name_entry(n, link);
           if (i % 7 == 3) sc.stats["/d/" + n] = status_of(3, "denied " + n);
           else if (i % 11 == 5) sc.stats["/d/" + n] = [](unsigned id) { return pkt(SSH_FXP_ATTRS, id, be32(1)); };
           else if (i % 13 == 6) sc.stats["/d/" + n] = [](unsigned id) { return pkt(SSH_FXP_NAME, id, be32(0)); };
           else if (i % 5 != 0) sc.stats["/d/" + n] = stat_of(attrs(i, i % 2 ? 040755 : 0100644, 100 + i));
         }
         sc.batches = {names(body, 150), names(entry_run("m", 3, link) + entry_run("n", 3, kFile), 6)};
       },
       156},
      {"links and an error after them",
       [link](Script &sc) {
         sc.batches = {names(entry_run("o", 20, link), 20), status_of(4, "broken")};
         for (int i = 0; i < 20; ++i) sc.stats["/d/o" + std::to_string(i)] = stat_of(attrs(i, 0100644, 1));
       },
       -4},
  };
  for (const auto &c : cases) {
    for (bool reorder : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reorder ? ", answers out of order" : ""));
      Shown got[2];
      for (int k = 0; k < 2; ++k) {
        TearDown();
        SetUp();
        got[k] = list_scripted(script, c.make, k == 0 ? 1 : SF_DIR_REQS, reorder);
        // Nothing is left in flight or queued, and the handle is closed.
        EXPECT_EQ(G.sess.owed.n, 0);
        EXPECT_EQ(sftpc_test_pending(G), 0u);
        EXPECT_TRUE(sent_close("HD", G.sess.next_id - 1));
      }
      EXPECT_LE(script.readdirs, static_cast<int>(script.batches.size()) + 1 + SF_DIR_REQS);
      EXPECT_EQ(got[1].rc, c.want_rc);
      expect_same(got[1], got[0]);
    }
  }
}

// An answer that never comes fails the listing the way a request at a time
// does, with the items before it; the requests still out are given up.
TEST_F(List, MissingAnswerFailsLikeOneAtATime) {
  auto make = [](Script &sc) {
    for (int k = 0; k < 8; ++k) sc.batches.push_back(names(entry_run("p" + std::to_string(k) + "_", 10, kFile), 10));
    sc.drop_readdir = 4;
  };
  Shown got[2];
  for (int k = 0; k < 2; ++k) {
    TearDown();
    SetUp();
    got[k] = list_scripted(script, make, k == 0 ? 1 : SF_DIR_REQS, false);
    sftpc_test_drop_replies(G);
  }
  EXPECT_EQ(got[1].rc, -4);
  EXPECT_EQ(got[1].count, 30);
  expect_same(got[1], got[0]);
}

// The same listing through the fake server, end to end.
TEST(ListFake, ListsTheFakeTree) {
  reset_library();
  ASSERT_EQ(twsftpc_use_fake(R"({"root":[
      {"name":"a.txt","text":"hello","mtime":1700000000},
      {"name":"d","children":[{"name":"x","size":3}]},
      {"name":".h"},
      {"name":"l","target":"/d"},
      {"name":"dead","target":"/nowhere"}]})"),
            0);
  ASSERT_EQ(twsftpc_connect("h", 0, "u", "p", nullptr, nullptr, 0), 0);
  EXPECT_EQ(twsftpc_list("/"), 4);
  EXPECT_STREQ(twsftpc_list_json(),
               "{\"path\":\"/\",\"items\":["
               "{\"name\":\"a.txt\",\"path\":\"/a.txt\",\"folder\":false,\"size\":5,"
               "\"mtime_ms\":1700000000000},"
               "{\"name\":\"d\",\"path\":\"/d\",\"folder\":true,\"mtime_ms\":1600000000000},"
               "{\"name\":\"l\",\"path\":\"/l\",\"folder\":true,\"mtime_ms\":1600000000000},"
               "{\"name\":\"dead\",\"path\":\"/dead\",\"folder\":false,\"dangling\":true,"
               "\"mtime_ms\":1600000000000}]}");
  EXPECT_EQ(twsftpc_list_hidden_count(), 1);
  EXPECT_EQ(twsftpc_fake_calls(SSH_FXP_CLOSE), 1);
  ASSERT_EQ(twsftpc_fake_set_fault("page", 1), 0);
  EXPECT_EQ(twsftpc_list("/d/"), 1);
  EXPECT_STREQ(twsftpc_item_json(0), "{\"name\":\"x\",\"path\":\"/d/x\",\"folder\":false,\"size\":3,"
                                     "\"mtime_ms\":1600000000000}");
  EXPECT_EQ(twsftpc_list("/missing"), -5);
  // A disconnect drops the listing but keeps the hidden count and the path.
  twsftpc_disconnect();
  EXPECT_STREQ(twsftpc_list_json(), "{}");
  EXPECT_EQ(twsftpc_list_count(), 0);
  EXPECT_STREQ(G.last_list.path, "/d");
  reset_library();
}

}  // namespace
