// twsftp — command-line SFTP client on the library's exported interface.
//
//   twsftp [--fake TREE.json | --settings SETTINGS.json] [OPTIONS] COMMAND [ARGS]
//
// The options (k_options) are read with getopt_long; `twsftp --help`
// lists them.
// Exit codes: 0 success, 1 failure (the library's message and code name on
// standard error), 2 usage error.
#include <fcntl.h>
#include <pwd.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/tw_json.h"
#include "base/wipe.h"
#include "cli.h"
#include "cli_dest.h"
#include "cli_text.h"
#include "cli_trust.h"
#include "crypto/crypto.h"
#include "twsftpc.h"

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_fail = 1;
constexpr int k_exit_usage = 2;
// Bytes per read in cat and get: whole batches of 32 KiB READ requests even at
// the deepest pipeline (64), so every read call keeps the pipeline full.
constexpr size_t k_stream_buf = 64 * 32768;
constexpr size_t k_max_text_file = 1 << 20;   // settings and key files
constexpr size_t k_max_tree_file = 256 << 20; // fake tree documents
constexpr size_t k_max_password = 256;
constexpr size_t k_read_chunk = 4096;         // one read() of a text file
constexpr size_t k_stat_answer_max = 8192;    // twsftpc_stat's JSON answer
constexpr size_t k_path_max = 4096;           // paths the library hands back
constexpr int k_pipeline_default = 16;
constexpr int k_pipeline_max = 64;
constexpr int k_progress_width = 20;          // characters of the progress bar
constexpr double k_progress_every = 0.1;      // seconds between progress lines

// Placeholder login for the in-process fake server: it accepts any user and
// password, and nothing is ever sent over a network in fake mode.
const char *const k_fake_settings = R"({"HostName":"fake","UserName":"fake","Password":"fake-mode"})";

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

__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...) {
  std::fprintf(stderr, "twsftp: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n(twsftp --help shows the usage)\n");
  return k_exit_usage;
}

// Reports a library failure: its message and the name of its code.
int lib_fail(const char *what, int rc) {
  if (rc == TWSFTPC_E_BUFFER)
    std::fprintf(stderr, "twsftp: %s: answer too long (%s)\n", what, twsftpc_strerror(rc));
  else
    std::fprintf(stderr, "twsftp: %s (%s)\n", cli_text(twsftpc_last_error()).c_str(), twsftpc_strerror(rc));
  return k_exit_fail;
}

int sys_fail(const char *what, const std::string &path) {
  std::fprintf(stderr, "twsftp: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return k_exit_fail;
}

// Reads a whole file of at most `max` bytes into a buffer that wipes itself
// (passwords, key texts and the settings text that carries them); false with
// errno set on failure. The buffer is sized once from the file's length, so a
// secret read this way leaves no stray copies behind from growth.
// With `regular` the file must be a regular file (key files: a FIFO or a
// device would block or never end).
bool read_text_file(const std::string &path, secret_buf &out, size_t max = k_max_text_file, bool regular = false) {
  int fd = regular ? cli_open_regular(path.c_str()) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) > max) {
    int e = st.st_size > 0 ? EFBIG : errno;
    close(fd);
    errno = e;
    return false;
  }
  out.clear();
  if (out.reserve(static_cast<size_t>(st.st_size)) != 0) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  wiped<char[k_read_chunk]> buf;
  bool ok = true;
  for (;;) {
    ssize_t k = read(fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) break;
    if (out.size() + static_cast<size_t>(k) > max) {
      errno = EFBIG;
      ok = false;
      break;
    }
    if (out.append(buf.data(), static_cast<size_t>(k)) != 0) {
      errno = ENOMEM;
      ok = false;
      break;
    }
  }
  int e = errno;
  close(fd);
  errno = e;
  if (ok && std::memchr(out.data(), 0, out.size())) {
    errno = EINVAL;
    ok = false;
  }
  return ok;
}

// The first line of `text`, without its line end.
void first_line(secret_buf &text) {
  size_t e = std::strcspn(text.c_str(), "\r\n");
  if (e < text.size()) text.resize(e);  // wipes the rest
}

// Reads one line from standard input without echo when it is a terminal.
bool read_password_stdin(secret_buf &pw) {
  bool tty = isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    } else {
      tty = false;
    }
  }
  pw.reserve(k_max_password + 2);
  bool ok = true;
  for (;;) {
    wiped<char> c;
    ssize_t k = read(STDIN_FILENO, c.data(), 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0 || c.get() == '\n') break;
    if (pw.size() > k_max_password) {
      ok = false;  // the library refuses longer passwords anyway
      break;
    }
    if (pw.append(c.data(), 1) != 0) {
      ok = false;
      break;
    }
  }
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
  }
  if (!pw.empty() && pw.data()[pw.size() - 1] == '\r') pw.resize(pw.size() - 1);
  return ok;
}

