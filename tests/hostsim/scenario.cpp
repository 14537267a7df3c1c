/*
 * Builds the server trees the tests compare against and the text the answers are expected to have.
 * A scenario pairs the client's settings JSON with a tree of nodes. It comes from the built-in
 * tree for the fake server, from files the environment names for an external one, or from a local
 * sshd that serves the built-in tree from disk. parse_address reads host, port, user and root back
 * out of the settings, so it has to run once they are set. The escaping and URL helpers spell out
 * the expected bytes without calling the library under test.
 */
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/tw_json.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace hostsim {

namespace {

// Must equal the time the library's fake server gives an entry without an mtime, because mtime_of
// feeds it into byte-for-byte comparisons.
constexpr long long k_fake_default_mtime = 1600000000;

// Recurses into folders and leaves out facts the node does not state. `children` is written even
// for an empty folder, since its presence is what tells a folder from a file.
void write_node(tw_json::Writer &w, const node &n) {
  w.StartObject();
  w.Key("name");
  w.String(n.name.data(), (rapidjson::SizeType)n.name.size());
  if (n.folder) {
    w.Key("children");
    w.StartArray();
    for (const auto &k : n.kids) write_node(w, k);
    w.EndArray();
  }
  if (n.size >= 0) {
    w.Key("size");
    w.Int64(n.size);
  }
  if (n.mtime >= 0) {
    w.Key("mtime");
    w.Int64(n.mtime);
  }
  if (n.has_text) {
    w.Key("text");
    w.String(n.text.data(), (rapidjson::SizeType)n.text.size());
  }
  w.EndObject();
}

// The reverse of write_node. It sets just the fields it finds, so `n` must be freshly constructed.
// A missing name at any depth fails the whole read, while an optional member of the wrong type is
// ignored.
bool read_node(const tw_json::Value &v, node &n) {
  const tw_json::Value *name = tw_json::member(v, "name");
  if (!name || !name->IsString()) return false;
  n.name.assign(name->GetString(), name->GetStringLength());
  if (const tw_json::Value *c = tw_json::member(v, "children"); c && c->IsArray()) {
    n.folder = true;
    for (const auto &k : c->GetArray()) {
      node kid;
      if (!read_node(k, kid)) return false;
      n.kids.push_back(kid);
    }
  }
  if (const tw_json::Value *s = tw_json::member(v, "size"); s && s->IsInt64()) n.size = s->GetInt64();
  if (const tw_json::Value *m = tw_json::member(v, "mtime"); m && m->IsInt64()) n.mtime = m->GetInt64();
  if (const tw_json::Value *t = tw_json::member(v, "text"); t && t->IsString()) {
    n.has_text = true;
    n.text.assign(t->GetString(), t->GetStringLength());
  }
  return true;
}

bool read_file(const char *path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

node file(const std::string &name, long long size, long long mtime = -1) {
  node n;
  n.name = name;
  n.size = size;
  n.mtime = mtime;
  return n;
}

// Leaves size unset; size_of derives it from the text, so "hello" counts as 5 bytes.
node text_file(const std::string &name, const std::string &text) {
  node n;
  n.name = name;
  n.has_text = true;
  n.text = text;
  return n;
}

node folder(const std::string &name, std::vector<node> kids) {
  node n;
  n.name = name;
  n.folder = true;
  n.kids = std::move(kids);
  return n;
}

// Fields missing from the settings keep the scenario's defaults, as does an empty Path. ServerPort
// may be a number or a string, so 2222 and "2222" give the same port.
void parse_address(scenario &s) {
  tw_json::Document d;
  if (!tw_json::parse(s.settings.c_str(), d, true) || !d.IsObject()) return;
  if (const tw_json::Value *h = tw_json::member(d, "HostName"); h && h->IsString()) s.host = h->GetString();
  if (const tw_json::Value *u = tw_json::member(d, "UserName"); u && u->IsString()) s.user = u->GetString();
  if (const tw_json::Value *p = tw_json::member(d, "ServerPort")) {
    if (tw_json::is_integer(*p)) s.port = (int)tw_json::low32(*p);
    else if (p->IsString() && p->GetString()[0]) s.port = atoi(p->GetString());
  }
  if (const tw_json::Value *r = tw_json::member(d, "Path"); r && r->IsString() && r->GetString()[0])
    s.root = r->GetString();
}

}  // namespace

std::string scenario::fake_tree_json() const {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("root");
  w.StartArray();
  // Wraps the tree in one folder named after the root without its leading slash: "/srv" becomes
  // "srv". The root is therefore expected to be a slash and a single folder name.
  node top = folder(root.substr(1), tree);
  write_node(w, top);
  w.EndArray();
  w.EndObject();
  return sb.GetString();
}

// A stated size wins over the length of the text; -1 means the tree does not say, as for folders
// without a size.
long long scenario::size_of(const node &n) const {
  if (n.size >= 0) return n.size;
  if (n.has_text) return (long long)n.text.size();
  return -1;
}

long long scenario::mtime_of(const node &n) const {
  if (n.mtime >= 0) return n.mtime;
  return fake ? k_fake_default_mtime : -1;
}

// The 600 matches the page counts the paging test expects; without such a folder that test is
// skipped.
const node *scenario::many() const {
  for (const auto &n : tree)
    if (n.folder && n.kids.size() == 600) return &n;
  return nullptr;
}

scenario fake_scenario() {
  scenario s;
  s.fake = true;
  s.settings =
      "{\"HostName\":\"media.example\",\"ServerPort\":2222,\"UserName\":\"host\",\"Password\":\"pw\","
      "\"Path\":\"/srv\"}";
  std::vector<node> many;
  char buf[16];
  for (int i = 0; i < 600; ++i) {
    // Number, size and time all follow the index: e007.ogg has 7 bytes and the time 1700000007.
    // Entries that got swapped or repeated between pages therefore show up.
    snprintf(buf, sizeof buf, "e%03d.ogg", i);
    many.push_back(file(buf, i, 1700000000 + i));
  }
  // Covers the awkward cases: a name with a quote and a tab for the escaping, a hidden name, a
  // name outside ASCII, empty folders, and files both with and without a stated time.
  s.tree = {
      folder("music", {file("a.mp3", 1234, 1600000100), text_file("quote\"tab\t.flac", "hello"),
                       file(".hidden", 1), folder("sub", {}), file("\xE2\x82\xAC" "uro.mp3", 77)}),
      folder("many", many),
      text_file("top.txt", "top"),
      folder("empty", {}),
  };
  parse_address(s);
  return s;
}

// Needs the settings file and either a tree file or a folder to fill; the tree file wins if both
// are set. On failure `why` holds the reason.
bool external_scenario(scenario &s, std::string &why) {
  const char *sp = getenv("TW_HOSTSIM_SETTINGS");
  if (!sp || !*sp) {
    why = "TW_HOSTSIM_SETTINGS is not set";
    return false;
  }
  const char *tp = getenv("TW_HOSTSIM_TREE");
  const char *mp = getenv("TW_HOSTSIM_MATERIALIZE");
  if ((!tp || !*tp) && (!mp || !*mp)) {
    why = "neither TW_HOSTSIM_TREE nor TW_HOSTSIM_MATERIALIZE is set";
    return false;
  }
  s = scenario();
  s.fake = false;
  if (!read_file(sp, s.settings)) {
    why = std::string("cannot read ") + sp;
    return false;
  }
  if (!tp || !*tp) {
    // The tree is written once per process. The error is static as well, so later calls report the
    // same failure without trying again. The settings' Path has to lead the server to the folder
    // written here.
    static bool written = false;
    static std::string write_error;
    s.tree = fake_scenario().tree;
    if (!written) {
      written = true;
      materialize(s.tree, mp, write_error);
    }
    if (!write_error.empty()) {
      why = write_error;
      return false;
    }
    parse_address(s);
    return true;
  }
  std::string tree;
  if (!read_file(tp, tree)) {
    why = std::string("cannot read ") + tp;
    return false;
  }
  tw_json::Document d;
  const tw_json::Value *root = nullptr;
  // `root` points into `d`, so the document must live until the loop below is done.
  if (!tw_json::parse(tree.c_str(), d, true) || !(root = tw_json::member(d, "root")) || !root->IsArray()) {
    why = std::string(tp) + " is not a tree document";
    return false;
  }
  // These entries are the contents of the root folder itself, unlike in fake_tree_json, where the
  // array holds the root folder as its single entry.
  for (const auto &v : root->GetArray()) {
    node n;
    if (!read_node(v, n)) {
      why = std::string(tp) + " has an entry without a name";
      return false;
    }
    s.tree.push_back(n);
  }
  parse_address(s);
  return true;
}

bool own_server_scenario(scenario &s, std::string &why) {
  // One sshd for the process, serving the built-in tree written into a
  // folder of its own; both end with the process.
  struct own_server {
    tw_test::temp_dir tmp;  // goes after the server
    sshd_server srv;
    std::string dir, error;
    // Each step runs only while `error` is empty, so the first failure is the one reported and the
    // server is not started without a complete tree.
    own_server() {
      error = sshd_unavailable_reason();
      if (error.empty() && !tmp.make("tw-hostsim")) error = "cannot make a folder for the served tree";
      if (!error.empty()) return;
      dir = tmp.path();
      chmod(dir.c_str(), 0755);
      if (mkdir((dir + "/srv").c_str(), 0755) != 0) error = "cannot make " + dir + "/srv";
      if (error.empty()) materialize(fake_scenario().tree, dir + "/srv", error);
      sshd_options o;
      o.authorized_keys = tw_test::key_fixture("ed25519.pub");
      if (error.empty() && !srv.start(o)) error = srv.error();
    }
    ~own_server() { srv.stop(); }
  };
  // Constructed on the first call. A failed setup is kept too, so later tests get the same reason
  // at once.
  static own_server own;
  if (!own.error.empty()) {
    why = own.error;
    return false;
  }
  // The JSON writer escapes the line breaks of the private key. That key pairs with the public key
  // the server was given as authorized.
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  const std::string pem = tw_test::key_fixture("ed25519"), path = own.dir + "/srv", fp = own.srv.fingerprint();
  w.StartObject();
  w.Key("HostName");
  w.String("127.0.0.1");
  w.Key("ServerPort");
  w.Int(own.srv.port());
  w.Key("UserName");
  w.String(sshd_login_user().c_str());
  w.Key("PrivateKey");
  w.String(pem.c_str());
  w.Key("HostFingerprint");
  w.String(fp.c_str());
  w.Key("Path");
  w.String(path.c_str());
  w.EndObject();
  s = scenario();
  s.fake = false;
  s.settings = sb.GetString();
  s.tree = fake_scenario().tree;
  parse_address(s);
  return true;
}

// `dir` must already exist. Folders that are there are reused and files are overwritten, so it can
// run again on the same place. `why` is set only on failure, and callers rely on it staying empty
// otherwise.
bool materialize(const std::vector<node> &tree, const std::string &dir, std::string &why) {
  for (const auto &n : tree) {
    std::string p = dir + "/" + n.name;
    if (n.folder) {
      if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + p;
        return false;
      }
      if (!materialize(n.kids, p, why)) return false;
    } else {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        why = "cannot write " + p;
        return false;
      }
      // A file without text gets as many 'x' bytes as its size states, 1234 for a.mp3, or none
      // when no size is stated.
      std::string body = n.has_text ? n.text : std::string((size_t)(n.size > 0 ? n.size : 0), 'x');
      bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size();
      close(fd);
      if (!ok) {
        why = "cannot write " + p;
        return false;
      }
    }
    // Comes after the recursion because creating entries in a folder changes that folder's own
    // time.
    if (n.mtime >= 0) {
      struct timeval tv[2] = {{(time_t)n.mtime, 0}, {(time_t)n.mtime, 0}};
      utimes(p.c_str(), tv);
    }
  }
  return true;
}

