// The fake server's tree: loading the tree document, the type rule, file ids,
// path resolution and the generated-content rule.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sftp/client/sftpc_internal.h"

namespace {

class FakeTree : public ::testing::Test {
 protected:
  sf_fake_server F{};  // the server under test
  void TearDown() override { sf_fake_stop(F); }
  void load(const char *doc) { ASSERT_EQ(sf_fake_start(F, doc), 0) << doc; }
};

// The test's own version of the content rule. 7p alone repeats after 256 bytes; the p/256 term
// shifts the next block. For p = 256 and id 1 the sum is 1792 + 1 + 31 = 1824, which is 32 as a
// byte.
uint8_t gen_byte(unsigned long long p, unsigned long long id) {
  return static_cast<uint8_t>(7 * p + p / 256 + 31 * id);
}

TEST_F(FakeTree, DocumentsThatLoadAndDocumentsThatFail) {
  // The JSON is strict: no trailing comma, comment, trailing text or invalid UTF-8. The first root
  // must be an array, and entries need a string name, which may be empty, a dot name or contain a
  // slash. A wrongly typed children or mtime is tolerated, a wrongly typed size is not.
  // 4398046511104 is 4 TiB, the largest size accepted.
  struct {
    const char *doc;
    int want;
  } cases[] = {
      {R"({"root":[]})", 0},
      {R"({"other":1,"root":[]})", 0},
      {R"({"root":[{"name":"a","children":{}}]})", 0},
      {R"({"root":[{"name":"a","mtime":"x"},{"name":"b","size":0},{"name":"c","size":4398046511104}]})", 0},
      // A size that is not an integer from 0 to 4 TiB would leave the file
      // without an end: the tree is refused.
      {R"({"root":[{"name":"a","size":-1}]})", -1},
      {R"({"root":[{"name":"a","size":1.5}]})", -1},
      {R"({"root":[{"name":"a","size":"9"}]})", -1},
      {R"({"root":[{"name":"a","size":true}]})", -1},
      {R"({"root":[{"name":"a","size":null}]})", -1},
      {R"({"root":[{"name":"a","size":4398046511105}]})", -1},
      {R"({"root":[{"name":"a","size":9223372036854775808}]})", -1},
      {R"({"root":[{"name":"d","children":[{"name":"a","text":"x","size":-1}]}]})", -1},
      {R"({"root":[{"name":"","children":[{"name":"."},{"name":".."},{"name":"x/y"}]}]})", 0},
      {"", -1},
      {"[]", -1},
      {"{}", -1},
      {R"({"root":{}})", -1},
      {R"({"root":1,"root":[]})", -1},  // the first "root" counts
      {R"({"tree":[]})", -1},
      {R"({"root":[1]})", -1},
      {R"({"root":[{}]})", -1},
      {R"({"root":[{"name":5}]})", -1},
      {R"({"root":[{"Name":"a"}]})", -1},
      {R"({"root":[{"name":"a","children":[{"name":"b"},"c"]}]})", -1},
      {R"({"root":[{"name":"a"},]})", -1},
      {R"({"root":[]} /* c */)", -1},
      {R"({"root":[]} x)", -1},
      {"{\"root\":[{\"name\":\"\xff\"}]}", -1},
  };
  // The same server takes the documents one after another, so a row that fails also has to drop
  // the tree loaded by an earlier one.
  for (const auto &c : cases) {
    EXPECT_EQ(sf_fake_start(F, c.doc), c.want) << c.doc;
    EXPECT_EQ(sf_fake_loaded(F), c.want == 0 ? 1 : 0) << c.doc;
  }
  EXPECT_EQ(sf_fake_start(F, nullptr), -1);
  EXPECT_EQ(sf_fake_loaded(F), 0);
}

TEST_F(FakeTree, FailedLoadAfterGoodLoadLeavesNothing) {
  load(R"({"root":[{"name":"a"}]})");
  EXPECT_NE(walk(F, "/a"), nullptr);
  // The first entry is valid and the second has no name, so one bad entry fails the whole load;
  // walk then finds nothing, not even the root.
  EXPECT_EQ(sf_fake_start(F, R"({"root":[{"name":"a"},{"nom":"b"}]})"), -1);
  EXPECT_EQ(sf_fake_loaded(F), 0);
  EXPECT_EQ(F.root, nullptr);
  EXPECT_EQ(walk(F, "/a"), nullptr);
  EXPECT_EQ(walk(F, "/"), nullptr);
}

TEST_F(FakeTree, TypeRuleAndMembers) {
  // The entries combine members that compete. A target of whatever type makes a link and beats
  // children; a children array makes a folder; the rest are files. An explicit size wins over the
  // text's length, the first of two equal members counts, and an mtime that is not an integer, 2.0
  // included, falls back to 1600000000.
  load(R"({"root":[
    {"name":"plain"},
    {"name":"objkids","children":{"name":"x"}},
    {"name":"lnk","children":[{"name":"never"}],"target":"/b"},
    {"name":"badtarget","target":7},
    {"name":"t5","text":"hello"},
    {"name":"t5s","text":"hello","size":100},
    {"name":"odd","mtime":"x","text":3},
    {"name":"real","mtime":2.0},
    {"name":"max","size":4398046511104,"mtime":0},
    {"name":"dir","children":[],"text":"abc","mtime":5},
    {"name":"dup","size":1,"size":2}
  ]})");
  struct {
    const char *path;
    int type;
    long long size;
    long long mtime;
  } want[] = {
      {"/plain", FN_FILE, -1, 1600000000},
      {"/objkids", FN_FILE, -1, 1600000000},
      {"/lnk", FN_LINK, -1, 1600000000},
      {"/badtarget", FN_LINK, -1, 1600000000},
      {"/t5", FN_FILE, 5, 1600000000},
      {"/t5s", FN_FILE, 100, 1600000000},
      {"/odd", FN_FILE, -1, 1600000000},
      {"/real", FN_FILE, -1, 1600000000},
      {"/max", FN_FILE, 4398046511104LL, 0},
      {"/dir", FN_FOLDER, 3, 5},
      {"/dup", FN_FILE, 1, 1600000000},
  };
  for (const auto &w : want) {
    // The lookup must not follow links, since the rows describe the link nodes themselves.
    fnode *n = walk_nofollow(F, w.path);
    ASSERT_NE(n, nullptr) << w.path;
    EXPECT_EQ(n->type, w.type) << w.path;
    EXPECT_EQ(n->size, w.size) << w.path;
    EXPECT_EQ(n->mtime, w.mtime) << w.path;
  }
  fnode *lnk = walk_nofollow(F, "/lnk");
  EXPECT_STREQ(lnk->target, "/b");
  EXPECT_EQ(lnk->nkids, 0);
  EXPECT_EQ(walk_nofollow(F, "/badtarget")->target, nullptr);
  EXPECT_EQ(walk_nofollow(F, "/odd")->text, nullptr);

  unsigned char buf[16];
  // The declared size is 100, but the text is what gets read, so the content stops after its 5
  // bytes.
  EXPECT_EQ(file_bytes(walk(F, "/t5s"), 0, buf, sizeof buf), 5u);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(file_bytes(walk(F, "/t5s"), 5, buf, sizeof buf), 0u);
  EXPECT_EQ(file_bytes(walk(F, "/dir"), 1, buf, sizeof buf), 2u);  // content rule ignores the type
}

