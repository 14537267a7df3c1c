// The host simulator: loads the shared library as the media-player host
// does, drives the remote-content handler and registers the SFTP backend
// with its own framework instance.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_library.h"
#include "scenario.h"
#include "sshd_fixture.h"
#include "base/tw_json.h"
#include "twffa_host.h"

using namespace hostsim;

namespace {

// ---- the library's exports ------------------------------------------------

TEST(Library, ExportsOnlyTheClientAndTheHandler) {
  ASSERT_NE(lib(), nullptr) << "cannot load " TW_HOSTSIM_LIBRARY;
  std::vector<std::string> syms = exported_symbols(TW_HOSTSIM_LIBRARY);
  // With no nm there is no symbol list to check, so the test skips instead of failing on the has_*
  // flags. The dlsym checks at the end are skipped with it.
  if (syms.empty()) GTEST_SKIP() << "nm is not available";
  bool has_get = false, has_backend = false, has_handler = false;
  for (const auto &s : syms) {
    // "twrch_get@@TWSFTPC_1.0" splits at 9 into the name "twrch_get" and the version
    // "@@TWSFTPC_1.0". Without an '@', substr(0, npos) takes the whole string as the name and the
    // version stays empty, which fails the version check below.
    size_t at = s.find('@');
    std::string name = s.substr(0, at);
    std::string version = at == std::string::npos ? "" : s.substr(at);
    EXPECT_TRUE(name.rfind("twsftpc_", 0) == 0 || name == "twrch_get") << s;
    EXPECT_EQ(version, "@@TWSFTPC_1.0") << s;
    has_get |= name == "twrch_get";
    has_backend |= name == "twsftpc_twffa_backend";
    has_handler |= name == "twsftpc_twrch_handler";
  }
  EXPECT_TRUE(has_get && has_backend && has_handler);
  // The framework inside the library stays private.
  EXPECT_EQ(dlsym(lib()->dl, "twffa_register"), nullptr);
  EXPECT_EQ(dlsym(lib()->dl, "twffa_open"), nullptr);
}

// The generic entry point and the SFTP-specific one must hand out the same record, so the
// addresses are compared and not just the contents.
TEST(Library, HandlerRecord) {
  ASSERT_NE(lib(), nullptr);
  const twrch_handler *h = lib()->twrch_get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<const void *>(h), lib()->sftpc_twrch_handler());
  EXPECT_STREQ(h->runtime_type, "SFTP");
  EXPECT_EQ(h->caps, 0x23u);
}

// ---- the same checks against the fake server or an external one -------------

struct listing_entry {
  std::string name, path;
  bool folder = false;
  // -1 stands for a member the entry did not carry.
  long long size = -1, mtime_ms = -1;
  std::string text;  // the entry object as the host would pass it back
};

// Returns false unless the document is an object with a string `path` and an array `items`. Within
// an item, name, path and folder are taken as present, while size and mtime_ms are optional and
// keep their -1. Entries are appended, so `out` should start empty.
bool parse_listing(const std::string &doc, std::string &path, std::vector<listing_entry> &out) {
  tw_json::Document d;
  if (!tw_json::parse(doc.c_str(), d, false) || !d.IsObject()) return false;
  const tw_json::Value *p = tw_json::member(d, "path");
  const tw_json::Value *items = tw_json::member(d, "items");
  if (!p || !p->IsString() || !items || !items->IsArray()) return false;
  path = p->GetString();
  for (const auto &v : items->GetArray()) {
    listing_entry e;
    e.name = tw_json::member(v, "name")->GetString();
    e.path = tw_json::member(v, "path")->GetString();
    e.folder = tw_json::member(v, "folder")->IsTrue();
    if (const tw_json::Value *s = tw_json::member(v, "size")) e.size = s->GetInt64();
    if (const tw_json::Value *m = tw_json::member(v, "mtime_ms")) e.mtime_ms = m->GetInt64();
    // Writes the item out again as JSON text, so that a test can hand the same entry object back
    // to stream_url.
    tw_json::StringBuffer sb;
    tw_json::Writer w(sb);
    v.Accept(w);
    e.text = sb.GetString();
    out.push_back(e);
  }
  return true;
}