bool is_hidden(const std::string &name) {
  return !name.empty() && (name[0] == '$' || name[0] == '.' || name[0] == '@');
}

// The special case keeps "/" from producing a double slash: "/" and "a" give "/a", "/srv" and "a"
// give "/srv/a".
std::string join(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string client_escaped(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c >= 0x01 && c <= 0x1F) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += (char)c;
    }
  }
  return o + "\"";
}

// Compared as text, so the order of the members matters. Unknown sizes and times are left out
// altogether, not written as -1.
std::string expected_item(const scenario &s, const std::string &dir, const node &n) {
  std::string o = "{\"name\":" + client_escaped(n.name) + ",\"path\":" + client_escaped(join(dir, n.name)) +
                  ",\"folder\":" + (n.folder ? "true" : "false");
  long long size = s.size_of(n);
  if (size >= 0) o += ",\"size\":" + std::to_string(size);
  long long mt = s.mtime_of(n);
  if (mt >= 0) o += ",\"mtime_ms\":" + std::to_string(mt * 1000);
  return o + "}";
}

std::string expected_listing(const scenario &s, const std::string &dir, const std::vector<node> &kids) {
  std::string o = "{\"path\":" + client_escaped(dir) + ",\"items\":[";
  // A flag and not an index decides on the comma, since a hidden first entry would otherwise leave
  // a stray one.
  bool first = true;
  for (const auto &k : kids) {
    if (is_hidden(k.name)) continue;
    if (!first) o += ",";
    first = false;
    o += expected_item(s, dir, k);
  }
  return o + "]}";
}