// A settings member the command line sets: -o Key=Value, -P, -i.
struct setting_override {
  const char *name;   // the settings key, as the settings file spells it
  std::string text;   // a string member's value
  long long number;   // a number member's value
  bool is_number;
};

struct options {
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
};

// What the command line puts into the settings: the text of the file that
// "PrivateKeyFile" names, and a password from a file or standard input.
struct settings_overrides {
  secret_buf key, pw;
  bool have_key = false, have_pw = false;
};

// Reads the overrides the settings document `doc` and the options ask for.
// Returns k_exit_ok, or the exit code of a failure it has reported.
int read_overrides(const options &o, const tw_json::Value &doc, settings_overrides &ov) {
  const tw_json::Value *kf = tw_json::member(doc, "PrivateKeyFile");
  if (kf && kf->IsString() && kf->GetStringLength() > 0) {
    std::string path(kf->GetString(), kf->GetStringLength());
    if (!read_text_file(path, ov.key, k_max_text_file, true))
      return sys_fail(errno == EINVAL ? "PrivateKeyFile is not a regular file:" : "cannot read PrivateKeyFile", path);
    ov.have_key = true;
  }
  if (o.fake_tree) return k_exit_ok;  // the fake server takes any password
  if (o.password_file) {
    if (!read_text_file(o.password_file, ov.pw)) return sys_fail("cannot read password file", o.password_file);
    first_line(ov.pw);
    ov.have_pw = true;
  } else if (o.password_stdin) {
    if (!read_password_stdin(ov.pw)) {
      std::fprintf(stderr, "twsftp: password longer than %zu bytes\n", k_max_password);
      return k_exit_fail;
    }
    ov.have_pw = true;
  }
  return k_exit_ok;
}

void write_json_string(tw_json::Writer &w, const secret_buf &b) {
  w.String(b.c_str(), static_cast<rapidjson::SizeType>(b.size()));
}

// Writes the settings object into `out`: the overrides first, since the first
// member of a name counts, then the document's members less those the
// overrides replace. `text_len` is the settings file's length.
void write_settings(const tw_json::Value &doc, const settings_overrides &ov, size_t text_len, secret_buf &out) {
  tw_json::StringBuffer sb;
  // One reservation large enough for everything (escaping at most sextuples
  // a byte), so no unwiped copy of a secret is left behind by growth.
  sb.Reserve(6 * (text_len + ov.key.size() + ov.pw.size()) + 64);
  tw_json::Writer w(sb);
  w.StartObject();
  if (ov.have_key) {
    w.Key("PrivateKey");
    write_json_string(w, ov.key);
  }
  if (ov.have_pw) {
    w.Key("Password");
    write_json_string(w, ov.pw);
  }
  for (auto &m : doc.GetObject()) {
    const char *name = m.name.GetString();
    if (std::strcmp(name, "PrivateKeyFile") == 0) continue;
    if (ov.have_key && std::strcmp(name, "PrivateKey") == 0) continue;
    if (ov.have_pw && std::strcmp(name, "Password") == 0) continue;
    // No settings key holds an object or an array; leaving them out also
    // keeps the (recursive) writer away from arbitrarily deep nesting.
    if (m.value.IsObject() || m.value.IsArray()) continue;
    w.Key(name, m.name.GetStringLength());
    m.value.Accept(w);
  }
  w.EndObject();
  out.assign(sb.GetString(), sb.GetSize());
  tw_wipe(const_cast<char *>(sb.GetString()), sb.GetSize());
}

// ---- settings from files and the command line --------------------------------

// Sets the member `name` of the object `doc` to `v`, replacing every member of
// that name (so the value set is the one the library reads).
void set_member(tw_json::Document &doc, const char *name, tw_json::Value &&v) {
  while (doc.RemoveMember(name)) {
  }
  doc.AddMember(tw_json::Value(name, doc.GetAllocator()), v, doc.GetAllocator());
}

void set_text(tw_json::Document &doc, const char *name, const std::string &text) {
  set_member(doc, name,
             tw_json::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator()));
}

// Copies the members of the settings object `from` into `doc`, a member
// replacing one of the same name: the first of a name in `from` counts, as
// for the library. Objects and arrays are no settings and are left out.
void merge_members(tw_json::Document &doc, const tw_json::Value &from) {
  for (const auto &m : from.GetObject()) {
    if (m.value.IsObject() || m.value.IsArray()) continue;
    const char *name = m.name.GetString();
    if (tw_json::member(from, name) != &m.value) continue;
    set_member(doc, name, tw_json::Value(m.value, doc.GetAllocator()));
  }
}