TEST_F(FakeTree, FileIdsAreDepthFirstInDocumentOrder) {
  load(R"({"root":[
    {"name":"a","children":[{"name":"a1"},{"name":"a2","children":[{"name":"a21"}]}]},
    {"name":"b"},
    {"name":"c","target":"/a","children":[{"name":"skipped"}]},
    {"name":"d","children":[{"name":"d1"}]}
  ]})");
  // The index in this list is the expected file id, the root being 0. The child of /c is absent
  // because a link's children are dropped and take no id. Ids enter the generated content, so a
  // different numbering would change file bytes.
  const char *order[] = {"/", "/a", "/a/a1", "/a/a2", "/a/a2/a21", "/b", "/c", "/d", "/d/d1"};
  ASSERT_EQ(F.nbyid, std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    fnode *n = walk_nofollow(F, order[i]);
    ASSERT_NE(n, nullptr) << order[i];
    EXPECT_EQ(n->fileid, i) << order[i];
    EXPECT_EQ(F.byid[i], n) << order[i];
  }
  EXPECT_EQ(F.root->name[0], '\0');
  EXPECT_EQ(F.root->parent, nullptr);
  EXPECT_EQ(walk_nofollow(F, "/a/a2/a21")->parent, walk_nofollow(F, "/a/a2"));
}

