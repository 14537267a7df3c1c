// The handler and the backend against the real server: builds a folder tree
// on disk, serves it with OpenSSH's sshd on loopback, and runs the host
// simulator's checks (validate, list, stream, paging, locators) against it
// through the shared library, as the host would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sshd_fixture.h"
#include "test_files.h"
#include "base/tw_json.h"

namespace {

// One entry of the tree: made on disk and described for the simulator.
struct maker {
  // Folder on disk that holds the tree. The `dir` arguments are appended to it as they stand: ""
  // for the top, "/music" for a folder below it.
  std::string base;
  tw_json::StringBuffer sb;
  // The writer keeps a reference to `sb`, so `sb` has to be declared, and thereby constructed,
  // before it.
  tw_json::Writer w{sb};
  // Collects failures of mkdir and utimensat. After the first one the && skips the later calls,
  // and the test asserts it once when the tree is done.
  bool ok = true;

  // Creates the file and adds its JSON object to the folder opened last. A negative `mtime` leaves
  // the file's time alone and out of the description; size and text are described only where their
  // flags are set.
  void file(const std::string& dir, const std::string& name, const std::string& content,
            long long mtime, bool state_size, bool state_text) {
    std::string p = base + dir + "/" + name;
    // The temporary stream closes at the end of this statement. Were it still open, its later
    // flush would overwrite the time set below.
    std::ofstream(p, std::ios::binary) << content;
    if (mtime >= 0) {
      timespec ts[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
      ok = ok && utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
    }
    w.StartObject();
    w.Key("name");
    w.String(name.data(), (unsigned)name.size());
    if (state_size) {
      w.Key("size");
      w.Int64((long long)content.size());
    }
    if (mtime >= 0) {
      w.Key("mtime");
      w.Int64(mtime);
    }
    if (state_text) {
      w.Key("text");
      w.String(content.data(), (unsigned)content.size());
    }
    w.EndObject();
  }
  // Leaves the "children" array open, so what follows is nested in it until the matching
  // close_folder. The JSON nests by call order and the disk by `dir`, so the two agree only if
  // callers pass the folder they opened last.
  void open_folder(const std::string& dir, const std::string& name) {
    ok = ok && mkdir((base + dir + "/" + name).c_str(), 0755) == 0;
    w.StartObject();
    w.Key("name");
    w.String(name.data(), (unsigned)name.size());
    w.Key("children");
    w.StartArray();
  }
  void close_folder() {
    w.EndArray();
    w.EndObject();
  }
};

TEST(hostsim_ssh, HandlerAndBackendAgainstTheRealServer) {
  std::string sim = std::string(TW_BINARY_DIR) + "/tests/test_hostsim_hostsim";
  if (access(sim.c_str(), X_OK) != 0) GTEST_SKIP() << "host simulator not built: " << sim;

  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-e2e-host"));
  const std::string& work = tmp.path();
  chmod(work.c_str(), 0755);
  ASSERT_EQ(mkdir((work + "/srv").c_str(), 0755), 0);

  maker m;
  m.base = work + "/srv";
  m.w.StartObject();
  m.w.Key("root");
  m.w.StartArray();
  m.open_folder("", "music");
  m.file("/music", "a.mp3", std::string(1234, 'a'), 1600000100, true, false);
  m.file("/music", "quote\"tab\t.flac", "hello", -1, true, true);
  m.file("/music", ".hidden", "h", -1, true, false);
  m.open_folder("/music", "sub");
  m.close_folder();
  m.file("/music", "\xE2\x82\xAC" "uro.mp3", std::string(77, 'e'), -1, true, false);
  m.close_folder();
  m.open_folder("", "many");
  // Size and time follow from the index, so each entry differs from its neighbours: e000.ogg is
  // empty with time 1700000000, and e599.ogg has 599 bytes and time 1700000599.
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%03d.ogg", i);
    m.file("/many", name, std::string((size_t)i, 'm'), 1700000000 + i, true, false);
  }
  m.close_folder();
  m.file("", "top.txt", "top", -1, true, true);
  m.open_folder("", "empty");
  m.close_folder();
  m.w.EndArray();
  m.w.EndObject();
  ASSERT_TRUE(m.ok) << "could not build the tree";
  std::ofstream(work + "/tree.json") << m.sb.GetString();

  sshd_options o;
  o.authorized_keys = tw_test::key_fixture("ed25519.pub");
  sshd_server srv;
  TW_START_SSHD(srv, o);

  // The settings can be written only now, because port and fingerprint come from the running
  // server.
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  std::string pem = tw_test::key_fixture("ed25519");
  std::string path = work + "/srv";
  w.StartObject();
  w.Key("HostName");
  w.String("127.0.0.1");
  w.Key("ServerPort");
  w.Int(srv.port());
  w.Key("UserName");
  w.String("root");
  w.Key("PrivateKey");
  w.String(pem.c_str());
  w.Key("HostFingerprint");
  w.String(srv.fingerprint().c_str());
  w.Key("Path");
  w.String(path.c_str());
  w.EndObject();
  {
    // The inner block closes the file, so its content is on disk before the simulator reads it.
    std::ofstream f(work + "/settings.json");
    f << sb.GetString();
  }
  chmod((work + "/settings.json").c_str(), 0600);

  // Starts as a failure, so a run that never sets a status cannot pass.
  int st = -1;
  std::string out = sshd_run("TW_HOSTSIM_SETTINGS='" + work + "/settings.json' TW_HOSTSIM_TREE='" +
                                 work + "/tree.json' '" + sim +
                                 "' --gtest_filter='Sources/Host.*/1' 2>&1",
                             &st);
  EXPECT_EQ(st, 0) << out;
  // The exit status alone is not enough, since a filter that matches no test also ends with 0. The
  // count must follow when host cases are added or removed.
  EXPECT_NE(out.find("[  PASSED  ] 7 tests."), std::string::npos) << out;
  // Every case ran for real: none was skipped for want of the server.
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

}  // namespace