// Reads the settings file `path` into `doc`. Returns k_exit_ok, or the exit
// code of a failure it has reported.
int merge_settings_file(const char *path, tw_json::Document &doc) {
  secret_buf text;
  if (!read_text_file(path, text)) return sys_fail("cannot read settings", path);
  tw_json::Document file;
  if (!tw_json::parse(text.c_str(), file, true) || !file.IsObject()) {
    std::fprintf(stderr, "twsftp: %s: not a JSON object\n", path);
    return k_exit_fail;
  }
  tw_json::strings_wiper wiper{file};
  merge_members(doc, file);
  return k_exit_ok;
}

bool has_text(const tw_json::Value &doc, const char *name) {
  const tw_json::Value *v = tw_json::member(doc, name);
  return v && v->IsString() && v->GetStringLength() > 0;
}

// The login name of the user running twsftp, empty when there is none.
std::string login_name() {
  if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char *u = std::getenv("USER");
  return u ? u : "";
}

// The usual private key files, in the order they are tried.
constexpr const char *k_default_keys[] = {"/.ssh/id_ed25519", "/.ssh/id_rsa"};

// The first of the usual key files under the home folder ($HOME, else the
// password database's) that is a regular file; empty when none is.
std::string default_key_file() {
  std::string home;
  if (const char *h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  for (const char *k : k_default_keys) {
    struct stat st{};
    std::string path = home + k;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

// Puts the destination and the command line's overrides over the merged
// settings; with a destination, the login name and the usual key file fill
// in what no settings file gives (the key only when no password is given).
void apply_command_line(const options &o, tw_json::Document &doc) {
  if (o.have_dest) {
    set_text(doc, "HostName", o.dest.host);
    if (!o.dest.user.empty()) set_text(doc, "UserName", o.dest.user);
    if (o.dest.port != 0) set_member(doc, "ServerPort", tw_json::Value(static_cast<int64_t>(o.dest.port)));
  }
  for (const setting_override &ov : o.overrides) {
    if (ov.is_number)
      set_member(doc, ov.name, tw_json::Value(static_cast<int64_t>(ov.number)));
    else
      set_text(doc, ov.name, ov.text);
  }
  if (!o.have_dest || o.fake_tree) return;
  if (!has_text(doc, "UserName")) {
    std::string user = login_name();
    if (!user.empty()) set_text(doc, "UserName", user);
  }
  bool password = o.password_file || o.password_stdin || has_text(doc, "Password");
  if (!password && !has_text(doc, "PrivateKey") && !has_text(doc, "PrivateKeyFile")) {
    std::string key = default_key_file();
    if (!key.empty()) set_text(doc, "PrivateKeyFile", key);
  }
}

// An upper bound of the settings object's text: names and string values
// with room for quotes, separators and numbers.
size_t settings_text_bound(const tw_json::Value &doc) {
  size_t n = 2;
  for (const auto &m : doc.GetObject())
    n += m.name.GetStringLength() + (m.value.IsString() ? m.value.GetStringLength() : 0) + 32;
  return n;
}

// Builds the effective settings text: the settings files merged in order (or
// the fake server's placeholder login), the destination and the overrides
// over them, "PrivateKeyFile" read into "PrivateKey", and a password from a
// file or standard input.
int effective_settings(const options &o, secret_buf &out, bool *pinned) {
  tw_json::Document doc;
  doc.SetObject();
  tw_json::strings_wiper wiper{doc};
  if (o.fake_tree) {
    tw_json::Document fake;
    tw_json::parse(k_fake_settings, fake, true);
    merge_members(doc, fake);
  }
  for (const char *path : o.settings) {
    int rc = merge_settings_file(path, doc);
    if (rc != k_exit_ok) return rc;
  }
  apply_command_line(o, doc);

  settings_overrides ov;
  int rc = read_overrides(o, doc, ov);
  if (rc != k_exit_ok) return rc;
  *pinned = o.fake_tree || has_text(doc, "HostFingerprint");  // nothing to pin in fake mode
  write_settings(doc, ov, settings_text_bound(doc), out);
  return k_exit_ok;
}

// ---- commands ---------------------------------------------------------------

struct cmd_args {
  int argc;
  char **argv;  // argv[0] is the command name
};

// Splits the command's arguments into flags (from `known`) and positionals.
bool split_args(const cmd_args &a, std::initializer_list<const char *> known, std::vector<std::string> &flags,
                std::vector<const char *> &pos) {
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

bool has_flag(const std::vector<std::string> &flags, const char *f) {
  for (const auto &x : flags)
    if (x == f) return true;
  return false;
}

std::string fmt_time_ms(long long ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm g{};
  char buf[32];
  if (!gmtime_r(&t, &g) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &g) == 0) return "?";
  return buf;
}

int cmd_ls(const cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {"--json"}, flags, pos) || pos.size() > 1) return usage_error("ls: bad arguments");
  const char *path = pos.empty() ? "/" : pos[0];
  int rc = twsftpc_list(path);
  if (rc < 0) return lib_fail("ls", rc);
  const char *json = twsftpc_list_json();
  if (has_flag(flags, "--json")) {
    std::printf("%s\n", json);
    return k_exit_ok;
  }
  tw_json::Document doc;
  const tw_json::Value *items = nullptr;
  if (tw_json::parse(json, doc, false)) items = tw_json::member(doc, "items");
  if (!items || !items->IsArray()) {
    std::fprintf(stderr, "twsftp: ls: unreadable listing\n");
    return k_exit_fail;
  }
  std::printf("%-4s %14s  %-16s  %s\n", "TYPE", "SIZE", "MODIFIED (UTC)", "NAME");
  for (const auto &it : items->GetArray()) {
    const tw_json::Value *name = tw_json::member(it, "name");
    const tw_json::Value *folder = tw_json::member(it, "folder");
    const tw_json::Value *size = tw_json::member(it, "size");
    const tw_json::Value *mt = tw_json::member(it, "mtime_ms");
    std::string sz = size && size->IsInt64() ? std::to_string(size->GetInt64()) : "-";
    std::string when = mt && mt->IsInt64() ? fmt_time_ms(mt->GetInt64()) : "-";
    std::string nm = name && name->IsString() ? cli_text(name->GetString(), name->GetStringLength()) : "?";
    bool dir = folder && folder->IsBool() && folder->GetBool();
    const tw_json::Value *dangling = tw_json::member(it, "dangling");
    const char *type = dangling && dangling->IsTrue() ? "l" : dir ? "d" : "-";
    std::printf("%-4s %14s  %-16s  %s\n", type, sz.c_str(), when.c_str(), nm.c_str());
  }
  int hidden = twsftpc_list_hidden_count();
  if (hidden > 0) std::printf("(%d hidden)\n", hidden);
  return k_exit_ok;
}

int cmd_stat(const cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {"--json"}, flags, pos) || pos.size() != 1) return usage_error("stat: needs one PATH");
  char out[k_stat_answer_max];
  int rc = twsftpc_stat(pos[0], out, sizeof out);
  if (rc < 0) return lib_fail("stat", rc);
  if (has_flag(flags, "--json")) {
    std::printf("%s\n", out);
    return k_exit_ok;
  }
  tw_json::Document doc;
  if (!tw_json::parse(out, doc, false) || !doc.IsObject()) {
    std::fprintf(stderr, "twsftp: stat: unreadable answer\n");
    return k_exit_fail;
  }
  const tw_json::Value *p = tw_json::member(doc, "path");
  const tw_json::Value *folder = tw_json::member(doc, "folder");
  const tw_json::Value *size = tw_json::member(doc, "size");
  const tw_json::Value *mt = tw_json::member(doc, "mtime_ms");
  const tw_json::Value *perm = tw_json::member(doc, "permissions");
  if (p && p->IsString()) std::printf("path:        %s\n", cli_text(p->GetString(), p->GetStringLength()).c_str());
  std::printf("type:        %s\n", folder && folder->IsBool() && folder->GetBool() ? "folder" : "file");
  if (size && size->IsInt64()) std::printf("size:        %lld\n", static_cast<long long>(size->GetInt64()));
  if (mt && mt->IsInt64()) std::printf("modified:    %s UTC\n", fmt_time_ms(mt->GetInt64()).c_str());
  if (perm && tw_json::is_integer(*perm)) std::printf("permissions: 0%o\n", tw_json::low32(*perm));
  return k_exit_ok;
}

