// Shared declarations of the twsftp command-line client's units: the exit
// codes and failure reports (main.cpp), the options (cli_options.cpp), the
// settings (cli_settings.cpp) and the commands (cli_query.cpp, cli_cat.cpp,
// cli_get.cpp, cli_host.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/tw_json.h"
#include "base/wipe.h"
#include "cli_dest.h"
#include "cli_trust.h"

// ---- exit codes and failure reports (main.cpp) -----------------------------

constexpr int k_exit_ok = 0;
constexpr int k_exit_fail = 1;
constexpr int k_exit_usage = 2;

// "twsftp: <message>" and the pointer to --help on standard error. Returns
// k_exit_usage.
__attribute__((format(printf, 1, 2))) int cli_usage_error(const char *fmt, ...);
// Reports a library failure: its message and the name of its code (or, for
// an answer that did not fit, `what` and the code). Returns k_exit_fail.
int cli_lib_fail(const char *what, int rc);
// "twsftp: <what> <path>: <errno text>". Returns k_exit_fail.
int cli_sys_fail(const char *what, const std::string &path);

// True when `name` is one of the commands (anything else first on the
// command line is the destination).
bool cli_is_command(const char *name);

// ---- options (cli_options.cpp) ---------------------------------------------

constexpr int k_pipeline_default = 16;
constexpr int k_pipeline_max = 64;

// A settings member the command line sets: -o Key=Value, -P, -i.
struct setting_override {
  const char *name;   // the settings key, as the settings file spells it
  std::string text;   // a string member's value
  long long number;   // a number member's value
  bool is_number;
};

// What the ssh client configuration gives the destination, below the
// command line and the settings files (cli_config.cpp).
struct cli_config_defaults {
  std::string user;
  int port = 0;
  int timeout_ms = 0;
  bool key_files_given = false;  // IdentityFile lines replace the usual key files
  std::string key_file;          // the first of them that is a regular file
};

// What the options before the command asked for.
struct cli_options {
  const char *fake_tree = nullptr;
  std::vector<const char *> settings;  // --settings files in order: a later file's members win
  const char *password_file = nullptr;
  bool password_stdin = false;
  int pipeline = k_pipeline_default;
  bool help = false, version = false;
  std::vector<setting_override> overrides;  // in command-line order: a later one wins
  bool have_dest = false;
  cli_destination dest;
  trust_options trust;  // known hosts, passphrase, agent
  const char *ssh_config = nullptr;  // -F FILE; "none" reads no file; default ~/.ssh/config
  bool allow_open_key = false;       // --allow-open-key: a key file others can read is used
  const char *range = nullptr;       // --range: the bytes cat reads
  cli_config_defaults from_config;   // what the ssh configuration says for the destination
};

// cli_parse_options' answer when the command should run.
constexpr int k_run_command = -1;

// Reads the options before the command into `o` with getopt_long (values as
// --name=value or --name value; parsing stops at the command, whose own flags
// follow it) and a destination before the command; `*cmd_at` is left at the
// command's index. Answers --help and --version itself. Returns
// k_run_command, or the exit code to end with.
int cli_parse_options(int argc, char **argv, cli_options &o, int *cmd_at);

// A command's words; argv[0] is the command name.
struct cli_cmd_args {
  int argc;
  char **argv;
};

// Splits the command's arguments into flags (from `known`) and positionals;
// "--" ends the flags. False on a flag not in `known`.
bool cli_split_args(const cli_cmd_args &a, std::initializer_list<const char *> known,
                    std::vector<std::string> &flags, std::vector<const char *> &pos);
bool cli_has_flag(const std::vector<std::string> &flags, const char *f);
// The same with flags that take a value (`valued`, e.g. "--offset"), given
// as "--offset=N" or "--offset N" and kept in `flags` as "--offset=N". False
// on an unknown flag or a missing value, with the reason in `*bad`.
bool cli_split_args(const cli_cmd_args &a, std::initializer_list<const char *> known,
                    std::initializer_list<const char *> valued, std::vector<std::string> &flags,
                    std::vector<const char *> &pos, std::string *bad);
// The value of the last valued flag `name` in `flags`, or nullptr.
const char *cli_flag_value(const std::vector<std::string> &flags, const char *name);

// A byte range of a remote file: from `offset`, `length` bytes (-1: to the
// end); with `suffix`, the last `length` bytes.
struct cli_range {
  long long offset = 0;
  long long length = -1;
  bool suffix = false;
};
// Reads curl's range forms "START-END" (both included), "START-" and "-N".
// Returns nullptr, or the reason it is no range.
const char *cli_parse_range(const char *text, cli_range &out);

// Reads the ssh client configuration (-F, else ~/.ssh/config) for the
// destination's host: its HostName replaces the host, its known_hosts file,
// StrictHostKeyChecking and IdentitiesOnly apply unless the command line set
// them, the rest goes to `o.from_config`. Returns k_exit_ok, or the exit code
// of a failure it has reported (a malformed line, named with file and line).
int cli_apply_ssh_config(cli_options &o);

// ---- settings (cli_settings.cpp) -------------------------------------------

constexpr size_t k_max_text_file = 1 << 20;    // settings and key files
constexpr size_t k_max_tree_file = 256 << 20;  // fake tree documents
// How long reading a pipe (a password file handed over by another program)
// may wait for its writer and its bytes, all waits together.
constexpr int k_pipe_wait_ms = 10000;

