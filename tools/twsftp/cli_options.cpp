// The options before the command: one table (k_options) that getopt_long is
// set up from and the usage text is written from, the settings members -o
// may set, and the splitting of a command's own flags.
#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "twsftpc.h"

namespace {

// The commands' part of the usage text; the options' part is written from
// k_options.
const char *const k_usage_head =
    "usage: twsftp [OPTIONS] [DESTINATION] COMMAND [ARGS]\n"
    "       twsftp [OPTIONS] sftp://[USER@]HOST[:PORT]/PATH   (cat a file, ls a folder/)\n"
    "DESTINATION is [USER@]HOST[:PORT] or sftp://[USER@]HOST[:PORT][/PATH] (IPv6 in\n"
    "brackets); a URL's path is the command's first PATH. The settings come from\n"
    "the --settings files in order, then the destination, then -o/-P/-i in order,\n"
    "the later winning; with a destination the user defaults to the login name\n"
    "and the key to ~/.ssh/id_ed25519 or ~/.ssh/id_rsa. --fake TREE.json serves\n"
    "a tree from memory instead.\n";
const char *const k_usage_commands =
    "commands:\n"
    "  ls [--json] [PATH]          list a folder\n"
    "  stat [--json] PATH          attributes of a path\n"
    "  realpath PATH               the server's canonical form of PATH\n"
    "  readlink PATH               the target of a symbolic link\n"
    "  session                     the session as JSON\n"
    "  cat PATH                    a file's bytes to standard output\n"
    "  sha256 PATH                 SHA-256 of a file\n"
    "  get [--force] PATH [LOCAL]  download a file\n"
    "  host validate|list [FOLDER]|stream ENTRY_JSON\n"
    "  browse [PATH] [--page-size N]\n";

bool parse_int(const char *s, int lo, int hi, int *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The settings members -o may set, with the values each takes. Secrets are
// not among them: a command line is readable by every user of the machine.
enum class value_kind { text, port, positive };
struct settable_key {
  const char *name;
  value_kind kind;
};
constexpr settable_key k_settable_keys[] = {
    {"HostName", value_kind::text},         {"ServerPort", value_kind::port},
    {"UserName", value_kind::text},         {"HostFingerprint", value_kind::text},
    {"PrivateKeyFile", value_kind::text},   {"TimeoutMs", value_kind::positive},
    {"Path", value_kind::text},
};
constexpr const char *k_secret_keys[] = {"Password", "PrivateKey", "PrivateKeyPassphrase"};

// Adds the override `name`=`value` (`name` matched without regard to case).
// Returns nullptr, or the usage error.
const char *add_override(cli_options &o, const char *name, const char *value) {
  for (const char *k : k_secret_keys)
    if (strcasecmp(name, k) == 0)
      return "secrets are not taken on the command line: use --password-file, --password-stdin or a settings file";
  for (const settable_key &k : k_settable_keys) {
    if (strcasecmp(name, k.name) != 0) continue;
    setting_override ov{k.name, value, 0, k.kind != value_kind::text};
    int n = 0;
    if (k.kind == value_kind::port && !parse_int(value, 1, 65535, &n)) return "the port must be a number from 1 to 65535";
    if (k.kind == value_kind::positive && !parse_int(value, 1, INT_MAX, &n)) return "TimeoutMs must be a positive number";
    ov.number = n;
    o.overrides.push_back(std::move(ov));
    return nullptr;
  }
  return "-o takes HostName, ServerPort, UserName, HostFingerprint, PrivateKeyFile, TimeoutMs or Path";
}

// One option before the command: its long name, its short letter (0 for
// none), the name of its value (nullptr when it takes none), one line of
// help, and what it does: `apply` stores the value and returns nullptr or the
// usage error to report; an option that only sets a flag or keeps its value
// names the member instead. Adding an option is one entry here.
struct option_entry {
  const char *name;
  char letter = 0;
  const char *value_name = nullptr;
  const char *help = "";
  const char *(*apply)(cli_options &o, const char *value) = nullptr;
  bool cli_options::*flag = nullptr;
  const char *cli_options::*text = nullptr;
};

constexpr option_entry k_options[] = {
    {.name = "help", .letter = 'h', .help = "show this text", .flag = &cli_options::help},
    {.name = "version", .help = "show the version", .flag = &cli_options::version},
    {.name = "fake", .value_name = "TREE.json", .help = "serve the tree from the in-process fake server",
     .text = &cli_options::fake_tree},
    {"settings", 0, "FILE", "settings as a JSON object (repeatable: later files win)",
     [](cli_options &o, const char *v) -> const char * {
       o.settings.push_back(v);
       return nullptr;
     }},
    {"identity", 'i', "FILE", "log in with this private key file",
     [](cli_options &o, const char *v) -> const char * { return add_override(o, "PrivateKeyFile", v); }},
    {"port", 'P', "PORT", "the server's port",
     [](cli_options &o, const char *v) -> const char * { return add_override(o, "ServerPort", v); }},
    {"option", 'o', "KEY=VALUE", "set a settings member, e.g. -o TimeoutMs=5000",
     [](cli_options &o, const char *v) -> const char * {
       const char *eq = std::strchr(v, '=');
       if (!eq || eq == v) return "-o needs KEY=VALUE";
       return add_override(o, std::string(v, eq).c_str(), eq + 1);
     }},
    {.name = "password-file", .value_name = "FILE", .help = "the password: the file's first line",
     .text = &cli_options::password_file},
    {.name = "password-stdin", .help = "read the password from standard input", .flag = &cli_options::password_stdin},
    {"known-hosts", 0, "FILE", "known host keys (~/.ssh/known_hosts)", [](cli_options &o, const char *v) -> const char * {
       o.trust.known_hosts = v;
       return nullptr;
     }},
    {"accept-new", 0, nullptr, "record an unknown host key and go on", [](cli_options &o, const char *) -> const char * {
       o.trust.accept_new = true;
       return nullptr;
     }},
    {"passphrase-file", 0, "FILE", "the private key's passphrase: the file's first line",
     [](cli_options &o, const char *v) -> const char * {
       o.trust.passphrase_file = v;
       return nullptr;
     }},
    {"agent", 0, nullptr, "log in with the ssh-agent's keys too (SSH_AUTH_SOCK)",
     [](cli_options &o, const char *) -> const char * {
       o.trust.agent = true;
       return nullptr;
     }},
    {"pipeline", 0, "N", "READ requests in flight, 1 to 64 (16)", [](cli_options &o, const char *v) -> const char * {
       return parse_int(v, 1, k_pipeline_max, &o.pipeline) ? nullptr : "--pipeline needs a number from 1 to 64";
     }},
};

constexpr size_t k_option_count = sizeof k_options / sizeof k_options[0];

// The usage text: the synopsis, one line per option from the table, the commands.
std::string usage_text() {
  std::string u = k_usage_head;
  u += "options:\n";
  for (const option_entry &s : k_options) {
    std::string left = s.letter ? std::string("-") + s.letter + ", --" : std::string("    --");
    left += s.name;
    if (s.value_name) left += std::string(" ") + s.value_name;
    char line[160];
    std::snprintf(line, sizeof line, "  %-28s %s\n", left.c_str(), s.help);
    u += line;
  }
  u += k_usage_commands;
  return u;
}

// The table index of the option getopt_long answered `id` for (a short
// letter, or 256 + index), or k_option_count when there is none.
size_t option_index(int id) {
  if (id >= 256) return static_cast<size_t>(id - 256) < k_option_count ? static_cast<size_t>(id - 256) : k_option_count;
  for (size_t k = 0; k < k_option_count; ++k)
    if (id > 0 && k_options[k].letter == id) return k;
  return k_option_count;
}

// The option's name for messages: "--name" or "-x, --name".
std::string option_name(size_t k) {
  const option_entry &s = k_options[k];
  return s.letter ? std::string("-") + s.letter + "/--" + s.name : std::string("--") + s.name;
}

}  // namespace

int cli_parse_options(int argc, char **argv, cli_options &o, int *cmd_at) {
  // Short letters and long entries from the table; a long-only option
  // answers 256 + its index.
  std::string shorts = "+:";  // stop at the command; ':' reports a missing value
  std::vector<struct option> longs;
  for (size_t k = 0; k < k_option_count; ++k) {
    const option_entry &s = k_options[k];
    int id = s.letter ? s.letter : static_cast<int>(256 + k);
    longs.push_back({s.name, s.value_name ? required_argument : no_argument, nullptr, id});
    if (s.letter) {
      shorts += s.letter;
      if (s.value_name) shorts += ':';
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 1;
  for (;;) {
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == '?') {
      // getopt leaves optopt at the id of a known option given a value it
      // does not take, at the letter of an unknown short option, else 0.
      size_t k = option_index(optopt);
      if (k < k_option_count) return cli_usage_error("%s takes no value", option_name(k).c_str());
      if (optopt > 0 && optopt < 256) return cli_usage_error("unknown option -%c", optopt);
      return cli_usage_error("unknown option %s", argv[optind - 1]);
    }
    size_t k = option_index(c == ':' ? optopt : c);
    if (k >= k_option_count) return cli_usage_error("unknown option %s", argv[optind - 1]);
    if (c == ':') return cli_usage_error("%s needs a value (%s)", option_name(k).c_str(), k_options[k].value_name);
    const option_entry &opt = k_options[k];
    if (opt.flag) o.*opt.flag = true;
    if (opt.text) o.*opt.text = optarg;
    if (opt.apply)
      if (const char *why = opt.apply(o, optarg)) return cli_usage_error("%s", why);
    if (o.help) {
      std::printf("%s", usage_text().c_str());
      return k_exit_ok;
    }
    if (o.version) {
      std::printf("twsftp %s\n", twsftpc_version());
      return k_exit_ok;
    }
  }
  int i = optind;
  if (i >= argc) {
    std::fprintf(stderr, "%s", usage_text().c_str());
    return k_exit_usage;
  }
  // A first word that names no command is the destination.
  if (!cli_is_command(argv[i])) {
    if (const char *why = cli_parse_destination(argv[i], o.dest))
      return cli_usage_error("%s: %s", cli_destination_shown(argv[i]).c_str(), why);
    o.have_dest = true;
    ++i;
    if (i >= argc && !(o.dest.url && !o.dest.path.empty())) return cli_usage_error("a command must follow the destination");
  }
  *cmd_at = i;
  if (o.fake_tree && !o.settings.empty()) return cli_usage_error("give one of --fake TREE.json and --settings SETTINGS.json");
  bool host_given = o.have_dest;
  for (const setting_override &ov : o.overrides) host_given = host_given || std::strcmp(ov.name, "HostName") == 0;
  if (!o.fake_tree && o.settings.empty() && !host_given)
    return cli_usage_error("give a destination [USER@]HOST[:PORT], --settings SETTINGS.json or --fake TREE.json");
  if (o.password_file && o.password_stdin) return cli_usage_error("give at most one of --password-file and --password-stdin");
  return k_run_command;
}

bool cli_split_args(const cli_cmd_args &a, std::initializer_list<const char *> known,
                    std::vector<std::string> &flags, std::vector<const char *> &pos) {
  for (int i = 1; i < a.argc; ++i) {
    const char *s = a.argv[i];
    if (std::strcmp(s, "--") == 0) {
      for (++i; i < a.argc; ++i) pos.push_back(a.argv[i]);
      break;
    }
    if (s[0] == '-' && s[1] == '-') {
      bool ok = false;
      for (const char *k : known) ok = ok || std::strcmp(s, k) == 0;
      if (!ok) return false;
      flags.emplace_back(s);
    } else {
      pos.push_back(s);
    }
  }
  return true;
}

bool cli_has_flag(const std::vector<std::string> &flags, const char *f) {
  for (const auto &x : flags)
    if (x == f) return true;
  return false;
}