int path_query(const cmd_args &a, int (*fn)(const char *, char *, int)) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {}, flags, pos) || pos.size() != 1) return usage_error("%s: needs one PATH", a.argv[0]);
  char out[k_path_max];
  int rc = fn(pos[0], out, sizeof out);
  if (rc < 0) return lib_fail(a.argv[0], rc);
  std::printf("%s\n", cli_text(out).c_str());
  return k_exit_ok;
}

int cmd_realpath(const cmd_args &a) { return path_query(a, twsftpc_realpath); }
int cmd_readlink(const cmd_args &a) { return path_query(a, twsftpc_readlink); }

int cmd_session(const cmd_args &a) {
  if (a.argc != 1) return usage_error("session: takes no arguments");
  std::printf("%s\n", twsftpc_session_json());
  return k_exit_ok;
}

// An open remote file, closed on every path.
struct remote_file {
  int idx = -1;
  ~remote_file() {
    if (idx > 0) twsftpc_close(idx);
  }
};

bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A whole-file read that reached the server's EOF at another length than
// the size seen at open says so on stderr (the bytes are still the file's).
void note_size_change(const char *cmd, long long size, long long got) {
  if (size >= 0 && got != size)
    std::fprintf(stderr, "twsftp: %s: the size changed during the read (%lld at open, %lld read)\n", cmd, size, got);
}

