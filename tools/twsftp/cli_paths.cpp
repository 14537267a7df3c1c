// Remote paths as sftp users type them: relative to the login folder (the
// server's answer for "."), "~" and "~/..." for that folder too, absolute
// paths as they are. The login folder is asked for once, when a path first
// needs it.
#include <cstdio>
#include <string>

#include "cli.h"
#include "cli_text.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace {

std::string s_login_folder;
bool s_have_login_folder = false;

}  // namespace

const std::string &cli_login_folder() {
  if (!s_have_login_folder) {
    char out[k_path_max];
    s_login_folder = sftpc_login_folder(sftpc_default(), out, sizeof out) >= 0 && out[0] == '/' ? out : "/";
    s_have_login_folder = true;
  }
  return s_login_folder;
}

std::string cli_remote_path(const char *p) {
  std::string s = p ? p : "";
  if (!s.empty() && s[0] == '/') return s;
  std::string rest;
  if (s == "~" || s == "." || s.empty())
    rest = "";
  else if (s.compare(0, 2, "~/") == 0)
    rest = s.substr(2);
  else if (s.compare(0, 2, "./") == 0)
    rest = s.substr(2);
  else
    rest = s;
  const std::string &home = cli_login_folder();
  if (rest.empty()) return home;
  return home == "/" ? "/" + rest : home + "/" + rest;
}

int cli_path_fail(const char *what, const std::string &path, int rc) {
  if (rc == TWSFTPC_E_BUFFER)
    std::fprintf(stderr, "twsftp: %s %s: answer too long (%s)\n", what, cli_text(path.c_str()).c_str(),
                 twsftpc_strerror(rc));
  else
    std::fprintf(stderr, "twsftp: %s %s: %s (%s)\n", what, cli_text(path.c_str()).c_str(),
                 cli_text(twsftpc_last_error()).c_str(), twsftpc_strerror(rc));
  return k_exit_fail;
}