// RFC 3986 percent-encoding of every byte outside the unreserved set and
// the bytes of `keep`.
std::string pct(const std::string &t, const std::string &keep) {
  std::string o;
  for (unsigned char c : t) {
    if (isalnum(c) || strchr("-._~", c) || (c && keep.find((char)c) != std::string::npos)) {
      o += (char)c;
    } else {
      char b[4];
      // `c` is unsigned, so a byte gives exactly two hex digits: the euro sign's bytes E2 82 AC
      // become %E2%82%AC.
      snprintf(b, sizeof b, "%%%02X", c);
      o += b;
    }
  }
  return o;
}

std::string expected_url(const scenario &s, const std::string &path) {
  // A host with a colon is an IPv6 literal and goes in brackets with its colons kept: ::1 becomes
  // [::1].
  std::string h = s.host.find(':') != std::string::npos ? "[" + pct(s.host, ":") + "]" : pct(s.host, "");
  // Port 22 is the SSH default and 0 means unset, so both are left out; 2222 gives ":2222".
  std::string port = (s.port != 0 && s.port != 22) ? ":" + std::to_string((unsigned)s.port) : "";
  std::string user = s.user.empty() ? "" : pct(s.user, "") + "@";
  return "sftp://" + user + h + port + pct(path, "/");
}

}  // namespace hostsim