// Set by nothing since the signal handlers end the process themselves
// (cli_install_signals); the loops keep their check for other stop causes.
volatile sig_atomic_t g_stop = 0;

int cmd_cat(const cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {}, flags, pos) || pos.size() != 1) return usage_error("cat: needs one PATH");
  remote_file f;
  f.idx = twsftpc_open(pos[0]);
  if (f.idx < 0) return lib_fail("cat", f.idx);
  // On to the server's EOF: the size seen at open may be stale or wrong.
  const long long size = twsftpc_size(f.idx);
  twsftpc_read_past_size(f.idx);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  long long off = 0;
  while (!g_stop) {
    int k = twsftpc_read_at(f.idx, off, buf.get(), static_cast<int>(k_stream_buf));
    if (k < 0) return lib_fail("cat", k);
    if (k == 0) {
      note_size_change("cat", size, off);
      return k_exit_ok;
    }
    if (!write_all(STDOUT_FILENO, buf.get(), static_cast<size_t>(k))) return sys_fail("cannot write", "stdout");
    off += k;
  }
  return k_exit_fail;
}

int cmd_sha256(const cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {}, flags, pos) || pos.size() != 1) return usage_error("sha256: needs one PATH");
  char hex[65];
  long long n = twsftpc_read_file(pos[0], nullptr, 0, hex, sizeof hex);
  if (n < 0) return lib_fail("sha256", static_cast<int>(n));
  // The read went on to the server's EOF; a size that changed is told.
  static constexpr char k_changed[] = "read_file: the size changed";
  if (std::strncmp(twsftpc_last_error(), k_changed, sizeof k_changed - 1) == 0)
    std::fprintf(stderr, "twsftp: sha256: %s\n", cli_text(twsftpc_last_error() + 11).c_str());
  std::printf("%s\n", hex);
  return k_exit_ok;
}

// The local name `get` uses when none is given: the last component of the
// normalised remote path, refused when it is not a plain file name, so no
// remote path can make the download land outside the current folder.
bool default_local_name(const char *remote, std::string &out) {
  char norm[k_path_max];
  if (twsftpc_split_path(remote, norm, sizeof norm) != 0) return false;
  const char *slash = std::strrchr(norm, '/');
  std::string base = slash ? slash + 1 : norm;
  if (base.empty() || base == "." || base == "..") return false;
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) return false;
  out = base;
  return true;
}

// The temporary download file: removed unless it was renamed into place.
struct temp_file {
  std::string path;
  int fd = -1;
  ~temp_file() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

void progress(long long done, long long total, double secs, bool final_line) {
  double mbs = secs > 0 ? static_cast<double>(done) / secs / 1e6 : 0.0;
  char left[32] = "--:--";
  if (total > 0 && mbs > 0 && done <= total) {
    long long s = static_cast<long long>(static_cast<double>(total - done) / (mbs * 1e6));
    std::snprintf(left, sizeof left, "%02lld:%02lld", s / 60, s % 60);
  }
  if (total > 0) {
    double pct = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    int bar = static_cast<int>(pct / (100.0 / k_progress_width));
    char b[k_progress_width + 1];
    for (int i = 0; i < k_progress_width; ++i) b[i] = i < bar ? '#' : '.';
    b[k_progress_width] = '\0';
    std::fprintf(stderr, "\r[%s] %12lld bytes %5.1f%% %8.1f MB/s %s left ", b, done, pct, mbs, left);
  } else {
    std::fprintf(stderr, "\r%12lld bytes %8.1f MB/s ", done, mbs);
  }
  if (final_line) std::fprintf(stderr, "\n");
}

double now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Moves the finished download into place; without `force` an existing file
// is never replaced, not even one that appeared during the download.
bool place_file(const std::string &tmp, const std::string &dst, bool force) {
  if (force) return rename(tmp.c_str(), dst.c_str()) == 0;
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (link(tmp.c_str(), dst.c_str()) != 0) return false;
  unlink(tmp.c_str());
  return true;
}

// The local file `get` writes: LOCAL, or the remote base name alone or inside
// the existing folder LOCAL. Refuses to overwrite without `force`. Returns
// k_exit_ok, or the exit code of a failure it has reported.
int choose_local(const std::vector<const char *> &pos, bool force, std::string &local) {
  struct stat st{};
  if (pos.size() == 2 && !(stat(pos[1], &st) == 0 && S_ISDIR(st.st_mode))) {
    local = pos[1];
  } else {
    // No LOCAL, or an existing folder to download into: the remote base name.
    std::string base;
    if (!default_local_name(pos[0], base)) return usage_error("get: no plain file name in %s; give LOCAL", pos[0]);
    local = pos.size() == 2 ? std::string(pos[1]) + "/" + base : base;
  }
  if (!force && lstat(local.c_str(), &st) == 0) {
    std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite)\n", local.c_str());
    return k_exit_fail;
  }
  return k_exit_ok;
}