// The returned pointers refer into `kids`, so that vector has to outlive the result and stay
// unmodified.
std::vector<const node *> visible(const std::vector<node> &kids) {
  std::vector<const node *> v;
  for (const auto &k : kids)
    if (!is_hidden(k.name)) v.push_back(&k);
  return v;
}

// Runs each test once per parameter, "fake" or "external". SetUp picks the scenario and switches
// the library's transport to match. The library stays loaded for the whole process and the host's
// framework is global too, so both are put back in a known state around each test.
class Host : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    ASSERT_NE(lib(), nullptr) << (lib() ? "" : "cannot load " TW_HOSTSIM_LIBRARY);
    if (std::string(GetParam()) == "fake") {
      s = fake_scenario();
      ASSERT_EQ(lib()->use_fake(s.fake_tree_json().c_str()), 0) << lib()->last_error();
    } else {
      std::string why;
      // The server the environment names, else the test's own sshd.
      if (getenv("TW_HOSTSIM_SETTINGS") ? !external_scenario(s, why) : !own_server_scenario(s, why))
        TW_SKIP_UNLESS_SSHD(why);
      // An earlier "fake" test may have run in this process, so the transport is chosen explicitly
      // here.
      lib()->use_ssh();
    }
    h = lib()->twrch_get();
    backend = static_cast<const twffa_backend *>(lib()->ffa_backend());
    twffa_reset();
  }
  void TearDown() override {
    twffa_reset();
    // TearDown also runs after a failed assertion in SetUp, including the one for a library that
    // did not load, hence the check of lib().
    if (lib()) lib()->use_ssh();
  }

  // A folder's listing document matches the tree: byte for byte against the
  // fake server, entry by entry on the stated facts otherwise.
  void check_listing(const std::string &dir, const std::vector<node> &kids, const std::string &doc) {
    if (s.fake) {
      EXPECT_EQ(doc, expected_listing(s, dir, kids));
      return;
    }
    std::string path;
    std::vector<listing_entry> got;
    ASSERT_TRUE(parse_listing(doc, path, got)) << doc;
    EXPECT_EQ(path, dir);
    // A real server returns entries in an order the tree does not predict, so the counts are
    // compared first and each wanted entry is then looked up by name. Equal counts together with
    // those lookups also expose surplus entries.
    auto want = visible(kids);
    EXPECT_EQ(got.size(), want.size()) << doc;
    for (const node *n : want) {
      auto it = std::find_if(got.begin(), got.end(), [&](const listing_entry &e) { return e.name == n->name; });
      ASSERT_NE(it, got.end()) << n->name;
      EXPECT_EQ(it->path, join(dir, n->name));
      EXPECT_EQ(it->folder, n->folder) << n->name;
      if (!n->folder && s.size_of(*n) >= 0) {
        EXPECT_EQ(it->size, s.size_of(*n)) << n->name;
      }
      // The tree holds seconds and the listing milliseconds: 1600000100 becomes 1600000100000. An
      // mtime the tree does not state is -1 and is not compared.
      if (s.mtime_of(*n) >= 0) {
        EXPECT_EQ(it->mtime_ms, s.mtime_of(*n) * 1000) << n->name;
      }
    }
  }

  void check_item(const twffa_item *it, const std::string &dir, const node &n) {
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(std::string(twffa_item_name(it)), n.name);
    EXPECT_EQ(std::string(twffa_item_path(it)), join(dir, n.name));
    EXPECT_EQ(twffa_item_is_folder(it), n.folder ? 1 : 0);
    // A real server may report a size for a directory that the tree knows nothing about, so folder
    // sizes are compared against the fake server alone.
    if (!n.folder || s.fake) {
      EXPECT_EQ(twffa_item_size(it), s.size_of(n)) << n.name;
    }
    if (s.mtime_of(n) >= 0) {
      EXPECT_EQ(twffa_item_mtime_ms(it), s.mtime_of(n) * 1000) << n.name;
    }
  }

  scenario s;
  const twrch_handler *h = nullptr;
  const twffa_backend *backend = nullptr;
  // Shared by the handler calls of a test. The next call overwrites it, so a result needed later
  // must be copied first. As an array member it lets `sizeof out` give the full capacity of 1 MiB.
  char out[1 << 20];
};

INSTANTIATE_TEST_SUITE_P(Sources, Host, ::testing::Values("fake", "external"));

