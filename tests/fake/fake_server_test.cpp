// The fake server's responder: every request type answered byte-exactly,
// malformed requests, framing, the handle table, faults and counters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sftp/client/sftpc_internal.h"

namespace {

using bytes = std::vector<unsigned char>;

// Test-side SFTP writer (independent of the library's sf_buf writers).
struct W {
  // The writers append here and return *this, so a payload is built in one chained expression.
  // Integers go in high byte first, as SFTP sends them.
  bytes b;
  W &u8(unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  W &u32(unsigned v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  W &u64(unsigned long long v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  W &raw(const void *d, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(d);
    b.insert(b.end(), p, p + n);
    return *this;
  }
  W &str(const std::string &s) { return u32(static_cast<unsigned>(s.size())).raw(s.data(), s.size()); }
  // A handle travels as an 8-byte string with its number low byte first, unlike the integers
  // around it: handle 1 is 00 00 00 08 01 00 00 00 00 00 00 00.
  W &handle(unsigned long long hv) {
    u32(8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(hv >> (8 * i)));
    return *this;
  }
};

// A whole packet: length, type, then the given bytes.
bytes packet(unsigned type, const bytes &rest) {
  // The length field counts the type byte and the rest but not itself: an INIT with a 4-byte
  // version has length 5 and takes 9 bytes.
  W w;
  w.u32(static_cast<unsigned>(rest.size() + 1)).u8(type).raw(rest.data(), rest.size());
  return w.b;
}
// Puts the id between type and payload. Replies share this layout, so expected answers are built
// with it too; INIT uses packet directly, having a version where the id would be.
bytes req(unsigned type, unsigned id, const W &payload = W()) {
  W w;
  w.u32(id).raw(payload.b.data(), payload.b.size());
  return packet(type, w.b);
}
bytes status(unsigned id, unsigned code, const std::string &msg) {
  // The codes used in these tests are 0 ok, 1 end of file, 2 no such file, 3 permission denied, 4
  // failure, 5 bad message and 8 unsupported.
  return req(101, id, W().u32(code).str(msg).str("en"));
}
// Attributes as the fake server writes them.
W &attrs(W &w, long long size, unsigned perms, unsigned t) {
  // The flags say which fields follow: 1 size, 4 permissions, 8 times. A negative size means
  // unknown and drops both flag and field, so 0x0D becomes 0x0C. The one time is written as access
  // and modification time.
  w.u32(size >= 0 ? 0x0D : 0x0C);
  if (size >= 0) w.u64(static_cast<unsigned long long>(size));
  return w.u32(perms).u32(t).u32(t);
}
constexpr unsigned kFile = 0100644, kDir = 040755, kLink = 0120777;
constexpr unsigned kT = 1600000000;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Holds text files, a sized file with generated content, a file with neither, and links that
// resolve, dangle or lack a target. The mtime of old is 2^32, one past what 32 bits hold. Tests
// rely on the nine root entries.
const char *kTree = R"({"root":[
  {"name":"docs","mtime":1700000000,"children":[
    {"name":"a.txt","text":"hello","mtime":1700000001},
    {"name":"sub","children":[]}
  ]},
  {"name":"gen","size":100000},
  {"name":"ten","text":"0123456789"},
  {"name":"link","target":"/docs/a.txt"},
  {"name":"dangling","target":"/nope"},
  {"name":"bare","target":false},
  {"name":"five","children":[{"name":"1"},{"name":"2"},{"name":"3"},{"name":"4"},{"name":"5"}]},
  {"name":"endless"},
  {"name":"old","text":"","mtime":4294967296}
]})";

class FakeServer : public ::testing::Test {
 protected:
  sf_fake_server F{};  // the server under test
  void SetUp() override { ASSERT_EQ(sf_fake_start(F, kTree), 0); }
  void TearDown() override { sf_fake_stop(F); }