// Creates the temporary download file next to the destination, so the final
// rename stays on one file system, with the permissions a new file gets.
int open_temp_beside(const std::string &local, temp_file &tmp) {
  std::string dir = ".", base = local;
  size_t sl = local.rfind('/');
  if (sl != std::string::npos) {
    dir = sl == 0 ? "/" : local.substr(0, sl);
    base = local.substr(sl + 1);
  }
  std::string tmpl = dir + "/." + base + ".twsftp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  tmp.fd = mkostemp(name.data(), O_CLOEXEC);
  if (tmp.fd < 0) return sys_fail("cannot create a temporary file in", dir);
  tmp.path = name.data();
  cli_register_temp(tmp.path.c_str());
  mode_t mask = umask(0);
  umask(mask);
  fchmod(tmp.fd, 0666 & ~mask);
  return k_exit_ok;
}

// Streams the open remote file `idx` (of `total` bytes, or unknown when not
// positive) into `tmp`, hashing it and showing progress on a terminal.
// Returns k_exit_ok, or the exit code of a failure it has reported.
int download(int idx, long long total, temp_file &tmp, tw_sha256_ctx *sha) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[k_stream_buf]);
  bool bar = isatty(STDERR_FILENO) == 1;
  double t0 = now_secs(), last = 0;
  long long off = 0;
  for (;;) {
    if (g_stop) {
      if (bar) std::fprintf(stderr, "\n");
      std::fprintf(stderr, "twsftp: get: interrupted\n");
      return k_exit_fail;
    }
    int k = twsftpc_read_at(idx, off, buf.get(), static_cast<int>(k_stream_buf));
    if (k < 0) {
      if (bar) std::fprintf(stderr, "\n");
      return lib_fail("get", k);
    }
    if (k == 0) {
      note_size_change("get", total, off);
      break;
    }
    tw_sha256_update(sha, buf.get(), static_cast<size_t>(k));
    if (!write_all(tmp.fd, buf.get(), static_cast<size_t>(k))) return sys_fail("cannot write", tmp.path);
    off += k;
    double t = now_secs();
    if (bar && t - last >= k_progress_every) {
      progress(off, total, t - t0, false);
      last = t;
    }
  }
  if (bar) progress(off, total, now_secs() - t0, true);
  return k_exit_ok;
}

int cmd_get(const cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!split_args(a, {"--force"}, flags, pos) || pos.empty() || pos.size() > 2)
    return usage_error("get: needs PATH [LOCAL]");
  bool force = has_flag(flags, "--force");
  std::string local;
  int rc = choose_local(pos, force, local);
  if (rc != k_exit_ok) return rc;

  remote_file f;
  f.idx = twsftpc_open(pos[0]);
  if (f.idx < 0) return lib_fail("get", f.idx);
  long long total = twsftpc_size(f.idx);
  twsftpc_read_past_size(f.idx);  // on to the server's EOF
  temp_file tmp;
  if ((rc = open_temp_beside(local, tmp)) != k_exit_ok) return rc;
  tw_sha256_ctx sha;
  tw_sha256_init(&sha);
  if ((rc = download(f.idx, total, tmp, &sha)) != k_exit_ok) return rc;
  if (fsync(tmp.fd) != 0 || close(tmp.fd) != 0) {
    tmp.fd = -1;
    return sys_fail("cannot write", tmp.path);
  }
  tmp.fd = -1;
  if (!place_file(tmp.path, local, force)) {
    if (errno == EEXIST) {
      std::fprintf(stderr, "twsftp: get: %s exists (use --force to overwrite)\n", local.c_str());
      return k_exit_fail;
    }
    return sys_fail("cannot rename the download to", local);
  }
  tmp.path.clear();
  cli_register_temp(nullptr);
  uint8_t dig[TW_SHA256_LEN];
  tw_sha256_final(&sha, dig);
  char hex[2 * TW_SHA256_LEN + 1];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  std::printf("%s  %s\n", hex, cli_text(local.data(), local.size()).c_str());
  return k_exit_ok;
}

