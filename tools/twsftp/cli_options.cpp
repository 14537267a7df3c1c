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
#include "cli_text.h"
#include "crypto/crypto_cpu.h"
#include "twsftpc.h"

#include <rapidjson/rapidjson.h>
#include <sodium.h>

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
    "  ls [-a] [-l] [--json] [PATH]\n"
    "                              list a folder (the login folder without PATH) or a file;\n"
    "                              -a shows hidden names, -l links and their targets\n"
    "  stat [--json] PATH          attributes of a path\n"
    "  realpath PATH               the server's canonical form of PATH\n"
    "  readlink PATH               the target of a symbolic link\n"
    "  pwd                         the login folder, which relative paths and ~ start from\n"
    "  session                     the session as JSON\n"
    "  cat [--offset N] [--length M] [--range R] PATH\n"
    "                              a file's bytes (or only that range) to standard output\n"
    "  sha256 PATH                 SHA-256 of a file\n"
    "  get [--force|-C] [-p] [-r] PATH [LOCAL]\n"
    "                              download a file; -C resumes a partial one, -p keeps the\n"
    "                              modification time, -r fetches a folder (links not followed)\n"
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
enum class value_kind { text, port, positive, seconds };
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

// ssh's names for the same members (-o Port=2222 as ssh users type it), and
// its seconds for the connect time-out.
struct ssh_alias {
  const char *ssh_name;
  const char *name;
  value_kind kind;
};
constexpr ssh_alias k_ssh_aliases[] = {
    {"Port", "ServerPort", value_kind::port},
    {"User", "UserName", value_kind::text},
    {"IdentityFile", "PrivateKeyFile", value_kind::text},
    {"ConnectTimeout", "TimeoutMs", value_kind::seconds},
};

const char *const k_override_names =
    "-o takes HostName, ServerPort or Port, UserName or User, HostFingerprint, PrivateKeyFile or IdentityFile, "
    "TimeoutMs, ConnectTimeout, Path, StrictHostKeyChecking, UserKnownHostsFile or IdentitiesOnly";

// The ssh options that steer the host-key decision and the agent rather
// than a settings member. Returns true when `name` is one (with `*why` set
// to the usage error, or nullptr).
bool add_trust_option(cli_options &o, const char *name, const char *value, const char **why) {
  *why = nullptr;
  if (strcasecmp(name, "StrictHostKeyChecking") == 0) {
    if (strcasecmp(value, "accept-new") == 0) {
      o.trust.accept_new = true;
      o.trust.strict = false;
    } else if (strcasecmp(value, "yes") == 0) {
      o.trust.strict = true;
      o.trust.accept_new = false;
    } else if (strcasecmp(value, "no") == 0 || strcasecmp(value, "off") == 0 || strcasecmp(value, "ask") == 0) {
      // An unknown key is never taken silently: asked for on a terminal.
      o.trust.strict = o.trust.accept_new = false;
    } else {
      *why = "StrictHostKeyChecking takes yes, accept-new, no, off or ask";
    }
    o.trust.strict_given = true;
    return true;
  }
  if (strcasecmp(name, "UserKnownHostsFile") == 0) {
    if (!*value) *why = "UserKnownHostsFile needs a file";
    o.trust.known_hosts = value;
    return true;
  }
  if (strcasecmp(name, "IdentitiesOnly") == 0) {
    int v = strcasecmp(value, "yes") == 0 ? 1 : strcasecmp(value, "no") == 0 ? 0 : -1;
    if (v < 0) *why = "IdentitiesOnly takes yes or no";
    o.trust.identities_only = v == 1;
    o.trust.identities_only_given = true;
    return true;
  }
  return false;
}