TEST_P(Host, Validate) {
  ASSERT_EQ(h->validate(nullptr, s.settings.c_str(), out, sizeof out), TWRCH_OK) << out;
  std::string doc = out;
  // 28 bytes of fixed prefix, 36 of ID and 2 for the closing quote and brace make 66, which puts
  // the closing pair at offset 64. The ID differs between runs, so its length is checked and not
  // its value.
  ASSERT_EQ(doc.size(), 28u + 36 + 2) << doc;
  EXPECT_EQ(doc.substr(0, 28), "{\"RuntimeType\":\"SFTP\",\"ID\":\"");
  EXPECT_EQ(doc.substr(64), "\"}");
  EXPECT_EQ(lib()->is_connected(), 0);

  std::string with_id = s.settings;
  // Inserts before the last character, so the settings text has to end with its closing brace,
  // without even a newline after it.
  with_id.insert(with_id.size() - 1, ",\"ID\":\"host-given\"");
  ASSERT_EQ(h->validate(nullptr, with_id.c_str(), out, sizeof out), TWRCH_OK);
  // Settings that already have an ID get an answer without one.
  EXPECT_STREQ(out, "{\"RuntimeType\":\"SFTP\"}");
}

// A null folder argument lists the configured root. After the folder listings the default session
// must be closed again, as a listing leaves no connection behind.
TEST_P(Host, ListFolders) {
  ASSERT_EQ(h->list(nullptr, s.settings.c_str(), nullptr, out, sizeof out), TWRCH_OK) << out;
  check_listing(s.root, s.tree, out);
  for (const auto &n : s.tree) {
    if (!n.folder || is_hidden(n.name)) continue;
    // Relative to the root, and absolute.
    ASSERT_EQ(h->list(nullptr, s.settings.c_str(), n.name.c_str(), out, sizeof out), TWRCH_OK) << out;
    check_listing(join(s.root, n.name), n.kids, out);
    std::string abs = join(s.root, n.name);
    ASSERT_EQ(h->list(nullptr, s.settings.c_str(), abs.c_str(), out, sizeof out), TWRCH_OK) << out;
    check_listing(abs, n.kids, out);
    EXPECT_EQ(lib()->is_connected(), 0);
  }
  // One byte too small: the code, and the size needed in a small document;
  // the retry with that size gets the same listing.
  ASSERT_EQ(h->list(nullptr, s.settings.c_str(), nullptr, out, sizeof out), TWRCH_OK);
  // Copied now because the calls below write into the same buffer.
  const std::string full = out;
  int n = (int)strlen(out);
  // Overwrites the old listing and its terminator. The exact comparison with `needed` can then
  // succeed only if the handler wrote and terminated the error document itself.
  memset(out, 'Z', (size_t)n + 1);
  // strlen leaves out the terminator, so a capacity of n is exactly one byte short and n + 1 is
  // the smallest that fits.
  EXPECT_EQ(h->list(nullptr, s.settings.c_str(), nullptr, out, n), TWRCH_E_BUFFER);
  char needed[80];
  snprintf(needed, sizeof needed, "{\"error\":\"buffer too small\",\"needed\":%d}", n + 1);
  EXPECT_STREQ(out, needed);
  ASSERT_EQ(h->list(nullptr, s.settings.c_str(), nullptr, out, n + 1), TWRCH_OK);
  EXPECT_EQ(std::string(out), full);
}