  // Sends the bytes as one input and returns the replies joined together, copied out before the
  // buffer is freed. Input that yields no reply must still return 0.
  bytes feed(const bytes &in) {
    sf_buf out{};
    EXPECT_EQ(sf_fake_feed(F, in.data(), in.size(), &out), 0);
    EXPECT_EQ(out.oom, 0);
    bytes r(out.p, out.p + out.n);
    sf_buf_free(&out);
    return r;
  }
  // Opens `path` with OPEN (or OPENDIR) and returns the handle number.
  unsigned long long open(const std::string &path, bool dir = false) {
    bytes r = feed(dir ? req(11, 1, W().str(path)) : req(3, 1, W().str(path).u32(1).u32(0)));
    // A HANDLE reply is 21 bytes: length 4, type 1, id 4, string length 4, number 8. A STATUS has
    // at least 23, so the size alone tells them apart.
    EXPECT_EQ(r.size(), 21u) << path;
    if (r.size() != 21) return 0;
    unsigned long long hv = 0;
    for (int i = 0; i < 8; ++i) hv |= static_cast<unsigned long long>(r[13 + i]) << (8 * i);
    return hv;
  }
  bytes read(unsigned id, unsigned long long hv, unsigned long long off, unsigned len) {
    return feed(req(5, id, W().handle(hv).u64(off).u32(len)));
  }
  bytes data(unsigned id, const std::string &d) { return req(103, id, W().str(d)); }
};

TEST_F(FakeServer, InitAnswersVersion3) {
  // Offers of 3 and 6 are both answered with version 3, while F.version keeps the client's number.
  // The extension pair gets no reply of its own.
  EXPECT_EQ(feed(packet(1, W().u32(3).str("ext").str("1").b)),
            (bytes{0, 0, 0, 5, 2, 0, 0, 0, 3}));
  EXPECT_EQ(F.version, 3u);
  EXPECT_EQ(feed(packet(1, W().u32(6).b)), (bytes{0, 0, 0, 5, 2, 0, 0, 0, 3}));
  EXPECT_EQ(F.version, 6u);
  EXPECT_EQ(feed(packet(1, W().u8(0).u8(0).u8(3).b)), status(0, 5, "short INIT"));
}

TEST_F(FakeServer, OpenReadFstatClose) {
  EXPECT_EQ(feed(req(3, 7, W().str("/ten").u32(1).u32(0))), req(102, 7, W().handle(1)));
  EXPECT_EQ(feed(req(3, 8, W().str("/link").u32(0).u32(0))), req(102, 8, W().handle(2)));
  EXPECT_EQ(read(9, 1, 0, 4), data(9, "0123"));
  EXPECT_EQ(read(10, 1, 8, 100), data(10, "89"));
  EXPECT_EQ(read(11, 1, 10, 100), status(11, 1, "eof"));
  // Asking for zero bytes is answered EOF even at the start of a file with content, so this status
  // does not prove that the file has ended.
  EXPECT_EQ(read(12, 1, 0, 0), status(12, 1, "eof"));
  EXPECT_EQ(read(13, 2, 1, 3), data(13, "ell"));  // the link opened its target
  W fa;
  EXPECT_EQ(feed(req(8, 14, W().handle(1))), req(105, 14, attrs(fa, 10, kFile, kT)));
  W fb;
  EXPECT_EQ(feed(req(8, 15, W().handle(2))), req(105, 15, attrs(fb, 5, kFile, 1700000001)));
  EXPECT_EQ(feed(req(4, 16, W().handle(1))), status(16, 0, ""));
  // A closed number is dead for READ and FSTAT, yet CLOSE answers ok even for a number that is not
  // in the table.
  EXPECT_EQ(read(17, 1, 0, 4), status(17, 4, "bad file handle"));
  EXPECT_EQ(feed(req(8, 18, W().handle(1))), status(18, 4, "bad file handle"));
  EXPECT_EQ(feed(req(4, 19, W().handle(99))), status(19, 0, ""));  // never issued
  EXPECT_EQ(read(20, 2, 0, 5), data(20, "hello"));                  // handle 2 still open
}

TEST_F(FakeServer, ReadOfGeneratedContentAndTheLengthCap) {
  unsigned long long hv = open("/endless");
  fnode *n = walk(F, "/endless");
  bytes r = read(3, hv, 1000, 300000);
  ASSERT_EQ(r.size(), 13u + 262144u);
  W head;
  head.u32(9 + 262144).u8(103).u32(3).u32(262144);
  EXPECT_TRUE(std::equal(head.b.begin(), head.b.end(), r.begin()));
  // Content depends on the absolute offset p: 7p + p/256 + 31 times the file id, cut to a byte.
  // This file has id 15, so p = 1000 gives 7000 + 3 + 465 = 7468, which is 44 modulo 256.
  for (size_t j = 0; j < 262144; ++j)
    ASSERT_EQ(r[13 + j], static_cast<unsigned char>(7 * (1000 + j) + (1000 + j) / 256 + 31 * n->fileid));
  unsigned long long g = open("/gen");
  EXPECT_EQ(read(4, g, 99998, 10).size(), 13u + 2u);
  EXPECT_EQ(read(5, g, 100000, 10), status(5, 1, "eof"));
  EXPECT_EQ(read(6, g, 1ULL << 63, 10), status(6, 1, "eof"));  // a negative offset
}

// STAT follows links as a server's stat() does; LSTAT gives a link's own
// attributes; a dangling link is NO_SUCH_FILE to STAT, as ENOENT is.
TEST_F(FakeServer, StatFollowsLinksAndLstatDoesNot) {
  // A size of -1 expects a reply without the size field. For /link, STAT (17) reports the target's
  // 5 bytes and time, LSTAT (7) the link's own mode and the default time. The last row shows that
  // missing, doubled and trailing slashes do not matter.
  struct {
    unsigned type;
    const char *path;
    long long size;
    unsigned perms;
    unsigned t;
  } cases[] = {
      {17, "/ten", 10, kFile, kT},         {7, "/ten", 10, kFile, kT},
      {17, "/docs", -1, kDir, 1700000000}, {17, "/", -1, kDir, kT},
      {17, "/link", 5, kFile, 1700000001}, {7, "/link", -1, kLink, kT},
      {7, "/dangling", -1, kLink, kT},     {7, "/bare", -1, kLink, kT},
      {17, "/endless", -1, kFile, kT},     {17, "/old", 0, kFile, 0},  // mtime cut to 32 bits
      {17, "docs//a.txt/", 5, kFile, 1700000001},
  };
  for (const auto &c : cases) {
    W a;
    EXPECT_EQ(feed(req(c.type, 5, W().str(c.path))), req(105, 5, attrs(a, c.size, c.perms, c.t)))
        << c.type << " " << c.path;
  }
  EXPECT_EQ(feed(req(17, 6, W().str("/nope"))), status(6, 2, "no such file"));
  EXPECT_EQ(feed(req(7, 6, W().str("/docs/./a.txt"))), status(6, 2, "no such file"));
  for (const char *p : {"/dangling", "/bare"}) {
    EXPECT_EQ(feed(req(17, 7, W().str(p))), status(7, 2, "no such file")) << p;
    EXPECT_EQ(feed(req(3, 8, W().str(p).u32(1).u32(0))), status(8, 2, "no such file")) << p;
  }
}

TEST_F(FakeServer, OpendirReaddirListsChildrenInOrder) {
  EXPECT_EQ(feed(req(11, 3, W().str("/docs"))), req(102, 3, W().handle(1)));
  W names;
  names.u32(2);
  // The long name is a type letter, the size in a right-aligned column and the name. A folder
  // sends no size in its attributes, but the column shows 0.
  names.str("a.txt").str("-        5 a.txt");
  attrs(names, 5, kFile, 1700000001);
  names.str("sub").str("d        0 sub");
  attrs(names, -1, kDir, kT);
  EXPECT_EQ(feed(req(12, 4, W().handle(1))), req(104, 4, names));
  EXPECT_EQ(feed(req(12, 5, W().handle(1))), status(5, 1, "end of directory"));
  EXPECT_EQ(feed(req(12, 6, W().handle(1))), status(6, 1, "end of directory"));

  // Links are listed with their own attributes; no "." or "..".
  unsigned long long root = open("/", true);
  bytes r = feed(req(12, 7, W().handle(root)));
  W one;
  one.str("link").str("l        0 link");
  attrs(one, -1, kLink, kT);
  EXPECT_NE(std::search(r.begin(), r.end(), one.b.begin(), one.b.end()), r.end());
  // The entry count is the big-endian word at offsets 9 to 12.
  EXPECT_EQ(r[9], 0);
  EXPECT_EQ(r[12], 9);  // nine entries in the root

  EXPECT_EQ(feed(req(11, 8, W().str("/link"))), status(8, 2, "no such directory"));
  EXPECT_EQ(feed(req(11, 8, W().str("/ten"))), status(8, 2, "no such directory"));
  EXPECT_EQ(feed(req(11, 8, W().str("/nope"))), status(8, 2, "no such directory"));
  EXPECT_EQ(feed(req(3, 9, W().str("/docs").u32(1).u32(0))), status(9, 2, "no such file"));
  EXPECT_EQ(feed(req(3, 9, W().str("/nope").u32(1).u32(0))), status(9, 2, "no such file"));
  // The refused opens above used up no numbers: /docs took 1, the root 2, and this is 3. An empty
  // folder answers its first READDIR with EOF, not with an empty NAME.
  EXPECT_EQ(feed(req(11, 10, W().str("/docs/sub"))), req(102, 10, W().handle(3)));
  EXPECT_EQ(feed(req(12, 11, W().handle(3))), status(11, 1, "end of directory"));
}

TEST_F(FakeServer, FileAndFolderHandlesAreNotInterchangeable) {
  unsigned long long f = open("/ten");
  unsigned long long d = open("/docs", true);
  // Files and folders share one number sequence, so these handles exist in the table and are
  // refused for their kind. CLOSE accepts both.
  EXPECT_EQ(feed(req(12, 2, W().handle(f))), status(2, 4, "bad directory handle"));
  EXPECT_EQ(read(3, d, 0, 1), status(3, 4, "bad file handle"));
  EXPECT_EQ(feed(req(8, 4, W().handle(d))), status(4, 4, "bad file handle"));
  EXPECT_EQ(feed(req(4, 5, W().handle(d))), status(5, 0, ""));
}

TEST_F(FakeServer, RealpathAndReadlink) {
  W a;
  attrs(a, -1, kDir, 1700000000);
  // The path comes back exactly as sent, neither made absolute nor stripped of slashes; the
  // attributes are those of the node it leads to.
  EXPECT_EQ(feed(req(16, 2, W().str("docs//"))),
            req(104, 2, W().u32(1).str("docs//").str("docs//").raw(a.b.data(), a.b.size())));
  W b;
  attrs(b, 5, kFile, 1700000001);
  EXPECT_EQ(feed(req(16, 3, W().str("/link"))),
            req(104, 3, W().u32(1).str("/link").str("/link").raw(b.b.data(), b.b.size())));
  EXPECT_EQ(feed(req(16, 4, W().str("/nope"))), status(4, 2, "no such path"));

  // READLINK sends the link's own attributes, where REALPATH on the same link sent the target's.
  // The target text is not resolved, so a dangling link works; a link without a target gives an
  // empty name.
  W l;
  attrs(l, -1, kLink, kT);
  EXPECT_EQ(feed(req(19, 5, W().str("/link"))),
            req(104, 5, W().u32(1).str("/docs/a.txt").str("/docs/a.txt").raw(l.b.data(), l.b.size())));
  EXPECT_EQ(feed(req(19, 6, W().str("/bare"))),
            req(104, 6, W().u32(1).str("").str("").raw(l.b.data(), l.b.size())));
  EXPECT_EQ(feed(req(19, 7, W().str("/dangling"))),
            req(104, 7, W().u32(1).str("/nope").str("/nope").raw(l.b.data(), l.b.size())));
  EXPECT_EQ(feed(req(19, 8, W().str("/ten"))), status(8, 2, "not a symlink"));
  EXPECT_EQ(feed(req(19, 9, W().str("/nope"))), status(9, 2, "no such path"));
  EXPECT_EQ(feed(req(19, 9, W().str("/link/x"))), status(9, 2, "no such path"));
}

TEST_F(FakeServer, MalformedRequests) {
  // These two straddle the path limit: 2049 bytes fail in parsing with code 5, while 2048, slash
  // included, parse and then fail the lookup with code 2.
  const std::string p2049(2049, 'a');
  const std::string p2048 = "/" + std::string(2047, 'a');
  W badlen4;
  // A proper READ body after the id is also 24 bytes (4 + 8 + 8 + 4), so the total size is right
  // and just the handle length is wrong.
  badlen4.u32(4).u32(0).u64(0).u32(0).u32(0);  // 24 bytes, handle string of length 4
  // Apart from the 2048-byte path, the rows expect code 5 with the request's id, or id 0 where
  // none can be read. Short means a body below the minimum for its type; bad means that the fields
  // do not fit once the inner length is read.
  struct {
    const char *what;
    bytes in;
    bytes want;
  } cases[] = {
      {"OPEN short", req(3, 1, W().u32(0).u8(0).u8(0).u8(0)), status(1, 5, "short packet")},
      {"OPEN path past body", req(3, 2, W().u32(9).u32(1)), status(2, 5, "bad packet")},
      {"OPEN no flags after path", req(3, 3, W().str("/ten").u8(0)), status(3, 5, "bad packet")},
      {"OPEN path over 2048", req(3, 4, W().str(p2049).u32(1)), status(4, 5, "bad packet")},
      {"OPEN path of 2048", req(3, 5, W().str(p2048).u32(1)), status(5, 2, "no such file")},
      {"CLOSE short", req(4, 6, W().u32(8).u32(0)), status(6, 5, "short packet")},
      {"CLOSE handle of 7", req(4, 7, W().u32(7).u32(0).u32(0)), status(7, 5, "bad packet")},
      {"READ short", req(5, 8, W().handle(1).u64(0)), status(8, 5, "short packet")},
      {"READ handle of 4", req(5, 9, badlen4), status(9, 5, "bad packet")},
      {"STAT short", req(17, 10, W().u8(0).u8(0)), status(10, 5, "short packet")},
      {"STAT path past body", req(17, 11, W().u32(5).u32(0)), status(11, 5, "bad packet")},
      {"LSTAT path over 2048", req(7, 12, W().str(p2049)), status(12, 5, "bad packet")},
      {"FSTAT short", req(8, 13, W().u32(8)), status(13, 5, "short packet")},
      {"FSTAT handle of 9", req(8, 14, W().u32(9).u64(0)), status(14, 5, "bad packet")},
      {"OPENDIR short", req(11, 15, W().u8(1)), status(15, 5, "short packet")},
      {"OPENDIR path past body", req(11, 16, W().u32(1)), status(16, 5, "bad packet")},
      {"READDIR short", req(12, 17, W().u32(8).u32(0)), status(17, 5, "short packet")},
      {"READDIR handle of 0", req(12, 18, W().u32(0).u64(0)), status(18, 5, "bad packet")},
      {"REALPATH short", req(16, 19, W().u8(0)), status(19, 5, "short REALPATH")},
      {"REALPATH bad path", req(16, 20, W().u32(100)), status(20, 5, "bad REALPATH")},
      {"READLINK short", req(19, 21, W()), status(21, 5, "short READLINK")},
      {"READLINK bad path", req(19, 22, W().str(p2049)), status(22, 5, "bad READLINK")},
      {"no id at all", packet(17, {0, 0}), status(0, 5, "short packet")},
      {"type only", packet(12, {}), status(0, 5, "short packet")},
      {"INIT with no version", packet(1, {}), status(0, 5, "short INIT")},
  };
  for (const auto &c : cases) EXPECT_EQ(feed(c.in), c.want) << c.what;
  EXPECT_EQ(sf_fake_unsupported(F), 0);
}

TEST_F(FakeServer, WriteClassAndUnknownRequestsAreRefused) {
  // These are the SFTP requests that change something: WRITE, SETSTAT, FSETSTAT, REMOVE, MKDIR,
  // RMDIR, RENAME and SYMLINK. A bare path is no valid WRITE body, yet the answer is still
  // read-only.
  const unsigned write_class[] = {6, 9, 10, 13, 14, 15, 18, 20};
  for (unsigned t : write_class)
    EXPECT_EQ(feed(req(t, 40 + t, W().str("/ten"))), status(40 + t, 8, "read-only engine")) << t;
  EXPECT_EQ(sf_fake_unsupported(F), 8);
  for (unsigned t : {0u, 2u, 21u, 100u, 101u, 200u, 255u})
    EXPECT_EQ(feed(req(t, 7, W().u32(1))), status(7, 8, "unsupported packet")) << t;
  // Unknown types get the same code 8 but leave this counter alone. The two opens with write flags
  // below do add to it, 8 + 2 = 10.
  EXPECT_EQ(sf_fake_unsupported(F), 8);

  // Opening for anything but reading is refused whether or not the path exists.
  EXPECT_EQ(feed(req(3, 5, W().str("/ten").u32(0x0A).u32(0))), status(5, 3, "read-only"));
  EXPECT_EQ(feed(req(3, 6, W().str("/nope").u32(0x02).u32(0))), status(6, 3, "read-only"));
  EXPECT_EQ(sf_fake_unsupported(F), 10);
  EXPECT_EQ(feed(req(3, 7, W().str("/ten").u32(0).u32(0))), req(102, 7, W().handle(1)));
}

TEST_F(FakeServer, FramingAnswersWholePacketsInOrder) {
  bytes two = cat({req(17, 1, W().str("/ten")), req(16, 2, W().str("/nope"))});
  W a;
  EXPECT_EQ(feed(two), cat({req(105, 1, attrs(a, 10, kFile, kT)), status(2, 2, "no such path")}));

  // A cut packet at the end, a zero length and an oversized length end the loop.
  bytes stat = req(17, 3, W().str("/ten"));
  // The second STAT lacks its last byte. It gets no reply and is not kept for the next call
  // either: completed by the next input, it would have produced an extra answer there.
  bytes cut = cat({stat, bytes(stat.begin(), stat.end() - 1)});
  W b;
  bytes one = req(105, 3, attrs(b, 10, kFile, kT));
  EXPECT_EQ(feed(cut), one);
  // A zero length stops the loop instead of being skipped, so the well-formed STAT behind it goes
  // unanswered.
  EXPECT_EQ(feed(cat({stat, bytes{0, 0, 0, 0, 17}, stat})), one);
  EXPECT_EQ(feed(cat({stat, bytes{0, 4, 0, 1, 17}, stat})), one);  // 262145
  EXPECT_EQ(feed(cat({stat, bytes{0, 0, 0}})), one);
  // One STAT from the pair at the top and one from each of the four inputs since; packets the
  // framing did not take are not counted.
  EXPECT_EQ(sf_fake_count(F, 17), 5);

  // The framing limit itself is accepted.
  bytes big = req(17, 4, W().str("/ten").raw(std::string(262144 - 13, 'x').data(), 262144 - 13));
  // The body is type 1, id 4, path length 4 and path 4, plus 262131 filler bytes: exactly 262144.
  // STAT ignores what follows its path.
  ASSERT_EQ(big.size(), 262148u);
  W c;
  EXPECT_EQ(feed(big), req(105, 4, attrs(c, 10, kFile, kT)));

  // Not loaded: -1 and nothing appended.
  sf_fake_stop(F);
  sf_buf out{};
  EXPECT_EQ(sf_fake_feed(F, stat.data(), stat.size(), &out), -1);
  EXPECT_EQ(out.n, 0u);
  sf_buf_free(&out);
}

TEST_F(FakeServer, HandleNumbersAndEviction) {
  for (unsigned long long i = 1; i <= 64; ++i) ASSERT_EQ(open("/ten"), i);
  // Using handle 1 just before the table of 64 overflows does not save it: the oldest handle goes,
  // however recently it was read.
  ASSERT_EQ(read(2, 1, 0, 1), data(2, "0"));
  EXPECT_EQ(open("/docs", true), 65u);  // evicts handle 1
  EXPECT_EQ(read(3, 1, 0, 1), status(3, 4, "bad file handle"));
  EXPECT_EQ(read(4, 2, 0, 1), data(4, "0"));
  EXPECT_EQ(read(5, 64, 0, 1), data(5, "0"));
  EXPECT_EQ(feed(req(12, 6, W().handle(65))).at(4), 104);

  // A new load restarts the numbering and forgets every handle.
  ASSERT_EQ(sf_fake_start(F, kTree), 0);
  EXPECT_EQ(read(7, 2, 0, 1), status(7, 4, "bad file handle"));
  EXPECT_EQ(open("/ten"), 1u);
}

TEST_F(FakeServer, PageFault) {
  // At most two entries per READDIR, so five children arrive as 2, 2 and 1, and the fourth request
  // gets EOF.
  ASSERT_EQ(sf_fake_fault(F, "page", 2), 0);
  unsigned long long d = open("/five", true);
  std::vector<unsigned> counts;
  for (int i = 0; i < 4; ++i) {
    bytes r = feed(req(12, 10 + i, W().handle(d)));
    if (r.at(4) == 101) {
      EXPECT_EQ(r, status(10 + i, 1, "end of directory"));
      break;
    }
    counts.push_back(sf_reader(r.data() + 9, 4).u32());
  }
  EXPECT_EQ(counts, (std::vector<unsigned>{2, 2, 1}));

  // A negative page makes READDIR report the end at once without using up the listing: after 0
  // lifts the limit, the same handle still returns its five entries.
  ASSERT_EQ(sf_fake_fault(F, "page", -1), 0);
  unsigned long long d2 = open("/five", true);
  EXPECT_EQ(feed(req(12, 20, W().handle(d2))), status(20, 1, "end of directory"));
  ASSERT_EQ(sf_fake_fault(F, "page", 0), 0);
  EXPECT_EQ(sf_reader(feed(req(12, 21, W().handle(d2))).data() + 9, 4).u32(), 5u);
}

TEST_F(FakeServer, NoSuchFault) {
  // The value is how many requests to refuse; F.no_such counts down to 0, and then normal replies
  // resume.
  ASSERT_EQ(sf_fake_fault(F, "no_such", 1), 0);
  EXPECT_EQ(feed(req(16, 1, W().u8(0))), status(1, 5, "short REALPATH"));  // malformed: not counted
  EXPECT_EQ(feed(req(16, 2, W().str("/ten"))), status(2, 2, "no such file"));
  EXPECT_EQ(feed(req(16, 3, W().str("/ten"))).at(4), 104);
  EXPECT_EQ(F.no_such, 0);
}

TEST_F(FakeServer, ShortReadFault) {
  // The value is how many reads to shorten by one byte. A one-byte read stays whole and does not
  // use up the count, so the read after it is cut.
  ASSERT_EQ(sf_fake_fault(F, "short_read", 1), 0);
  unsigned long long h = open("/ten");
  EXPECT_EQ(read(1, h, 9, 1), data(1, "9"));  // one byte is never shortened
  // The cut applies to what would be sent, not to what was asked: ten bytes are available, so nine
  // come back.
  EXPECT_EQ(read(2, h, 0, 100), data(2, "012345678"));
  EXPECT_EQ(read(3, h, 9, 100), data(3, "9"));
  EXPECT_EQ(read(4, h, 10, 100), status(4, 1, "eof"));
  ASSERT_EQ(sf_fake_fault(F, "short_read", 2), 0);
  EXPECT_EQ(read(5, h, 0, 3), data(5, "01"));
  EXPECT_EQ(read(6, h, 0, 3), data(6, "01"));
  EXPECT_EQ(read(7, h, 0, 3), data(7, "012"));
}

TEST_F(FakeServer, FaultNamesAndCounters) {
  for (unsigned t = 0; t < 256; ++t) ASSERT_EQ(sf_fake_count(F, t), 0) << t;
  EXPECT_EQ(sf_fake_count(F, 256), 0);
  // The malformed STAT and the unknown type 250 are counted under their types, but of these five
  // packets just the WRITE raises the unsupported count.
  feed(cat({req(17, 1, W().str("/ten")), req(17, 2, W().u8(1)), req(6, 3), req(250, 4), packet(1, W().u32(3).b)}));
  EXPECT_EQ(sf_fake_count(F, 17), 2);
  EXPECT_EQ(sf_fake_count(F, 6), 1);
  EXPECT_EQ(sf_fake_count(F, 250), 1);
  EXPECT_EQ(sf_fake_count(F, 1), 1);
  EXPECT_EQ(sf_fake_unsupported(F), 1);

  EXPECT_EQ(sf_fake_fault(F, "page", 3), 0);
  EXPECT_EQ(sf_fake_fault(F, "reset_counts", 99), 0);
  EXPECT_EQ(sf_fake_count(F, 17), 0);
  EXPECT_EQ(sf_fake_unsupported(F), 0);
  EXPECT_EQ(F.page, 3);  // settings survive a counter reset

  EXPECT_EQ(sf_fake_fault(F, nullptr, 1), -1);
  EXPECT_EQ(sf_fake_fault(F, "Page", 1), -1);
  EXPECT_EQ(sf_fake_fault(F, "", 1), -1);
  EXPECT_EQ(F.page, 3);

  // A load zeroes settings and counters.
  feed(req(17, 5, W().str("/ten")));
  ASSERT_EQ(sf_fake_start(F, kTree), 0);
  EXPECT_EQ(F.page, 0);
  EXPECT_EQ(sf_fake_count(F, 17), 0);
}

// Counts the whole packets the framing rule takes from `in`.
size_t framed_packets(const bytes &in) {
  // A packet needs 5 bytes, length and type, and is stepped over only if it fits, so off stays
  // within the input and the unsigned subtractions cannot wrap.
  size_t off = 0, count = 0;
  while (in.size() - off >= 5) {
    size_t len = sf_reader(in.data() + off, 4).u32();
    if (len == 0 || len > 262144 || in.size() - off - 4 < len) break;
    ++count;
    off += len + 4;
  }
  return count;
}

TEST_F(FakeServer, MutatedRequestsGetOneWellFramedReplyEach) {
  // These handles make the READ, FSTAT and READDIR seeds valid at first. Later rounds may close or
  // evict them, but an error reply still counts as one reply.
  unsigned long long f = open("/ten");
  unsigned long long d = open("/docs", true);
  const bytes seeds[] = {
      packet(1, W().u32(3).b),
      req(3, 1, W().str("/ten").u32(1).u32(0)),
      req(4, 2, W().handle(f)),
      req(5, 3, W().handle(f).u64(2).u32(5)),
      req(7, 4, W().str("/link")),
      req(8, 5, W().handle(f)),
      req(11, 6, W().str("/docs")),
      req(12, 7, W().handle(d)),
      req(16, 8, W().str("/docs/a.txt")),
      req(17, 9, W().str("/five")),
      req(19, 10, W().str("/link")),
      req(13, 11, W().str("/ten")),
  };
  // The fixed seed repeats the same rounds on each run, so the round number in a failure
  // identifies the input.
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    bytes in = seeds[rng() % std::size(seeds)];
    switch (rng() % 4) {
      case 0:  // flip bits after the length field
        for (int k = 0; k < 3; ++k) in[4 + rng() % (in.size() - 4)] ^= static_cast<unsigned char>(1u << (rng() % 8));
        break;
      case 1: {  // shrink the body and its length field together
        // The new body length runs from 1 to the present one, so the type byte survives and the
        // length is not zero. The seeds are small enough for two length bytes.
        size_t cut = 1 + rng() % (in.size() - 4);
        in.resize(4 + cut);
        in[0] = in[1] = 0;
        in[2] = static_cast<unsigned char>(cut >> 8);
        in[3] = static_cast<unsigned char>(cut);
        break;
      }
      case 2:  // corrupt a string or handle length inside the body
        // The first inner length sits at offsets 9 to 12, after length, type and id. The 9-byte
        // INIT has none and stays unchanged.
        if (in.size() >= 13) {
          size_t at = 9 + rng() % 4;
          in[at] = static_cast<unsigned char>(rng());
        }
        break;
      default:  // truncate the input itself
        // The new size is at most one less than the old, so the packet is incomplete and no reply
        // is expected.
        in.resize(rng() % in.size());
        break;
    }
    bytes out = feed(in);
    size_t want = framed_packets(in);
    // Every reply is whole and properly framed.
    size_t off = 0, got = 0;
    while (off < out.size()) {
      ASSERT_GE(out.size() - off, 9u);
      size_t len = sf_reader(out.data() + off, 4).u32();
      ASSERT_GE(len, 5u);
      ASSERT_LE(off + 4 + len, out.size());
      off += 4 + len;
      ++got;
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST_F(FakeServer, LargeFolderIsSplitAcrossReplies) {
  // Without a page limit a folder whose entries exceed one packet is still
  // delivered whole over several READDIRs, each within 262144 bytes.
  std::string doc = R"({"root":[{"name":"big","children":[)";
  // An entry takes about 34 bytes even without its long name's text: name 4 + 10, long name length
  // 4, attributes 16. For 8000 entries that is over 270000 bytes, more than one reply can hold.
  const int n = 8000;
  for (int i = 0; i < n; ++i) doc += (i ? "," : "") + std::string(R"({"name":"entry-)") + std::to_string(i) + "\"}";
  doc += "]}]}";
  ASSERT_EQ(sf_fake_start(F, doc.c_str()), 0);
  unsigned long long d = open("/big", true);
  int seen = 0, replies = 0;
  for (;;) {
    bytes r = feed(req(12, 1, W().handle(d)));
    ASSERT_LE(r.size(), 4u + 262144u);
    if (r.at(4) == 101) break;
    ++replies;
    unsigned cnt = sf_reader(r.data() + 9, 4).u32();
    size_t at = 13;
    for (unsigned i = 0; i < cnt; ++i, ++seen) {
      unsigned l = sf_reader(r.data() + at, 4).u32();
      // seen runs on across replies, so an entry lost, repeated or out of order at a packet border
      // fails here.
      ASSERT_EQ(std::string(reinterpret_cast<char *>(r.data()) + at + 4, l), "entry-" + std::to_string(seen));
      at += 4 + l;
      at += 4 + sf_reader(r.data() + at, 4).u32();  // longname
      at += 4 + 4 + 4 + 4;              // flags (no size), perms, times
    }
    ASSERT_EQ(at, r.size());
  }
  EXPECT_EQ(seen, n);
  EXPECT_GT(replies, 1);
}

}  // namespace