struct command {
  const char *name;
  int (*run)(const cmd_args &);                    // runs on the connected session
  int (*run_host)(const cli_ctx *, int, char **);  // or connects itself
  bool path_first;  // its first argument is a PATH (an sftp:// URL's path goes there)
};

constexpr command k_commands[] = {
    {"ls", cmd_ls, nullptr, true},
    {"stat", cmd_stat, nullptr, true},
    {"realpath", cmd_realpath, nullptr, true},
    {"readlink", cmd_readlink, nullptr, true},
    {"session", cmd_session, nullptr, false},
    {"cat", cmd_cat, nullptr, true},
    {"sha256", cmd_sha256, nullptr, true},
    {"get", cmd_get, nullptr, true},
    {"host", nullptr, cli_cmd_host, false},
    {"browse", nullptr, cli_cmd_browse, true},
};

const command *find_command(const char *name) {
  for (const command &c : k_commands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

bool parse_int(const char *s, int lo, int hi, int *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

void install_signals() { cli_install_signals(); }

// ---- options ----------------------------------------------------------------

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
const char *add_override(options &o, const char *name, const char *value) {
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
  const char *(*apply)(options &o, const char *value) = nullptr;
  bool options::*flag = nullptr;
  const char *options::*text = nullptr;
};

constexpr option_entry k_options[] = {
    {.name = "help", .letter = 'h', .help = "show this text", .flag = &options::help},
    {.name = "version", .help = "show the version", .flag = &options::version},
    {.name = "fake", .value_name = "TREE.json", .help = "serve the tree from the in-process fake server",
     .text = &options::fake_tree},
    {"settings", 0, "FILE", "settings as a JSON object (repeatable: later files win)",
     [](options &o, const char *v) -> const char * {
       o.settings.push_back(v);
       return nullptr;
     }},
    {"identity", 'i', "FILE", "log in with this private key file",
     [](options &o, const char *v) -> const char * { return add_override(o, "PrivateKeyFile", v); }},
    {"port", 'P', "PORT", "the server's port",
     [](options &o, const char *v) -> const char * { return add_override(o, "ServerPort", v); }},
    {"option", 'o', "KEY=VALUE", "set a settings member, e.g. -o TimeoutMs=5000",
     [](options &o, const char *v) -> const char * {
       const char *eq = std::strchr(v, '=');
       if (!eq || eq == v) return "-o needs KEY=VALUE";
       return add_override(o, std::string(v, eq).c_str(), eq + 1);
     }},
    {.name = "password-file", .value_name = "FILE", .help = "the password: the file's first line",
     .text = &options::password_file},
    {.name = "password-stdin", .help = "read the password from standard input", .flag = &options::password_stdin},
    {"known-hosts", 0, "FILE", "known host keys (~/.ssh/known_hosts)", [](options &o, const char *v) -> const char * {
       o.trust.known_hosts = v;
       return nullptr;
     }},
    {"accept-new", 0, nullptr, "record an unknown host key and go on", [](options &o, const char *) -> const char * {
       o.trust.accept_new = true;
       return nullptr;
     }},
    {"passphrase-file", 0, "FILE", "the private key's passphrase: the file's first line",
     [](options &o, const char *v) -> const char * {
       o.trust.passphrase_file = v;
       return nullptr;
     }},
    {"agent", 0, nullptr, "log in with the ssh-agent's keys too (SSH_AUTH_SOCK)",
     [](options &o, const char *) -> const char * {
       o.trust.agent = true;
       return nullptr;
     }},
    {"pipeline", 0, "N", "READ requests in flight, 1 to 64 (16)", [](options &o, const char *v) -> const char * {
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

// parse_options' answer when the command should run.
constexpr int k_run_command = -1;

// Reads the options before the command into `o` with getopt_long (values as
// --name=value or --name value; parsing stops at the command, whose own flags
// follow it); `*cmd_at` is left at the command's index. Returns
// k_run_command, or the exit code to end with.
int parse_options(int argc, char **argv, options &o, int *cmd_at) {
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
      if (k < k_option_count) return usage_error("%s takes no value", option_name(k).c_str());
      if (optopt > 0 && optopt < 256) return usage_error("unknown option -%c", optopt);
      return usage_error("unknown option %s", argv[optind - 1]);
    }
    size_t k = option_index(c == ':' ? optopt : c);
    if (k >= k_option_count) return usage_error("unknown option %s", argv[optind - 1]);
    if (c == ':') return usage_error("%s needs a value (%s)", option_name(k).c_str(), k_options[k].value_name);
    const option_entry &opt = k_options[k];
    if (opt.flag) o.*opt.flag = true;
    if (opt.text) o.*opt.text = optarg;
    if (opt.apply)
      if (const char *why = opt.apply(o, optarg)) return usage_error("%s", why);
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
  if (!find_command(argv[i])) {
    if (const char *why = cli_parse_destination(argv[i], o.dest)) return usage_error("%s: %s", argv[i], why);
    o.have_dest = true;
    ++i;
    if (i >= argc && !(o.dest.url && !o.dest.path.empty())) return usage_error("a command must follow the destination");
  }
  *cmd_at = i;
  if (o.fake_tree && !o.settings.empty()) return usage_error("give one of --fake TREE.json and --settings SETTINGS.json");
  bool host_given = o.have_dest;
  for (const setting_override &ov : o.overrides) host_given = host_given || std::strcmp(ov.name, "HostName") == 0;
  if (!o.fake_tree && o.settings.empty() && !host_given)
    return usage_error("give a destination [USER@]HOST[:PORT], --settings SETTINGS.json or --fake TREE.json");
  if (o.password_file && o.password_stdin) return usage_error("give at most one of --password-file and --password-stdin");
  return k_run_command;
}

// Selects the transport and builds the settings text the commands connect
// with. Returns k_exit_ok, or the exit code of a failure it has reported.
int prepare_session(const options &o, secret_buf &settings, bool *pinned) {
  if (o.fake_tree) {
    secret_buf tree;
    if (!read_text_file(o.fake_tree, tree, k_max_tree_file)) return sys_fail("cannot read fake tree", o.fake_tree);
    int rc = twsftpc_use_fake(tree.c_str());
    if (rc != 0) return lib_fail("fake", rc);
  }
  int rc = effective_settings(o, settings, pinned);
  if (rc != k_exit_ok) return rc;
  if (!o.fake_tree) twsftpc_use_ssh();
  return k_exit_ok;
}

int run(int argc, char **argv) {
  install_signals();  // from the start: a signal ends any stage, connect included
  options o;
  int i = 0;
  int rc = parse_options(argc, argv, o, &i);
  if (rc != k_run_command) return rc;

  // The command's words; an sftp:// URL's path is its first PATH, or with
  // no command the file to cat or, ending in '/', the folder to list.
  std::vector<char *> words(argv + i, argv + argc);
  std::string url_path = o.dest.url ? o.dest.path : "";
  char cat_name[] = "cat", ls_name[] = "ls";
  if (words.empty()) words.push_back(url_path.back() == '/' ? ls_name : cat_name);
  const command *cmd = find_command(words[0]);
  if (!cmd) return usage_error("unknown command %s", words[0]);
  if (!url_path.empty()) {
    if (cmd->path_first)
      words.insert(words.begin() + 1, url_path.data());
    else
      o.overrides.push_back({"Path", url_path, 0, false});  // the root the host commands browse
  }
  const int wc = static_cast<int>(words.size());
  words.push_back(nullptr);

  if (twsftpc_set_pipeline(o.pipeline) != 0) return usage_error("--pipeline needs a number from 1 to 64");

  secret_buf settings;
  bool pinned = false;
  if ((rc = prepare_session(o, settings, &pinned)) != k_exit_ok) return rc;

  // The host key is settled before any login: the pin, else known_hosts.
  if (!o.fake_tree && (rc = trust_prepare(o.trust, settings)) != k_trust_go) return rc;
  cli_ctx ctx{settings.c_str(), o.fake_tree ? 1 : 0, o.pipeline};
  if (cmd->run_host) return cmd->run_host(&ctx, wc, words.data());

  rc = o.fake_tree ? twsftpc_connect_json(settings.c_str()) : trust_connect(settings);
  settings.clear();
  if (rc != 0) return lib_fail("connect", rc);
  install_signals();
  int ec = cmd->run(cmd_args{wc, words.data()});
  twsftpc_disconnect();
  return ec;
}

}  // namespace

int main(int argc, char **argv) {
  int ec = run(argc, argv);
  if (std::fflush(stdout) != 0 && ec == k_exit_ok) {
    std::fprintf(stderr, "twsftp: cannot write standard output: %s\n", std::strerror(errno));
    ec = k_exit_fail;
  }
  return ec;
}