TEST_P(Host, StreamEntriesOfListings) {
  // Pairs each path with its node; the root has none, so nullptr stands for the tree itself.
  // Folders of 100 or more entries are left out, as the loop makes one stream_url call per entry.
  // The pointers refer into s.tree, which the test leaves alone.
  std::vector<std::pair<std::string, const node *>> folders = {{s.root, nullptr}};
  for (const auto &n : s.tree)
    if (n.folder && !is_hidden(n.name) && n.kids.size() < 100) folders.push_back({join(s.root, n.name), &n});
  int streamed = 0;
  for (const auto &f : folders) {
    ASSERT_EQ(h->list(nullptr, s.settings.c_str(), f.first.c_str(), out, sizeof out), TWRCH_OK) << out;
    std::string path;
    std::vector<listing_entry> entries;
    ASSERT_TRUE(parse_listing(out, path, entries));
    const std::vector<node> &kids = f.second ? f.second->kids : s.tree;
    for (const auto &e : entries) {
      auto n = std::find_if(kids.begin(), kids.end(), [&](const node &k) { return k.name == e.name; });
      ASSERT_NE(n, kids.end()) << e.name;
      // The entry goes back just as the listing gave it. Reusing `out` is fine here, since
      // parse_listing has already copied what the loop needs.
      int rc = h->stream_url(nullptr, s.settings.c_str(), e.text.c_str(), out, sizeof out);
      if (e.folder) {
        EXPECT_EQ(rc, TWRCH_E_NOTFOUND);
        EXPECT_STREQ(out, "{\"error\":\"entry is a folder: a folder has no stream URL\"}");
        continue;
      }
      ASSERT_EQ(rc, TWRCH_OK) << out;
      tw_json::StringBuffer sb;
      tw_json::Writer w(sb);
      std::string url = expected_url(s, e.path);
      // The answer is compared as text, so `url` must be written before `size`, with no further
      // members.
      w.StartObject();
      w.Key("url");
      w.String(url.data(), (rapidjson::SizeType)url.size());
      w.Key("size");
      w.Int64(s.size_of(*n));
      w.EndObject();
      EXPECT_EQ(std::string(out), sb.GetString());
      EXPECT_EQ(lib()->is_connected(), 0);
      ++streamed;
    }
  }
  // Guards against a pass in which the listings held no files and the loop checked nothing.
  EXPECT_GT(streamed, 0);
  // Download is not offered.
  EXPECT_EQ(h->download(nullptr, s.settings.c_str(), "{}", out, sizeof out), TWRCH_E_NOTSUPPORTED);
  EXPECT_STREQ(out, "{\"error\":\"SFTP has no download capability\"}");
}

