// The settings a command connects with: the --settings files merged in
// order, the destination and the -o/-P/-i overrides over them, the merged
// members checked with the client's own rules, then the usual user and key
// filled in, the key file and a password read into the text (secrets in
// `secret_buf`, the parsed settings wiped through `tw_json::strings_wiper`).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "base/tw_json.h"
#include "base/wipe.h"
#include "cli.h"
#include "cli_text.h"
#include "sftp/client/sftpc_internal.h"

namespace {

constexpr size_t k_max_password = 256;
constexpr size_t k_read_chunk = 4096;  // one read() of a text file

// Placeholder login for the in-process fake server: it accepts any user and
// password, and nothing is ever sent over a network in fake mode.
const char *const k_fake_settings = R"({"HostName":"fake","UserName":"fake","Password":"fake-mode"})";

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

// What the command line puts into the settings: the text of the file that
// "PrivateKeyFile" names, and a password from a file or standard input.
struct settings_overrides {
  secret_buf key, pw;
  bool have_key = false, have_pw = false;
  std::string key_file;  // where the key came from
};

// A private key file of the user's that others may read is not used, as ssh
// refuses it, with ssh's words (--allow-open-key uses it all the same).
bool key_too_open(const std::string &path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) == 0) return false;
  std::fprintf(stderr,
               "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
               "@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @\n"
               "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
               "Permissions 0%03o for '%s' are too open.\n"
               "It is required that your private key files are NOT accessible by others.\n"
               "This private key will be ignored (twsftp --allow-open-key uses it all the same).\n",
               static_cast<unsigned>(st.st_mode & 0777), cli_text(path.c_str()).c_str());
  return true;
}

