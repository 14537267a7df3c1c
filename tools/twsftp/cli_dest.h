// Destinations on the twsftp command line: "[user@]host[:port]" the way sftp
// users type it, or a URL "sftp://[user@]host[:port][/path]", with an IPv6
// address in brackets in both forms.
#pragma once

#include <string>

struct cli_destination {
  std::string user;   // empty when not given
  std::string host;   // without brackets
  int port = 0;       // 0 when not given
  std::string path;   // the URL's path, percent-decoded; empty when none
  bool url = false;   // written as an sftp:// URL
};

// Reads `text` into `out`. Returns nullptr, or the reason it is not a
// destination (static text).
const char *cli_parse_destination(const char *text, cli_destination &out);

// The destination as messages may show it: an sftp:// URL's password
// ("user:password@") replaced by "***", anything else as given.
std::string cli_destination_shown(const char *text);