TEST_F(FakeTree, DeepNestingLoadsAndFrees) {
  // A document nested far deeper than any stack-recursive builder survives.
  std::string doc = R"({"root":[)";
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) doc += R"({"name":"d","children":[)";
  doc += R"({"name":"leaf","text":"x"})";
  for (int i = 0; i < depth; ++i) doc += "]}";
  doc += "]}";
  load(doc.c_str());
  // The nested folders plus the root and the leaf.
  EXPECT_EQ(F.nbyid, static_cast<size_t>(depth) + 2);
  // The deepest path that fits 2047 bytes resolves; one level more does not.
  std::string path;
  // 1023 segments of 2 bytes make 2046; one more makes 2048, past the limit, although a folder
  // exists at that depth.
  for (int i = 0; i < 1023; ++i) path += "/d";
  EXPECT_NE(walk(F, path.c_str()), nullptr);
  EXPECT_EQ(walk(F, (path + "/d").c_str()), nullptr);
}

TEST_F(FakeTree, PathResolution) {
  // Exactly 256 bytes, the longest segment that can match; n257 is one over.
  const std::string n256 = "L" + std::string(255, 'x');
  const std::string n257 = n256 + "y";
  const std::string doc = R"({"root":[
    {"name":"a","children":[{"name":"b","text":"B"},{"name":"b","text":"second"},{"name":"."}]},
    {"name":"l","target":"/a/b"},
    {"name":"rel","target":"a"},
    {"name":"dl","target":"/a"},
    {"name":"dangling","target":"/nope"},
    {"name":"notarget","target":null},
    {"name":"self","target":"/self"},
    {"name":"p","target":"/q"},
    {"name":"q","target":"/p"},
    {"name":"x/y"},
    {"name":")" + n256 + R"("},
    {"name":")" + n257 + R"("}
  ]})";
  load(doc.c_str());
  fnode *ab = walk_nofollow(F, "/a/b");
  ASSERT_NE(ab, nullptr);
  EXPECT_STREQ(ab->text, "B");  // the first sibling of a name wins
  const std::string slashes = "/a" + std::string(3000, '/') + "b" + std::string(3000, '/');
  // An expectation is itself a link-free path, looked up with walk_nofollow and compared by node
  // address. A null pointer means not found.
  struct {
    std::string path;
    const char *follow;    // path (without links) of the node walk must give, or NULL
    const char *nofollow;  // the same for walk_nofollow
  } cases[] = {
      {"/", "/", "/"},
      {"", "/", "/"},
      {"/a/b", "/a/b", "/a/b"},
      {"a/b", "/a/b", "/a/b"},
      {"/a//b/", "/a/b", "/a/b"},
      {slashes, "/a/b", "/a/b"},  // collapsed before the length limit applies
      {"/a/./b", nullptr, nullptr},
      {"/a/../a/b", nullptr, nullptr},
      {"/a/.", "/a/.", "/a/."},  // "." is an ordinary name
      {"/l", "/a/b", "/l"},
      {"/rel", "/a", "/rel"},  // relative targets count from the link's folder
      {"/dl/b", "/a/b", "/a/b"},  // a link before the last segment is always followed
      {"/dangling", nullptr, "/dangling"},
      {"/notarget", nullptr, "/notarget"},
      {"/self", nullptr, "/self"},
      {"/p", nullptr, "/p"},
      {"/self/x", nullptr, nullptr},
      {"/x/y", nullptr, nullptr},
      {"/a/b/c", nullptr, nullptr},
      {"/missing", nullptr, nullptr},
      {"/" + n256, nullptr, nullptr},  // filled in below
      {"/" + n257, nullptr, nullptr},  // a segment over 256 bytes never matches
  };
  // The pointers refer to the string inside the element itself, so this loop goes by reference and
  // the table must not change afterwards.
  for (auto &c : cases)
    if (c.path == "/" + n256) c.follow = c.nofollow = c.path.c_str();
  for (const auto &c : cases) {
    fnode *f = walk(F, c.path.c_str());
    fnode *nf = walk_nofollow(F, c.path.c_str());
    EXPECT_EQ(f, c.follow ? walk_nofollow(F, c.follow) : nullptr) << c.path;
    EXPECT_EQ(nf, c.nofollow ? walk_nofollow(F, c.nofollow) : nullptr) << c.path;
  }
  // In the table this path is compared with a lookup of itself, which two failures would also
  // satisfy; here it must really be found.
  EXPECT_NE(walk_nofollow(F, ("/" + n256).c_str()), nullptr);
}