// Adds the override `name`=`value` (`name` matched without regard to case;
// ssh's names beside the settings'). Returns nullptr, or the usage error.
const char *add_override(cli_options &o, const char *name, const char *value) {
  static thread_local std::string unknown;
  for (const char *k : k_secret_keys)
    if (strcasecmp(name, k) == 0)
      return "secrets are not taken on the command line: use --password-file, --password-stdin or a settings file";
  const char *why = nullptr;
  if (add_trust_option(o, name, value, &why)) return why;
  const char *member = nullptr;
  value_kind kind = value_kind::text;
  for (const settable_key &k : k_settable_keys)
    if (strcasecmp(name, k.name) == 0) member = k.name, kind = k.kind;
  for (const ssh_alias &k : k_ssh_aliases)
    if (strcasecmp(name, k.ssh_name) == 0) member = k.name, kind = k.kind;
  if (!member) {
    unknown = std::string("unknown option -o ") + cli_text(name) + ": " + k_override_names;
    return unknown.c_str();
  }
  setting_override ov{member, value, 0, kind != value_kind::text};
  int n = 0;
  if (kind == value_kind::port && !parse_int(value, 1, 65535, &n)) return "the port must be a number from 1 to 65535";
  if (kind == value_kind::positive && !parse_int(value, 1, INT_MAX, &n)) return "TimeoutMs must be a positive number";
  if (kind == value_kind::seconds) {
    if (!parse_int(value, 1, INT_MAX / 1000, &n)) return "ConnectTimeout must be a positive number of seconds";
    n *= 1000;
  }
  ov.number = n;
  o.overrides.push_back(std::move(ov));
  return nullptr;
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
    {.name = "config", .letter = 'F', .value_name = "FILE", .help = "ssh client configuration (~/.ssh/config; none: no file)",
     .text = &cli_options::ssh_config},
    {"option", 'o', "KEY=VALUE", "set a settings member or ssh option, e.g. -o Port=2222",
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
    {.name = "range", .value_name = "RANGE", .help = "cat only these bytes: START-END, START- or -LAST (as curl -r)",
     .text = &cli_options::range},
    {.name = "allow-open-key", .help = "use a private key file others can read",
     .flag = &cli_options::allow_open_key},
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

// The client's version, then what it was built with: the library's version
// (the client carries its own copy), the path the crypto takes on this CPU,
// and the dependencies' versions.
void print_version() {
  std::printf("twsftp %s\n", twsftpc_version());
  std::printf("library %s, crypto: %s\n", twsftpc_version(), tw_cpu_path_name(tw_cpu_features()));
  std::printf("libsodium %s, RapidJSON %s\n", sodium_version_string(), RAPIDJSON_VERSION_STRING);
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
      print_version();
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

namespace {

bool takes_short_flags(std::initializer_list<const char *> known) {
  for (const char *k : known)
    if (k[0] == '-' && k[1] && k[1] != '-') return true;
  return false;
}

}  // namespace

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
    } else if (s[0] == '-' && s[1] && takes_short_flags(known)) {
      // "-la" is "-l" and "-a", for the commands that have one-letter flags.
      for (const char *c = s + 1; *c; ++c) {
        const char flag[3] = {'-', *c, 0};
        bool ok = false;
        for (const char *k : known) ok = ok || std::strcmp(flag, k) == 0;
        if (!ok) return false;
        flags.emplace_back(flag);
      }
    } else {
      pos.push_back(s);
    }
  }
  return true;
}

bool cli_split_args(const cli_cmd_args &a, std::initializer_list<const char *> known,
                    std::initializer_list<const char *> valued, std::vector<std::string> &flags,
                    std::vector<const char *> &pos, std::string *bad) {
  // The valued flags are taken out first, as "--name=value", whether written
  // joined or with the value as the next word.
  std::vector<char *> rest{a.argv[0]};
  for (int i = 1; i < a.argc; ++i) {
    const char *s = a.argv[i];
    if (std::strcmp(s, "--") == 0) {
      for (; i < a.argc; ++i) rest.push_back(a.argv[i]);
      break;
    }
    bool taken = false;
    for (const char *v : valued) {
      size_t n = std::strlen(v);
      if (std::strncmp(s, v, n) != 0 || (s[n] != '\0' && s[n] != '=')) continue;
      if (s[n] == '=') {
        flags.push_back(s);
      } else if (i + 1 < a.argc) {
        flags.push_back(std::string(v) + "=" + a.argv[++i]);
      } else {
        if (bad) *bad = std::string(v) + " needs a value";
        return false;
      }
      taken = true;
      break;
    }
    if (!taken) rest.push_back(a.argv[i]);
  }
  std::vector<std::string> plain;
  if (!cli_split_args(cli_cmd_args{static_cast<int>(rest.size()), rest.data()}, known, plain, pos)) {
    if (bad) *bad = "unknown flag";
    return false;
  }
  flags.insert(flags.end(), plain.begin(), plain.end());
  return true;
}

const char *cli_flag_value(const std::vector<std::string> &flags, const char *name) {
  const char *found = nullptr;
  size_t n = std::strlen(name);
  for (const auto &f : flags)
    if (f.compare(0, n, name) == 0 && f.size() > n && f[n] == '=') found = f.c_str() + n + 1;
  return found;  // the last one given
}

bool cli_has_flag(const std::vector<std::string> &flags, const char *f) {
  for (const auto &x : flags)
    if (x == f) return true;
  return false;
}