// A failing call still leaves a JSON error document in the output buffer, next to its return code.
// For the missing folder only the start of that document is compared, so the wording of the
// message is left open.
TEST_P(Host, HandlerErrors) {
  EXPECT_EQ(h->validate(nullptr, "{\"UserName\":\"x\"}", out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"settings: HostName is required\"}");
  EXPECT_EQ(h->list(nullptr, "not json", nullptr, out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"settings: not JSON\"}");
  EXPECT_EQ(h->list(nullptr, s.settings.c_str(), "no-such-folder-here", out, sizeof out), TWRCH_E_NOTFOUND);
  EXPECT_EQ(std::string(out).rfind("{\"error\":", 0), 0u) << out;
  EXPECT_EQ(h->stream_url(nullptr, s.settings.c_str(), "{\"name\":\"x\"}", out, sizeof out), TWRCH_E_CONFIG);
  EXPECT_STREQ(out, "{\"error\":\"entry has no path\"}");
  EXPECT_EQ(lib()->is_connected(), 0);
}

// ---- the backend in the host's own framework --------------------------------

// Forwards to the library's backend and records what passes each page.
struct spy {
  // The list callback is a plain function, so what it records lives in statics. They survive from
  // one parameter run to the next and must be cleared before use.
  static inline const twffa_backend *real;
  static inline std::vector<std::string> cursors, next_cursors;
  static inline std::vector<size_t> counts;
  static inline std::vector<int> mores;
  static int list(void *ctx, const char *path, twffa_page *pg) {
    // The incoming cursor is recorded before the call; count, more and next_cursor are read after
    // it, once the backend has filled them in. "(none)" keeps a null cursor distinguishable from
    // an empty string.
    cursors.push_back(pg->cursor ? pg->cursor : "(none)");
    int rc = real->list(ctx, path, pg);
    counts.push_back(pg->count);
    mores.push_back(pg->more);
    next_cursors.push_back(pg->next_cursor ? pg->next_cursor : "(none)");
    return rc;
  }
};

TEST_P(Host, BackendRegistersAndOpens) {
  ASSERT_EQ(twffa_register(backend), 0) << twffa_last_error();
  EXPECT_STREQ(twffa_backend_id(0), "sftp");
  EXPECT_EQ(twffa_backend_caps(0), 0x13);
  // A rejected configuration must leave the default session unconnected, which the check after the
  // error text confirms.
  EXPECT_EQ(twffa_open("sftp", "{\"UserName\":\"x\"}"), TWFFA_BAD_CONFIG);
  EXPECT_STREQ(twffa_last_error(), "open 'sftp': bad_config");
  EXPECT_EQ(lib()->is_connected(), 0);
  ASSERT_EQ(twffa_open("sftp", s.settings.c_str()), 0) << twffa_last_error();
  // Over SSH the source is on a connection of the backend's own and the
  // client's default session stays closed; the fake server is the default
  // session's, which the open connects.
  EXPECT_EQ(lib()->is_connected(), s.fake ? 1 : 0);
  twffa_close();
  EXPECT_EQ(lib()->is_connected(), 0);
}

TEST_P(Host, PagesOfTheBigFolder) {
  const node *many = s.many();
  if (!many) GTEST_SKIP() << "the tree has no folder of 600 entries";
  // The copy keeps the context and the other callbacks of the real record. Replacing `list` sends
  // just the page requests through the spy, and the new id keeps the two backends apart. spy::real
  // has to be set before the first listing.
  twffa_backend b = *backend;
  b.id = "sftp-spy";
  spy::real = backend;
  spy::cursors.clear();
  spy::next_cursors.clear();
  spy::counts.clear();
  spy::mores.clear();
  b.list = spy::list;
  ASSERT_EQ(twffa_register(&b), 0);
  ASSERT_EQ(twffa_set_page_size(256), 0);
  ASSERT_EQ(twffa_open("sftp-spy", s.settings.c_str()), 0) << twffa_last_error();
  std::string dir = join(s.root, many->name);
  ASSERT_EQ(twffa_list(dir.c_str()), 0) << twffa_last_error();
  // The count grows as pages are added: 256, then 512, then 600, so the last page brings 88
  // entries. twffa_list_next returns 1 while more pages remain and 0 after the last. The cursors
  // recorded below are the offsets at which the second and third pages begin.
  EXPECT_EQ(twffa_count(), 256);
  EXPECT_EQ(twffa_list_next(), 1);
  EXPECT_EQ(twffa_count(), 512);
  EXPECT_EQ(twffa_list_next(), 0);
  EXPECT_EQ(twffa_count(), 600);
  EXPECT_EQ(twffa_rejected(), 0);
  EXPECT_EQ(spy::cursors, (std::vector<std::string>{"(none)", "256", "512"}));
  EXPECT_EQ(spy::next_cursors, (std::vector<std::string>{"256", "512", ""}));
  EXPECT_EQ(spy::counts, (std::vector<size_t>{256, 256, 88}));
  EXPECT_EQ(spy::mores, (std::vector<int>{1, 1, 0}));
  // The fake server keeps the order of the tree, so entries are compared by index. For a real
  // server they are found by name.
  if (s.fake) {
    for (int i = 0; i < 600; ++i) check_item(twffa_item_at(i), dir, many->kids[i]);
  } else {
    for (const auto &n : many->kids) {
      int found = -1;
      for (int i = 0; i < twffa_count(); ++i)
        if (n.name == twffa_item_name(twffa_item_at(i))) found = i;
      ASSERT_GE(found, 0) << n.name;
      check_item(twffa_item_at(found), dir, n);
    }
  }

  // The listing result decodes back into the same entries.
  std::string result = twffa_result_json();
  ASSERT_EQ(twffa_decode(result.c_str()), 0);
  EXPECT_EQ(twffa_count(), 600);
  std::string again = twffa_result_json();
  // 10 is the length of "sftp-spy" with its two quotes. The backend label is the one difference
  // allowed between the original and the decoded result.
  result.replace(result.find("\"sftp-spy\""), 10, "\"decoded\"");
  EXPECT_EQ(again, result);

  // Cancelling: the next page is refused, the entries kept so far stay.
  ASSERT_EQ(twffa_list(dir.c_str()), 0);
  twffa_cancel();
  // Success is already reported as 1 or 0, so a failure comes back as the negated code.
  EXPECT_EQ(twffa_list_next(), -TWFFA_CANCELLED);
  EXPECT_STREQ(twffa_last_error(), "cancelled");
  EXPECT_EQ(twffa_count(), 256);
  EXPECT_EQ(twffa_list_all(dir.c_str()), 0);  // a new listing starts normally
  EXPECT_EQ(twffa_count(), 600);
  // A backend page asked while the flag is up hands back nothing.
  twffa_item items[8] = {};
  // This page goes straight to the backend without the framework, so the test fills in the item
  // sizes and the -1 values for unknown facts itself.
  for (auto &it : items) {
    it.struct_size = sizeof(twffa_item);
    it.size = it.mtime_ms = -1;
  }
  volatile int cancel = 1;
  twffa_page pg = {};
  pg.struct_size = sizeof(twffa_page);
  pg.items = items;
  pg.cap = 8;
  pg.cancel = &cancel;
  EXPECT_EQ(backend->list(backend->ctx, dir.c_str(), &pg), TWFFA_CANCELLED);
  EXPECT_EQ(pg.count, 0u);
  // The items were zeroed, so a name that is still null shows that the backend did not fill the
  // first one.
  EXPECT_EQ(items[0].name, nullptr);
}

TEST_P(Host, ListingResultStatAndLocators) {
  ASSERT_EQ(twffa_register(backend), 0);
  ASSERT_EQ(twffa_open("sftp", s.settings.c_str()), 0) << twffa_last_error();
  const node *music = nullptr;
  // Takes the first folder that is neither empty nor large, because the loop below makes a stat
  // and a locator call per entry. In the built-in tree this is "music".
  for (const auto &n : s.tree)
    if (n.folder && n.kids.size() < 100 && !n.kids.empty()) music = music ? music : &n;
  ASSERT_NE(music, nullptr);
  std::string dir = join(s.root, music->name);
  ASSERT_EQ(twffa_list_all(dir.c_str()), 0) << twffa_last_error();
  auto want = visible(music->kids);
  ASSERT_EQ(twffa_count(), (int)want.size());
  // The framework's result states unknown values as -1, where the handler's listing leaves them
  // out. The folder "sub", for example, gives "size":-1 and, with the fake server's default time,
  // "mtime_ms":1600000000000.
  if (s.fake) {
    std::string items;
    for (size_t i = 0; i < want.size(); ++i) {
      const node &n = *want[i];
      char buf[96];
      snprintf(buf, sizeof buf, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld}", n.folder ? "true" : "false",
               s.size_of(n), s.mtime_of(n) * 1000);
      items += (i ? "," : "") + std::string("{\"name\":") + client_escaped(n.name) +
               ",\"path\":" + client_escaped(join(dir, n.name)) + buf;
    }
    // The framework writes control bytes in upper-case hex.
    for (size_t p; (p = items.find("\\u0009")) != std::string::npos;) items.replace(p, 6, "\\t");
    EXPECT_EQ(std::string(twffa_result_json()),
              "{\"backend\":\"sftp\",\"path\":" + client_escaped(dir) + ",\"count\":" + std::to_string(want.size()) +
                  ",\"more\":false,\"rejected\":0,\"items\":[" + items + "]}");
  }
  for (size_t i = 0; i < want.size(); ++i) {
    // Stays null when no entry has the wanted name; check_item then reports that as a failure.
    const twffa_item *it = nullptr;
    for (int k = 0; k < twffa_count(); ++k)
      if (want[i]->name == twffa_item_name(twffa_item_at(k))) it = twffa_item_at(k);
    check_item(it, dir, *want[i]);
    // Stat of the same path gives the same facts.
    std::string p = join(dir, want[i]->name);
    twffa_item got = {};
    ASSERT_EQ(twffa_get(p.c_str(), &got), 0) << twffa_last_error();
    check_item(&got, dir, *want[i]);
    EXPECT_EQ(got.struct_size, sizeof(twffa_item));
    const char *loc = twffa_locator(p.c_str());
    ASSERT_NE(loc, nullptr) << twffa_last_error();
    EXPECT_EQ(std::string(loc), expected_url(s, p));
  }
  // With a null item pointer the outcome is read from the return code and the result JSON, where a
  // missing entry appears as a null item.
  EXPECT_EQ(twffa_get(join(dir, "no-such-entry").c_str(), nullptr), TWFFA_NOT_FOUND);
  EXPECT_STREQ(twffa_result_json(), "{\"backend\":\"sftp\",\"item\":null}");
  // The item returned for "/" has a slash in its name. The framework rejects it as invalid and
  // reports a transport error, not a missing entry.
  EXPECT_EQ(twffa_get("/", nullptr), TWFFA_TRANSPORT);
  EXPECT_STREQ(twffa_last_error(), "stat returned an invalid item: name contains '/'");
  // The root stands in for an empty path.
  const char *loc = twffa_locator("");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(std::string(loc), expected_url(s, s.root));
}

}  // namespace
