// A 50,000-entry folder (the client's entry cap), on the fake server and on a
// local OpenSSH sshd: the time of one listing, of twsftpc_item_json at the
// first, middle and last index beside the whole-listing parse it replaced
// (the reference, run interleaved), of walking every item, and of paging the
// whole folder through the folder backend 256 entries at a time.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sftp/client/sftpc_internal.h"
#include "twffa_host.h"
// The test sshd fixture: one implementation for tests and benchmarks.
#include "../tests/support/sshd_fixture.h"
#include "../tests/support/sshd_fixture.cpp"

namespace {

using clk = std::chrono::steady_clock;
// The fake tree, the sshd folder and the expected listing length all follow from this number, so
// changing it here resizes every measurement. The names run from file-000000.mp3 to
// file-049999.mp3.
constexpr int k_entries = 50000;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// Collects the samples of one measurement. print sorts them in place and takes the element at
// index size / 2: the second of 3 runs, the third of 5, the upper middle one for an even count. It
// needs at least one sample, since it reads the front and the back.
struct figure {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  void print(const char *label, const char *unit) {
    std::sort(v.begin(), v.end());
    printf("  %-44s median %10.3f %s  (range %.3f .. %.3f, %zu runs)\n", label, v[v.size() / 2], unit, v.front(),
           v.back(), v.size());
  }
};

// The item text as it was made before the index: the whole listing parsed
// and item i written back.
std::string item_by_full_parse(int i) {
  // Works on the text of the current listing, so twsftpc_list must have succeeded first. Each
  // failure gives an empty string, which the caller then reports as a difference.
  tw_json::Document doc;
  if (!tw_json::parse(twsftpc_list_json(), doc, false)) return "";
  const tw_json::Value *items = tw_json::member(doc, "items");
  // The cast also catches a negative index: as unsigned it is far larger than any array and is
  // refused here.
  if (!items || !items->IsArray() || items->Size() <= static_cast<unsigned>(i)) return "";
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  (*items)[static_cast<rapidjson::SizeType>(i)].Accept(w);
  return sb.GetString();
}

// Everything measured on one server; `connect` opens the session (again).
void bench_folder(const char *where, const std::string &folder, const std::string &settings,
                  int (*connect)(const std::string &)) {
  printf("%s: folder of %d entries\n", where, k_entries);
  if (connect(settings) != 0) {
    printf("  connect failed: %s\n", twsftpc_last_error());
    return;
  }
  figure list;
  for (int r = 0; r < 3; ++r) {
    auto t0 = clk::now();
    int n = twsftpc_list(folder.c_str());
    list.add(ms_since(t0));
    // A short or failed listing ends the run for this server, because the indices used below
    // assume that all k_entries items are there.
    if (n != k_entries) {
      printf("  list gave %d: %s\n", n, twsftpc_last_error());
      return;
    }
  }
  list.print("twsftpc_list", "ms");
  printf("  listing text: %zu bytes\n", strlen(twsftpc_list_json()));

  // With 50,000 entries these are the indices 0, 25000 and 49999, which show whether the cost
  // depends on the position in the listing.
  for (int idx : {0, k_entries / 2, k_entries - 1}) {
    figure now, ref;
    for (int r = 0; r < 5; ++r) {
      auto t0 = clk::now();
      const int calls = 1000;
      for (int c = 0; c < calls; ++c) twsftpc_item_json(idx);
      // Milliseconds for the whole batch become microseconds per call: 0.5 ms for 1000 calls is
      // 0.5 us. One call alone would be too short to time well.
      now.add(ms_since(t0) * 1000.0 / calls);
      t0 = clk::now();
      std::string old = item_by_full_parse(idx);
      ref.add(ms_since(t0) * 1000.0);
      // The comparison comes after both samples are stored, so it adds nothing to either figure.
      if (old != twsftpc_item_json(idx)) printf("  item %d differs from the reference text\n", idx);
    }
    char label[64];
    snprintf(label, sizeof label, "twsftpc_item_json(%d)", idx);
    now.print(label, "us");
    snprintf(label, sizeof label, "  reference: whole-listing parse (%d)", idx);
    ref.print(label, "us");
  }
  figure walk;
  for (int r = 0; r < 3; ++r) {
    auto t0 = clk::now();
    size_t bytes = 0;
    for (int i = 0; i < k_entries; ++i) bytes += strlen(twsftpc_item_json(i));
    walk.add(ms_since(t0));
    if (bytes == 0) printf("  walk gave nothing\n");
  }
  walk.print("walk of every item with twsftpc_item_json", "ms");

  // The folder backend through the framework: open, then every page.
  twffa_reset();
  twffa_register(static_cast<const twffa_backend *>(twsftpc_twffa_backend()));
  figure pages, first;
  int npages = 0, count = 0;
  // Each round opens the backend again and starts the clock only afterwards, so connecting is not
  // part of the page times.
  for (int r = 0; r < 3; ++r) {
    if (twffa_open("sftp", settings.c_str()) != 0) {
      printf("  backend open failed: %s\n", twffa_last_error());
      return;
    }
    auto t0 = clk::now();
    int rc = twffa_list(folder.c_str());
    first.add(ms_since(t0));
    npages = 1;
    // The first page is already counted, and both figures share one start time, so "every page"
    // includes the first. At 256 entries a page the full folder takes 196 pages: 195 full ones
    // make 49,920 entries, and the last holds 80.
    while (rc == 0 && twffa_more()) {
      if (twffa_list_next() < 0) break;
      ++npages;
    }
    pages.add(ms_since(t0));
    count = twffa_count();
    twffa_close();
  }
  first.print("backend: first page", "ms");
  pages.print("backend: every page", "ms");
  printf("  backend: %d pages, %d entries\n", npages, count);
  twffa_reset();
  twsftpc_disconnect();
}

int connect_json(const std::string &s) { return twsftpc_connect_json(s.c_str()); }

std::string fake_tree() {
  std::string t = R"({"root":[{"name":"many","children":[)";
  char e[96];
  for (int i = 0; i < k_entries; ++i) {
    // The longest entry, with its leading comma, is 40 characters, well inside the buffer. The
    // zero padding makes name order equal to number order.
    snprintf(e, sizeof e, R"(%s{"name":"file-%06d.mp3","size":%d})", i ? "," : "", i, 1000 + i);
    t += e;
  }
  return t + "]}]}";
}

// The result includes the surrounding quotes, so callers put it straight after the colon. Line
// breaks in a private key come out as escapes, which JSON needs.
std::string json_escape(const std::string &s) {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return sb.GetString();
}

}  // namespace

