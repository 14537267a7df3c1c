// The ssh client configuration applied to the command line's destination:
// the command line wins over the file, the file over the usual defaults.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "cli_text.h"
#include "ssh_config.h"

namespace {

// The effective user's passwd entry comes first; USER is read only when that gives no name, and
// with neither the result is empty.
std::string local_user() {
  if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char *u = std::getenv("USER");
  return u ? u : "";
}

bool is_regular(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The user and port the command line gives (destination, then -o).
void command_line_login(const cli_options &o, std::string &user, int &port) {
  // Later overrides replace earlier ones and the destination's own values; the result goes to the
  // caller's variables, so o.dest stays as typed.
  user = o.dest.user;
  port = o.dest.port;
  for (const setting_override &ov : o.overrides) {
    if (std::strcmp(ov.name, "UserName") == 0) user = ov.text;
    if (std::strcmp(ov.name, "ServerPort") == 0) port = static_cast<int>(ov.number);
  }
}

}  // namespace

int cli_apply_ssh_config(cli_options &o) {
  if (!o.have_dest) return k_exit_ok;
  if (o.ssh_config && std::strcmp(o.ssh_config, "none") == 0) return k_exit_ok;
  ssh_config_query q;
  q.host = o.dest.host;
  command_line_login(o, q.user, q.port);
  q.local_user = local_user();
  q.home = cli_home_dir();
  // Without a named file or a home folder the path is empty, and the command line stands alone.
  std::string file = o.ssh_config ? o.ssh_config : q.home.empty() ? "" : q.home + "/.ssh/config";
  if (file.empty()) return k_exit_ok;
  ssh_host_config c;
  std::string err = ssh_config_read(file, o.ssh_config != nullptr, q, c);
  if (!err.empty()) {
    std::fprintf(stderr, "twsftp: %s\n", cli_text(err.c_str()).c_str());
    return k_exit_fail;
  }
  // Replaced only now, since the query had to carry the host as typed.
  if (!c.hostname.empty()) o.dest.host = c.hostname;
  o.from_config.user = c.user;
  o.from_config.port = c.port;
  o.from_config.timeout_ms = c.connect_timeout_s * 1000;
  // Set even if none of the listed files exists, so key_file may stay unset while this is true.
  o.from_config.key_files_given = !c.identity_files.empty();
  for (const std::string &f : c.identity_files)
    if (is_regular(f)) {
      o.from_config.key_file = f;
      break;
    }
  if (!c.known_hosts.empty() && !o.trust.known_hosts) {
    o.trust.known_hosts_store = c.known_hosts;
    // Points into known_hosts_store, so the store is filled first and must stay unchanged while
    // the pointer is used.
    o.trust.known_hosts = o.trust.known_hosts_store.c_str();
  }
  if (!o.trust.strict_given && !o.trust.accept_new && !c.strict.empty()) {
    // "accept-new" sets only accept_new, "yes" only strict; any other value clears both.
    o.trust.accept_new = c.strict == "accept-new";
    o.trust.strict = c.strict == "yes";
  }
  // A negative value means the file left it unset.
  if (!o.trust.identities_only_given && c.identities_only >= 0) o.trust.identities_only = c.identities_only == 1;
  return k_exit_ok;
}
