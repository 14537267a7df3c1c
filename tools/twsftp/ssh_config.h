// The user's ssh client configuration (~/.ssh/config, or the file of -F), as
// far as twsftp uses it: the Host blocks that match the destination, first
// value wins, with Include. Other keywords are left to ssh.
#pragma once

#include <string>
#include <vector>

// What the matching Host blocks say about one destination; empty strings and
// zeros for what no block sets.
struct ssh_host_config {
  std::string hostname;                     // HostName, %h expanded
  std::string user;                         // User
  int port = 0;                             // Port
  std::vector<std::string> identity_files;  // IdentityFile, in order, ~ and %-tokens expanded
  int identities_only = -1;                 // IdentitiesOnly: 1 yes, 0 no, -1 unset
  std::string known_hosts;                  // the first UserKnownHostsFile, expanded
  std::string strict;                       // StrictHostKeyChecking, lower case ("yes", "accept-new", ...)
  int connect_timeout_s = 0;                // ConnectTimeout in seconds
};

// What the lookup needs besides the file: the host as typed, and the user
// and port already chosen on the command line (for %r, %p), the local user
// (%u) and the home folder (~, %d).
struct ssh_config_query {
  std::string host;
  std::string user;
  int port = 0;
  std::string local_user;
  std::string home;
};

// Reads `file` (and what it includes) for `q.host` into `out`. A missing file
// is no error when `must_exist` is false (the default ~/.ssh/config). Returns
// an empty string, or the error naming the file and line ("FILE:LINE: ...").
std::string ssh_config_read(const std::string &file, bool must_exist, const ssh_config_query &q,
                            ssh_host_config &out);

// The same over the text of one file named `name` in messages (its Include
// lines still read files).
std::string ssh_config_parse(const std::string &name, const std::string &text, const ssh_config_query &q,
                             ssh_host_config &out);

// Whether `host` matches the Host line's pattern list `patterns` (words with
// * and ?, a leading ! negating; case does not matter).
bool ssh_config_host_matches(const std::vector<std::string> &patterns, const std::string &host);

// The value of a yes/no keyword: 1, 0, or -1 when it is neither.
int ssh_config_yes_no(const std::string &v);