// Links resolve as a file system resolves them: relative targets from the
// link's own folder, at most 40 links for one path (Linux's MAXSYMLINKS), and
// anything that cannot end in a node (a loop, a longer chain, a dangling or
// empty target) is not found rather than the link itself, which would read
// as an endless file of unknown size.
TEST_F(FakeTree, LinkChainsLoopsAndRelativeTargets) {
  // c0 -> c1 -> ... -> c<n-1> -> /f
  auto chain = [](int n) {
    // Builds one file and n links. Link i names the next by a relative target and the last names
    // /f by an absolute one, so reaching /f from c0 follows n links.
    std::string doc = R"({"root":[{"name":"f","text":"end"})";
    char entry[96];
    for (int i = 0; i < n; ++i) {
      if (i + 1 < n) snprintf(entry, sizeof entry, R"(,{"name":"c%d","target":"c%d"})", i, i + 1);
      else snprintf(entry, sizeof entry, R"(,{"name":"c%d","target":"/f"})", i);
      doc += entry;
    }
    return doc + "]}";
  };
  // 40 links resolve and 41 do not; starting one link later, at c1, brings the longer chain back
  // to 40.
  load(chain(40).c_str());
  EXPECT_EQ(walk(F, "/c0"), walk(F, "/f"));
  load(chain(41).c_str());
  EXPECT_EQ(walk(F, "/c0"), nullptr);
  EXPECT_EQ(walk(F, "/c1"), walk(F, "/f"));
  load(chain(1000).c_str());
  EXPECT_EQ(walk(F, "/c0"), nullptr);
  EXPECT_EQ(walk(F, "/c999"), walk(F, "/f"));
  ASSERT_NE(walk_nofollow(F, "/c0"), nullptr);
  EXPECT_EQ(walk_nofollow(F, "/c0")->type, FN_LINK);

  // The e at the root is a decoy: resolving the target of /d/up from the root instead of the
  // link's own folder would reach the wrong f, a different node from /d/e/f.
  load(R"({"root":[
    {"name":"d","children":[
      {"name":"e","children":[{"name":"f","text":"F"}]},
      {"name":"up","target":"e/f"},
      {"name":"sib","target":"e"},
      {"name":"abs","target":"/d/e/f"},
      {"name":"empty","target":""},
      {"name":"a","target":"b"},
      {"name":"b","target":"a"}
    ]},
    {"name":"e","children":[{"name":"f","text":"wrong folder"}]},
    {"name":"top","target":"d/sib/f"}
  ]})");
  fnode *want = walk_nofollow(F, "/d/e/f");
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(walk(F, "/d/up"), want);
  EXPECT_EQ(walk(F, "/d/sib/f"), want);
  EXPECT_EQ(walk(F, "/d/abs"), want);
  EXPECT_EQ(walk(F, "/top"), want);  // a relative target inside a relative target
  EXPECT_EQ(walk(F, "/d/empty"), nullptr);
  EXPECT_EQ(walk(F, "/d/a"), nullptr);
  EXPECT_EQ(walk(F, "/d/a/x"), nullptr);
  EXPECT_EQ(walk_nofollow(F, "/d/a")->type, FN_LINK);
}

