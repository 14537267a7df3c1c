// What the host simulator runs against: connection settings and the tree
// the source is expected to hold under the settings' "Path".
//
// The source is the library's in-process fake server loaded with a built-in
// tree, whose documents are checked byte for byte, and then a real server:
// the test's own sshd serving the same tree (own_server_scenario), or, when
// TW_HOSTSIM_SETTINGS names a file holding settings JSON (HostName,
// ServerPort, UserName, Password or PrivateKey, HostFingerprint, Path), that
// server; TW_HOSTSIM_TREE then names a file
// describing what "Path" holds, in the fake-tree format ({"root":[entries]},
// entries with "name", "children", "size", "mtime", "text"). Against a real
// server the listing order, folder sizes and unstated times are not known,
// so listings are compared entry by entry on what the tree states.
// Instead of TW_HOSTSIM_TREE, TW_HOSTSIM_MATERIALIZE may name the folder the
// server serves as "Path": the built-in tree is then written there (files,
// sizes, texts and times) once per process and expected back.
#pragma once

#include <string>
#include <vector>

namespace hostsim {

struct node {
  std::string name;
  bool folder = false;
  long long size = -1;   // -1: not stated
  long long mtime = -1;  // seconds; -1: not stated
  bool has_text = false;
  std::string text;
  std::vector<node> kids;
};

struct scenario {
  bool fake = true;
  std::string settings;  // settings JSON (handler) and configuration (backend)
  std::string host;
  std::string user;  // "UserName"
  int port = 0;
  std::string root = "/";
  std::vector<node> tree;  // the entries of `root`

  // The fake server's tree document: `root` (one segment) holding `tree`.
  std::string fake_tree_json() const;
  // The size and time the listing shows; -1 when not known.
  long long size_of(const node &n) const;
  long long mtime_of(const node &n) const;
  // The folder holding 600 entries, used for paging; nullptr when none.
  const node *many() const;
};

// The built-in scenario for the fake server.
scenario fake_scenario();

// The scenario the environment names; false with `why` when none is given
// or it cannot be read.
bool external_scenario(scenario &s, std::string &why);

// The scenario of the test's own sshd, started once per process on
// loopback, serving the built-in tree written into a temporary folder (its
// "Path"): the real-server cases run without any setting from outside.
// False with `why` when sshd cannot run here.
bool own_server_scenario(scenario &s, std::string &why);

// Writes `tree` into the existing folder `dir`; false with `why` on failure.
bool materialize(const std::vector<node> &tree, const std::string &dir, std::string &why);

bool is_hidden(const std::string &name);
std::string join(const std::string &dir, const std::string &name);
// JSON string text (quotes included) escaped the way the client's listing
// writes names: '"' and '\' escaped, 0x01-0x1F as \u00xx, all else raw.
std::string client_escaped(const std::string &s);
// The listing JSON the library gives for folder `dir` holding `kids`.
std::string expected_listing(const scenario &s, const std::string &dir, const std::vector<node> &kids);
std::string expected_item(const scenario &s, const std::string &dir, const node &n);
// The address the library writes for `path` on the scenario's server.
std::string expected_url(const scenario &s, const std::string &path);

}  // namespace hostsim