// Reads the overrides the settings document `doc` and the options ask for.
// Returns k_exit_ok, or the exit code of a failure it has reported.
int read_overrides(const cli_options &o, const tw_json::Value &doc, settings_overrides &ov) {
  const tw_json::Value *kf = tw_json::member(doc, "PrivateKeyFile");
  if (kf && kf->IsString() && kf->GetStringLength() > 0) {
    std::string path(kf->GetString(), kf->GetStringLength());
    if (!cli_read_text_file(path, ov.key, k_max_text_file, true))
      return cli_sys_fail(errno == EINVAL ? "PrivateKeyFile is not a regular file:" : "cannot read PrivateKeyFile", path);
    if (!o.allow_open_key && key_too_open(path)) {
      ov.key.clear();  // ignored, as ssh does: the login goes on with what else there is
    } else {
      ov.have_key = true;
      ov.key_file = path;
    }
  }
  if (o.fake_tree) return k_exit_ok;  // the fake server takes any password
  if (o.password_file) {
    if (!cli_read_text_file(o.password_file, ov.pw)) return cli_sys_fail("cannot read password file", o.password_file);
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
// for the library. No setting is an object or an array: of those only the
// type is kept (an empty one), so that the members check can name a setting
// given as one, and no deep value is ever copied.
void merge_members(tw_json::Document &doc, const tw_json::Value &from) {
  for (const auto &m : from.GetObject()) {
    const char *name = m.name.GetString();
    if (tw_json::member(from, name) != &m.value) continue;
    if (m.value.IsObject() || m.value.IsArray())
      set_member(doc, name, tw_json::Value(m.value.GetType()));
    else
      set_member(doc, name, tw_json::Value(m.value, doc.GetAllocator()));
  }
}

// Reads the settings file `path` into `doc`. Returns k_exit_ok, or the exit
// code of a failure it has reported.
int merge_settings_file(const char *path, tw_json::Document &doc) {
  secret_buf text;
  if (!cli_read_text_file(path, text, k_max_text_file, true))
    return cli_sys_fail(errno == EINVAL ? "settings is not a regular file:" : "cannot read settings", path);
  tw_json::Document file;
  if (!tw_json::parse(text.c_str(), file, true) || !file.IsObject()) {
    std::fprintf(stderr, "twsftp: %s: not a JSON object\n", path);
    return k_exit_fail;
  }
  tw_json::strings_wiper wiper{file};
  merge_members(doc, file);
  return k_exit_ok;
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
  std::string home = cli_home_dir();
  if (home.empty()) return "";
  for (const char *k : k_default_keys) {
    struct stat st{};
    std::string path = home + k;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

// Puts the destination and the command line's overrides over the merged
// settings.
void apply_command_line(const cli_options &o, tw_json::Document &doc) {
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
}

// Refuses a settings document whose members are not what the client reads
// them as (a string, a port, an integer; no NUL byte, not over its length),
// and a "PrivateKeyFile" that is no string: the message names the member.
// Returns k_exit_ok, or the exit code of the failure it has reported.
int check_members(const tw_json::Value &doc) {
  static constexpr sf_member_rule k_cli_members[] = {
      {"PrivateKeyFile", sf_member_kind::text, SIZE_MAX},
  };
  char msg[SF_ERR_CAP];
  if (settings_members_ok(doc, k_cli_members, std::size(k_cli_members), msg, sizeof msg)) return k_exit_ok;
  std::fprintf(stderr, "twsftp: %s\n", msg);
  return k_exit_fail;
}

// With a destination, the ssh configuration's values, then the login name
// and the usual key file fill in what no setting gives (the key only when no
// password is given; the configuration's IdentityFile lines replace the
// usual files).
void fill_defaults(const cli_options &o, tw_json::Document &doc) {
  if (!o.have_dest || o.fake_tree) return;
  const cli_config_defaults &c = o.from_config;
  if (!cli_has_text(doc, "UserName")) {
    std::string user = login_name();
    if (!user.empty()) set_text(doc, "UserName", user);
  }
  bool password = o.password_file || o.password_stdin || cli_has_text(doc, "Password");
  if (!password && !cli_has_text(doc, "PrivateKey") && !cli_has_text(doc, "PrivateKeyFile")) {
    std::string key = c.key_files_given ? c.key_file : default_key_file();
    if (!key.empty()) set_text(doc, "PrivateKeyFile", key);
  }
}

// The ssh configuration's user, port and time-out where the settings files
// give none (in fake mode over the placeholder login, which stands for
// nothing); the destination and the overrides then go over them.
void apply_config(const cli_options &o, tw_json::Document &doc) {
  if (!o.have_dest) return;
  const cli_config_defaults &c = o.from_config;
  const bool over = o.fake_tree != nullptr;
  if ((over || !cli_has_text(doc, "UserName")) && !c.user.empty()) set_text(doc, "UserName", c.user);
  if ((over || !tw_json::member(doc, "ServerPort")) && c.port)
    set_member(doc, "ServerPort", tw_json::Value(static_cast<int64_t>(c.port)));
  if ((over || !tw_json::member(doc, "TimeoutMs")) && c.timeout_ms)
    set_member(doc, "TimeoutMs", tw_json::Value(static_cast<int64_t>(c.timeout_ms)));
}

// The members the host adapters and twsftp read beside the client's own.
constexpr const char *k_more_members[] = {"PrivateKeyFile", "Path", "ID", "IdleKeepMs"};

// The members the client, the host adapters and twsftp read; another name is
// most likely a misspelling, which would otherwise change nothing unseen.
bool known_member(const char *name) {
  if (sf_is_client_member(name)) return true;
  for (const char *k : k_more_members)
    if (std::strcmp(k, name) == 0) return true;
  return false;
}

// The known member `name` differs from only in case, or "".
std::string member_meant(const char *name) {
  if (const char *k = sf_client_member_like(name)) return k;
  for (const char *k : k_more_members)
    if (strcasecmp(k, name) == 0) return k;
  return "";
}

// Names each member nothing reads on standard error (with the member it
// most likely meant when only the case differs); the run goes on.
void note_unknown_members(const tw_json::Value &doc) {
  for (const auto &m : doc.GetObject()) {
    const char *name = m.name.GetString();
    if (known_member(name)) continue;
    const std::string meant = member_meant(name);
    std::fprintf(stderr, "twsftp: settings: unknown member \"%s\" ignored%s%s%s\n", cli_text(name).c_str(),
                 meant.empty() ? "" : " (did you mean \"", meant.c_str(), meant.empty() ? "" : "\"?)");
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

}  // namespace

// Reads a whole file of at most `max` bytes into a buffer that wipes itself
// (passwords, key texts and the settings text that carries them); false with
// errno set on failure. The buffer is sized once from the file's length, so a
// secret read this way leaves no stray copies behind from growth.
// With `regular` the file must be a regular file (key files: a FIFO or a
// device would block or never end).
bool cli_read_text_file(const std::string &path, secret_buf &out, size_t max, bool regular) {
  // Without `regular` a pipe is read too (a password handed over by another
  // program), never blocking: each wait for its bytes, and for its writer,
  // shares one bound.
  int fd = regular ? cli_open_regular(path.c_str())
                   : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const uint64_t deadline = cli_now_ms() + k_pipe_wait_ms;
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
  bool fifo_writer_seen = false;
  for (;;) {
    ssize_t k = read(fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      if (!cli_wait_readable(fd, deadline)) {
        errno = ETIMEDOUT;
        ok = false;
        break;
      }
      continue;
    }
    if (k < 0) {
      ok = false;
      break;
    }
    // A pipe whose writer has not come yet reads as its end: wait for the
    // writer (poll reports it, or its end) within the bound.
    if (k == 0 && S_ISFIFO(st.st_mode) && out.size() == 0 && !fifo_writer_seen) {
      fifo_writer_seen = true;
      if (!cli_wait_readable(fd, deadline)) {
        errno = ETIMEDOUT;
        ok = false;
        break;
      }
      continue;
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

std::string cli_home_dir() {
  if (const char *h = std::getenv("HOME"); h && *h) return h;
  if (passwd *pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool cli_has_text(const tw_json::Value &doc, const char *name) {
  const tw_json::Value *v = tw_json::member(doc, name);
  return v && v->IsString() && v->GetStringLength() > 0;
}

// Builds the effective settings text: the settings files merged in order (or
// the fake server's placeholder login), the destination and the overrides
// over them, "PrivateKeyFile" read into "PrivateKey", and a password from a
// file or standard input.
int cli_effective_settings(const cli_options &o, secret_buf &out, bool *pinned, std::string *key_file) {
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
  apply_config(o, doc);
  apply_command_line(o, doc);
  // Checked before the defaults fill in, so that a member of the wrong type
  // is refused rather than quietly replaced.
  int rc = check_members(doc);
  if (rc != k_exit_ok) return rc;
  if (!o.fake_tree) note_unknown_members(doc);
  fill_defaults(o, doc);

  settings_overrides ov;
  rc = read_overrides(o, doc, ov);
  if (rc != k_exit_ok) return rc;
  *pinned = o.fake_tree || cli_has_text(doc, "HostFingerprint");  // nothing to pin in fake mode
  if (key_file) *key_file = ov.key_file;
  write_settings(doc, ov, settings_text_bound(doc), out);
  return k_exit_ok;
}