TEST_F(FakeTree, GeneratedContentAtAnyOffset) {
  load(R"({"root":[{"name":"g1"},{"name":"sized","size":1000},{"name":"empty","size":0},
                   {"name":"t","text":"0123456789"}]})");
  fnode *g1 = walk(F, "/g1");
  ASSERT_EQ(g1->fileid, 1u);
  unsigned char b[4];
  ASSERT_EQ(file_bytes(g1, 0, b, 4), 4u);
  // With file id 1 and p/256 still 0, byte p is 7p + 31.
  EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{31, 38, 45, 52}));
  ASSERT_EQ(file_bytes(g1, 256, b, 1), 1u);
  EXPECT_EQ(b[0], 32);

  std::mt19937_64 rng(7);
  std::vector<unsigned char> out(70000);
  fnode *sized = walk(F, "/sized");
  for (int i = 0; i < 200; ++i) {
    long long off = static_cast<long long>(rng() % (1ULL << 40));
    // Random offsets up to 2^40 would hardly ever hit the 1000-byte file, so a third of the rounds
    // use offsets below 2000, about half of them inside it.
    if (i % 3 == 0) off = static_cast<long long>(rng() % 2000);
    size_t cap = rng() % out.size();
    // Unknown size: the content goes on to 4 TiB.
    size_t gwant = std::min<unsigned long long>(cap, (1ULL << 42) - static_cast<unsigned long long>(off));
    // With offsets below 2^40 the 4 TiB bound does not cut these reads; the edge itself is checked
    // after the loop.
    ASSERT_EQ(file_bytes(g1, off, out.data(), cap), gwant);
    for (size_t j = 0; j < gwant; ++j)
      ASSERT_EQ(out[j], gen_byte(static_cast<unsigned long long>(off) + j, 1)) << off << "+" << j;
    size_t want = off >= 1000 ? 0 : std::min<size_t>(cap, static_cast<size_t>(1000 - off));
    ASSERT_EQ(file_bytes(sized, off, out.data(), cap), want);
    for (size_t j = 0; j < want; ++j) ASSERT_EQ(out[j], gen_byte(static_cast<unsigned long long>(off) + j, 2));
  }
  // A negative offset yields no bytes, for generated, sized and text content alike.
  EXPECT_EQ(file_bytes(g1, -1, out.data(), 10), 0u);
  // Three bytes remain before 4 TiB, and at 4 TiB itself even a file of unknown size ends.
  EXPECT_EQ(file_bytes(g1, (1LL << 42) - 3, out.data(), 10), 3u);
  EXPECT_EQ(file_bytes(g1, 1LL << 42, out.data(), 10), 0u);
  EXPECT_EQ(file_bytes(sized, -1, out.data(), 10), 0u);
  EXPECT_EQ(file_bytes(walk(F, "/empty"), 0, out.data(), 10), 0u);
  fnode *t = walk(F, "/t");
  EXPECT_EQ(file_bytes(t, 7, out.data(), 10), 3u);
  EXPECT_EQ(std::memcmp(out.data(), "789", 3), 0);
  EXPECT_EQ(file_bytes(t, 10, out.data(), 10), 0u);
  EXPECT_EQ(file_bytes(t, -1, out.data(), 10), 0u);
  EXPECT_EQ(file_bytes(t, 0, out.data(), 0), 0u);
}

TEST_F(FakeTree, StopUnloadsAndZeroesState) {
  load(R"({"root":[{"name":"a"}]})");
  sf_fake_fault(F, "page", 3);
  // Setting and counter are made nonzero first, so that the zeros after the stop prove something.
  F.counts[5] = 9;
  sf_fake_stop(F);
  EXPECT_EQ(sf_fake_loaded(F), 0);
  EXPECT_EQ(F.page, 0);
  EXPECT_EQ(sf_fake_count(F, 5), 0);
  EXPECT_EQ(walk(F, "/a"), nullptr);
  sf_fake_stop(F);  // harmless twice
  // The server can be loaded again after a stop, and an empty root still gives a node for the path
  // /.
  load(R"({"root":[]})");
  EXPECT_EQ(F.root->nkids, 0);
  EXPECT_NE(walk(F, "/"), nullptr);
}

}  // namespace