int main() {
  if (twsftpc_use_fake(fake_tree().c_str()) != 0) {
    printf("fake tree refused\n");
    return 1;
  }
  bench_folder("fake server", "/many", R"({"HostName":"fake","UserName":"u","Password":"p"})", connect_json);

  std::string why = sshd_unavailable_reason();
  if (!why.empty()) {
    printf("sshd: skipped (%s)\n", why.c_str());
    return 0;
  }
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tw-bench-big-XXXXXX";
  std::string keydir = mkdtemp(tmpl) ? tmpl : "";
  std::string pub, keypath = keydir.empty() ? "" : sshd_make_user_key(keydir, &pub);
  if (keypath.empty()) {
    printf("sshd: skipped (no user key)\n");
    return 0;
  }
  std::ifstream kf(keypath);
  std::stringstream key;
  key << kf.rdbuf();
  std::string folder;
  sshd_options o;
  o.authorized_keys = pub;
  // The folder's path depends on the server's directory, known only once the fixture calls this.
  // It is stored through the reference for the bench_folder call after the start.
  o.setup = [&folder](sshd_server &s) {
    folder = s.dir() + "/many";
    int st = -1;
    // The format %06g pads like the fake tree's names and stays free of exponents up to 999999.
    // xargs splits the names over as many touch commands as the argument limit demands.
    sshd_run("mkdir -p '" + folder + "' && cd '" + folder + "' && seq -f 'file-%06g.mp3' 0 " +
                 std::to_string(k_entries - 1) + " | xargs touch",
             &st);
    return st == 0;
  };
  sshd_server srv;
  if (!srv.start(o)) {
    printf("sshd: skipped (%s)\n", srv.error().c_str());
    return 0;
  }
  // Replaces the fake server chosen at the start, so it must come before the second bench_folder
  // connects.
  twsftpc_use_ssh();
  struct passwd *pw = getpwuid(getuid());
  std::string user = pw ? pw->pw_name : "root";
  std::string settings = R"({"HostName":"127.0.0.1","ServerPort":)" + std::to_string(srv.port()) +
                         R"(,"UserName":)" + json_escape(user) + R"(,"PrivateKey":)" + json_escape(key.str()) +
                         R"(,"TimeoutMs":60000})";
  bench_folder("sshd", folder, settings, connect_json);
  srv.stop();
  sshd_run("rm -rf '" + keydir + "'");
  return 0;
}
