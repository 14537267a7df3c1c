// twsftp — command-line SFTP client on the library's exported interface.
//
//   twsftp [--fake TREE.json | --settings SETTINGS.json] [OPTIONS] COMMAND [ARGS]
//
// The options (k_options) are read with getopt_long; `twsftp --help`
// lists them.
// Exit codes: 0 success, 1 failure (the library's message and code name on
// standard error), 2 usage error.
//
// This file holds the run: options, settings, the host-key decision, the
// connect and the command, looked up in k_commands; and the failure reports
// every unit uses. The rest lives in the cli_*.cpp units (cli.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/wipe.h"
#include "cli.h"
#include "cli_text.h"
#include "cli_trust.h"
#include "twsftpc.h"

namespace {

struct command {
  const char *name;
  int (*run)(const cli_cmd_args &);                // runs on the connected session
  int (*run_host)(const cli_ctx *, int, char **);  // or connects itself
  bool path_first;  // its first argument is a PATH (an sftp:// URL's path goes there)
};

constexpr command k_commands[] = {
    {"ls", cli_cmd_ls, nullptr, true},
    {"stat", cli_cmd_stat, nullptr, true},
    {"realpath", cli_cmd_realpath, nullptr, true},
    {"readlink", cli_cmd_readlink, nullptr, true},
    {"session", cli_cmd_session, nullptr, false},
    {"pwd", cli_cmd_pwd, nullptr, false},
    {"cat", cli_cmd_cat, nullptr, true},
    {"sha256", cli_cmd_sha256, nullptr, true},
    {"get", cli_cmd_get, nullptr, true},
    {"host", nullptr, cli_cmd_host, false},
    {"browse", nullptr, cli_cmd_browse, true},
};

const command *find_command(const char *name) {
  for (const command &c : k_commands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// Selects the transport and builds the settings text the commands connect
// with. Returns k_exit_ok, or the exit code of a failure it has reported.
int prepare_session(cli_options &o, secret_buf &settings, bool *pinned) {
  if (o.fake_tree) {
    secret_buf tree;
    if (!cli_read_text_file(o.fake_tree, tree, k_max_tree_file, true))
      return cli_sys_fail(errno == EINVAL ? "fake tree is not a regular file:" : "cannot read fake tree", o.fake_tree);
    int rc = twsftpc_use_fake(tree.c_str());
    if (rc != 0) return cli_lib_fail("fake", rc);
  }
  int rc = cli_effective_settings(o, settings, pinned, &o.trust.key_file);
  if (rc != k_exit_ok) return rc;
  if (!o.fake_tree) twsftpc_use_ssh();
  return k_exit_ok;
}

// What the server wrote on the channel's error stream goes to ours, as sftp
// passes it on; neutralised, so it cannot drive the terminal.
void show_server_stderr() {
  const char *e = twsftpc_server_stderr();
  if (!e[0]) return;
  std::string t = cli_text_lines(e);
  if (t.empty()) return;
  std::fprintf(stderr, "%s%s", t.c_str(), t.back() == '\n' ? "" : "\n");
}

int run(int argc, char **argv) {
  cli_install_signals();  // from the start: a signal ends any stage, connect included
  cli_options o;
  int i = 0;
  int rc = cli_parse_options(argc, argv, o, &i);
  if (rc != k_run_command) return rc;
  if ((rc = cli_apply_ssh_config(o)) != k_exit_ok) return rc;

  // The command's words; an sftp:// URL's path is its first PATH, or with
  // no command the file to cat or, ending in '/', the folder to list.
  std::vector<char *> words(argv + i, argv + argc);
  // A URL's path is absolute, except that "/~/" starts it at the login
  // folder, as curl reads sftp:// URLs.
  std::string url_path = o.dest.url ? o.dest.path : "";
  if (url_path == "/~" || url_path.compare(0, 3, "/~/") == 0) url_path = url_path.substr(1);
  char cat_name[] = "cat", ls_name[] = "ls";
  if (words.empty()) words.push_back(url_path.back() == '/' ? ls_name : cat_name);
  const command *cmd = find_command(words[0]);
  if (!cmd) return cli_usage_error("unknown command %s", words[0]);
  if (!url_path.empty()) {
    if (cmd->path_first)
      words.insert(words.begin() + 1, url_path.data());
    else
      o.overrides.push_back({"Path", url_path, 0, false});  // the root the host commands browse
  }
  std::string range_flag;
  if (o.range) {
    if (std::strcmp(cmd->name, "cat") != 0) return cli_usage_error("--range is for cat (or a URL that names a file)");
    range_flag = std::string("--range=") + o.range;
    words.insert(words.begin() + 1, range_flag.data());
  }
  const int wc = static_cast<int>(words.size());
  words.push_back(nullptr);

  if (twsftpc_set_pipeline(o.pipeline) != 0) return cli_usage_error("--pipeline needs a number from 1 to 64");

  secret_buf settings;
  bool pinned = false;
  if ((rc = prepare_session(o, settings, &pinned)) != k_exit_ok) return rc;

  // The host key is settled before any login: the pin, else known_hosts.
  if (!o.fake_tree && (rc = trust_prepare(o.trust, settings)) != k_trust_go) return rc;
  cli_ctx ctx{settings.c_str(), o.fake_tree ? 1 : 0, o.pipeline};
  if (cmd->run_host) return cmd->run_host(&ctx, wc, words.data());

  rc = o.fake_tree ? twsftpc_connect_json(settings.c_str()) : trust_connect(settings);
  settings.clear();
  if (rc != 0) {
    show_server_stderr();
    return cli_lib_fail("connect", rc);
  }
  cli_install_signals();
  int ec = cmd->run(cli_cmd_args{wc, words.data()});
  show_server_stderr();
  twsftpc_disconnect();
  return ec;
}

}  // namespace

bool cli_is_command(const char *name) { return find_command(name) != nullptr; }

int cli_usage_error(const char *fmt, ...) {
  // The message may echo the user's argument: written neutralised, so that
  // an escape sequence in it reaches the terminal as '?' (as server text
  // does).
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "twsftp: %s\n(twsftp --help shows the usage)\n", cli_text(msg).c_str());
  return k_exit_usage;
}

int cli_lib_fail(const char *what, int rc) {
  if (rc == TWSFTPC_E_BUFFER)
    std::fprintf(stderr, "twsftp: %s: answer too long (%s)\n", what, twsftpc_strerror(rc));
  else
    std::fprintf(stderr, "twsftp: %s (%s)\n", cli_text(twsftpc_last_error()).c_str(), twsftpc_strerror(rc));
  return k_exit_fail;
}

int cli_sys_fail(const char *what, const std::string &path) {
  const int e = errno;
  std::fprintf(stderr, "twsftp: %s %s: %s\n", what, cli_text(path.c_str()).c_str(), std::strerror(e));
  return k_exit_fail;
}

int main(int argc, char **argv) {
  int ec = run(argc, argv);
  if (std::fflush(stdout) != 0 && ec == k_exit_ok) {
    std::fprintf(stderr, "twsftp: cannot write standard output: %s\n", std::strerror(errno));
    ec = k_exit_fail;
  }
  return ec;
}