// Reads a whole file of at most `max` bytes into a buffer that wipes itself
// (passwords, key texts and the settings text that carries them); false with
// errno set on failure (EFBIG over `max`, EINVAL for a NUL byte or, with
// `regular`, a file that is not a regular file, ETIMEDOUT for a pipe that
// gave no end within k_pipe_wait_ms).
bool cli_read_text_file(const std::string &path, secret_buf &out, size_t max = k_max_text_file,
                        bool regular = false);

// The user's home folder: $HOME, else the password database's; empty when
// neither gives one.
std::string cli_home_dir();

// True when member `name` of `doc` is a non-empty string (read in place:
// secrets are not copied).
bool cli_has_text(const tw_json::Value &doc, const char *name);

// Builds the effective settings text: the settings files merged in order (or
// the fake server's placeholder login), the destination and the overrides
// over them, checked member by member, "PrivateKeyFile" read into
// "PrivateKey", and a password from a file or standard input. `*pinned` tells
// whether the host key is pinned (always in fake mode), `*key_file` (when
// given) the private key file used. The ssh configuration's values fill in
// below the settings files. Returns k_exit_ok, or the exit code of a failure
// it has reported.
int cli_effective_settings(const cli_options &o, secret_buf &out, bool *pinned, std::string *key_file = nullptr);

// ---- commands ---------------------------------------------------------------

constexpr size_t k_path_max = 4096;  // paths the library hands back

// What a command handler that connects itself gets from the option parser.
struct cli_ctx {
  const char *settings_json;  // settings text for the handler; in fake mode the placeholder settings
  int fake;                   // 1 when --fake loaded a tree (already selected with twsftpc_use_fake)
  int pipeline;               // READ requests in flight (--pipeline), 16 when not given
};

// The commands on the connected session (cli_query.cpp, cli_cat.cpp,
// cli_get.cpp). Each returns the process exit code (0 success, 1 failure, 2
// usage error), having reported any failure.
int cli_cmd_ls(const cli_cmd_args &a);        // ls [--json] [PATH]
int cli_cmd_stat(const cli_cmd_args &a);      // stat [--json] PATH
int cli_cmd_realpath(const cli_cmd_args &a);  // realpath PATH
int cli_cmd_readlink(const cli_cmd_args &a);  // readlink PATH
int cli_cmd_session(const cli_cmd_args &a);   // session
int cli_cmd_cat(const cli_cmd_args &a);       // cat [--offset N] [--length M] [--range R] PATH
int cli_cmd_sha256(const cli_cmd_args &a);    // sha256 PATH
int cli_cmd_get(const cli_cmd_args &a);       // get [--force|-C] [-p] [-r] PATH [LOCAL]
int cli_cmd_pwd(const cli_cmd_args &a);       // pwd: the login folder

// `twsftp host validate|list [FOLDER]|stream ENTRY_JSON`; argv[0] is "host".
// Returns the process exit code (0 success, 1 failure, 2 usage error).
int cli_cmd_host(const struct cli_ctx *ctx, int argc, char **argv);

// `twsftp browse [PATH] [--page-size N]`; argv[0] is "browse".
// Returns the process exit code (0 success, 1 failure, 2 usage error).
int cli_cmd_browse(const struct cli_ctx *ctx, int argc, char **argv);

// ---- remote paths (cli_paths.cpp) -------------------------------------------

// The login folder: the server's canonical form of ".", asked once ("/" when
// the server gives none).
const std::string &cli_login_folder();
// A command line's remote path made absolute: relative paths, ".", "~" and
// "~/..." under the login folder, absolute ones as they are.
std::string cli_remote_path(const char *p);
// Reports a library failure on `path`: "twsftp: <what> <path>: <message>
// (<code>)". Returns k_exit_fail.
int cli_path_fail(const char *what, const std::string &path, int rc);

// ---- reading remote files (cli_cat.cpp), shared by cat and get --------------

// Bytes per read in cat and get: small enough that each piece is written as
// soon as it arrives, while the library's read-ahead keeps the link full
// (each read-ahead request is one piece, landing straight in the buffer).
constexpr size_t k_stream_buf = 4 * 32768;
constexpr int k_first_piece = 32768;  // the first read of cat and get

// An open remote file, closed on every path.
struct cli_remote_file {
  int idx = -1;
  cli_remote_file() = default;
  cli_remote_file(const cli_remote_file &) = delete;
  cli_remote_file &operator=(const cli_remote_file &) = delete;
  ~cli_remote_file();
};

// Writes all `n` bytes to `fd`, retrying after signals; false on failure.
bool cli_write_all(int fd, const unsigned char *p, size_t n);

// Reads `length` bytes (-1: on to the server's EOF) of the open remote file
// `idx` (of `size` bytes as seen at open, or -1) from offset `off`, through
// the library's read stream with read-ahead from the first call, handing
// each piece to `sink` as it arrives (`sink` returns k_exit_ok to go on, or
// the exit code of a failure it has reported). A whole-file read (from 0,
// to the end) that ends at another size says so. The one read loop of cat
// and get. Returns k_exit_ok, or the exit code of the failure reported for
// `cmd`.
int cli_read_remote(const char *cmd, int idx, long long size, long long off, long long length,
                    const std::function<int(const unsigned char *, size_t)> &sink);

// A whole-file read that reached the server's EOF at another length than
// the size seen at open says so on stderr (the bytes are still the file's).
void cli_note_size_change(const char *cmd, long long size, long long got);
