// twsftp's trust decisions and login helpers on the library's callbacks.
#include "cli_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "base/tw_json.h"
#include "cli.h"
#include "cli_text.h"
#include "keys/keyload.h"
#include "keys/keys.h"
#include "known_hosts.h"
#include "prompt.h"
#include "twsftpc.h"
#include "sftp/client/sftpc_internal.h"
#include "wire/buf.h"

namespace {

constexpr size_t k_secret_max = 256;       // the library's longest password or passphrase
constexpr size_t k_secret_file_max = 4096;  // a passphrase file is one short line
constexpr size_t k_shown_max = 1024;        // server text shown per prompt line

struct trust_state {
  trust_options opt;
  std::string kh_path;
  std::string host, user;
  int port = 22;
  bool have_password = false;
  bool have_key = false;
  int password_prompts = 0;  // prompts answered with the settings' password
  agent_client agent;
  std::vector<agent_key> agent_keys;
  bool agent_on = false;
  bool prompts_on = false;
  std::string banner_shown;  // the banner last put on the terminal
};
trust_state *s_state = nullptr;

// Server text as the terminal shows it (cli_text_lines: control characters
// but newline and tab become '?'), at most k_shown_max bytes of it.
std::string shown(const char *s) { return s ? cli_text_lines(s, strnlen(s, k_shown_max)) : std::string(); }

// ---- host keys ----

int on_hostkey(void *ctx, const char *, int, const char *type, const char *fp, const unsigned char *blob,
               int bloblen) {
  auto *st = static_cast<trust_state *>(ctx);
  const std::string name = kh_host_name(st->host, st->port);
  kh_result r;
  std::string err;
  if (!kh_check(st->kh_path, st->host, st->port, type, blob, static_cast<size_t>(bloblen), &r, &err)) {
    std::fprintf(stderr, "twsftp: known hosts: %s\n", err.c_str());
    return 1;
  }
  switch (r.verdict) {
    case kh_verdict::known:
      return 0;
    case kh_verdict::revoked:
      std::fprintf(stderr, "twsftp: the %s host key %s of %s is REVOKED (%s line %d): not connecting\n", type, fp,
                   name.c_str(), st->kh_path.c_str(), r.entry.line);
      return 1;
    case kh_verdict::changed:
      std::fprintf(stderr,
                   "twsftp: WARNING: THE HOST KEY OF %s HAS CHANGED\n"
                   "twsftp: the server presents %s %s\n"
                   "twsftp: %s line %d holds %s %s\n"
                   "twsftp: someone may be intercepting the connection; nothing was sent. If the server's key\n"
                   "twsftp: really changed, remove line %d from %s and connect again.\n",
                   name.c_str(), type, fp, st->kh_path.c_str(), r.entry.line, r.entry.key_type.c_str(),
                   r.entry.fingerprint.c_str(), r.entry.line, st->kh_path.c_str());
      return 1;
    case kh_verdict::unknown:
      break;
  }
  // The known types were asked for first; a server that shows none of them
  // presents a key that replaces the known ones, which is a changed key and
  // never a new one to add.
  if (!r.other_entries.empty()) {
    std::fprintf(stderr,
                 "twsftp: WARNING: THE HOST KEY OF %s HAS CHANGED\n"
                 "twsftp: the server presents %s %s and none of the keys known for it:\n",
                 name.c_str(), type, fp);
    for (const kh_entry &e : r.other_entries)
      std::fprintf(stderr, "twsftp: %s line %d holds %s %s\n", st->kh_path.c_str(), e.line, e.key_type.c_str(),
                   e.fingerprint.c_str());
    std::fprintf(stderr,
                 "twsftp: someone may be intercepting the connection; nothing was sent. If the server's key\n"
                 "twsftp: really changed, remove those lines from %s and connect again.\n",
                 st->kh_path.c_str());
    return 1;
  }
  bool trust = st->opt.accept_new;
  if (!trust && st->opt.strict) {
    std::fprintf(stderr,
                 "twsftp: unknown host %s: its %s key is %s\n"
                 "twsftp: refused: StrictHostKeyChecking is yes; add the key to %s or pin it with -o HostFingerprint=%s\n",
                 name.c_str(), type, fp, st->kh_path.c_str(), fp);
    return 1;
  }
  if (!trust && prompt_available()) {
    std::fprintf(stderr, "The authenticity of host '%s' can't be established.\n%s key fingerprint is %s.\n",
                 name.c_str(), type, fp);
    trust = prompt_yes_no("Are you sure you want to continue connecting (yes/no)? ");
    if (!trust) return 1;
  }
  if (!trust) {
    std::fprintf(stderr,
                 "twsftp: unknown host %s: its %s key is %s\n"
                 "twsftp: not asking (not on a terminal); to trust this key run again with --accept-new,\n"
                 "twsftp: add it to %s, or pin it with -o HostFingerprint=%s\n",
                 name.c_str(), type, fp, st->kh_path.c_str(), fp);
    return 1;
  }
  if (!kh_append(st->kh_path, st->host, st->port, type, blob, static_cast<size_t>(bloblen), &err)) {
    std::fprintf(stderr, "twsftp: cannot record the host key: %s\n", err.c_str());
    // --accept-new promises the key is kept; a key accepted on the terminal
    // is used this once.
    if (st->opt.accept_new) return 1;
    return 0;
  }
  std::fprintf(stderr, "twsftp: added %s key %s of %s to %s\n", type, fp, name.c_str(), st->kh_path.c_str());
  return 0;
}

// ---- prompts ----

// The server's banner on stderr, once: before the first prompt of a login
// that asks, as ssh shows it, else after the connect.
void show_banner(trust_state *st) {
  const char *banner = twsftpc_banner();
  if (!banner[0] || (st && st->banner_shown == banner)) return;
  if (st) st->banner_shown = banner;
  std::string b = cli_text_lines(banner);
  std::fprintf(stderr, "%s%s", b.c_str(), !b.empty() && b.back() == '\n' ? "" : "\n");
}

bool looks_like_password(const char *prompt) {
  std::string p = prompt ? prompt : "";
  for (char &c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p.find("password") != std::string::npos;
}

int on_prompt(void *ctx, const char *name, const char *instruction, const char *prompt, int echo, char *answer,
              int cap) {
  auto *st = static_cast<trust_state *>(ctx);
  // The settings' password answers the first password prompt of a login.
  if (st->have_password && looks_like_password(prompt) && st->password_prompts++ == 0) return 1;
  if (!prompt_available() || cap <= 1) return st->have_password ? 1 : -1;
  show_banner(st);
  if (name && name[0]) std::fprintf(stderr, "%s\n", shown(name).c_str());
  if (instruction && instruction[0]) std::fprintf(stderr, "%s\n", shown(instruction).c_str());
  secret_buf line;
  size_t max = static_cast<size_t>(cap - 1) < k_secret_max ? static_cast<size_t>(cap - 1) : k_secret_max;
  if (!prompt_line(shown(prompt), echo != 0, max, line)) return -1;
  std::memcpy(answer, line.c_str(), line.size() + 1);
  return 0;
}

// ---- the agent ----

// An agent holding keys, none of a type this client signs with, is not an
// agent holding nothing: say which keys it has.
void note_unusable_agent_keys(const std::vector<agent_key> &keys) {
  constexpr size_t k_named_max = 8;
  std::string list;
  for (size_t i = 0; i < keys.size() && i < k_named_max; i++) {
    if (i) list.append(", ");
    list.append(cli_text(keys[i].type.c_str(), keys[i].type.size()));
    if (!keys[i].comment.empty()) {
      list.append(" ");
      list.append(cli_text(keys[i].comment.c_str(), keys[i].comment.size()));
    }
  }
  if (keys.size() > k_named_max) {
    list.append(", ... (");
    list.append(std::to_string(keys.size()));
    list.append(" in all)");
  }
  std::fprintf(stderr, "twsftp: ssh-agent holds no Ed25519 or RSA key, only keys this client cannot use: %s\n",
               list.c_str());
}

int agent_keys_cb(void *ctx, int i, const unsigned char **blob, int *len) {
  auto *st = static_cast<trust_state *>(ctx);
  if (i < 0 || static_cast<size_t>(i) >= st->agent_keys.size()) return -1;
  *blob = st->agent_keys[i].blob.data();
  *len = static_cast<int>(st->agent_keys[i].blob.size());
  return 0;
}

int agent_sign_cb(void *ctx, int i, const char *alg, const unsigned char *data, int len, unsigned char *sig,
                  int cap) {
  auto *st = static_cast<trust_state *>(ctx);
  if (i < 0 || static_cast<size_t>(i) >= st->agent_keys.size() || len < 0) return -1;
  std::vector<uint8_t> out;
  std::string err;
  if (!st->agent.sign(st->agent_keys[i].blob, alg, data, static_cast<size_t>(len), &out, &err)) {
    std::fprintf(stderr, "twsftp: %s\n", err.c_str());
    return -1;
  }
  if (out.size() > static_cast<size_t>(cap)) return -1;
  std::memcpy(sig, out.data(), out.size());
  return static_cast<int>(out.size());
}

// ---- settings ----

std::string text_of(const tw_json::Value &doc, const char *name) {
  const tw_json::Value *v = tw_json::member(doc, name);
  return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Puts member name = value at the front of the settings object (the first
// member of a name is the one the library reads).
bool prepend_member(secret_buf &settings, const char *name, const secret_buf &value) {
  if (settings.size() < 2 || settings.c_str()[0] != '{') return false;
  tw_json::StringBuffer sb;
  sb.Reserve(6 * value.size() + 8);
  tw_json::Writer w(sb);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  const std::string head = std::string("{\"") + name + "\":";
  const bool empty = settings.c_str()[1] == '}';
  secret_buf next;
  bool ok = next.resize(head.size() + sb.GetSize() + (empty ? 0 : 1) + settings.size() - 1) == 0;
  if (ok) {
    char *p = reinterpret_cast<char *>(next.data());
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    std::memcpy(p, sb.GetString(), sb.GetSize());
    p += sb.GetSize();
    if (!empty) *p++ = ',';
    std::memcpy(p, settings.c_str() + 1, settings.size() - 1);
    settings = std::move(next);
  }
  tw_wipe(const_cast<char *>(sb.GetString()), sb.GetSize());
  return ok;
}

constexpr int k_passphrase_tries = 3;

// Whether `pass` opens the private key in the settings text; also true when
// the key cannot be read for another reason, which the login then reports.
bool passphrase_opens(const secret_buf &settings, const secret_buf &pass) {
  tw_json::Document doc;
  tw_json::strings_wiper wiper{doc};
  if (!tw_json::parse(settings.c_str(), doc, true) || !cli_has_text(doc, "PrivateKey")) return true;
  hostkey k{};
  char err[256];
  int why = 0;
  int rc = key_load(tw_json::member(doc, "PrivateKey")->GetString(), pass.c_str(), &k, err, sizeof err, &why);
  key_free(&k);
  // A wrong passphrase and a damaged file read alike; either way another
  // try is what ssh gives.
  return rc == 0 || why != KEY_WHY_BAD;
}

// What the key text needs before a login: KEY_WHY_NEED_PASSPHRASE when it
// is encrypted, KEY_WHY_UNSUPPORTED (with the reason) when it can never be
// used, 0 when it loads or is damaged (the library then says how).
int key_needs(const char *pem, std::string *reason) {
  hostkey k{};
  char err[256];
  int why = 0;
  int rc = key_load(pem, nullptr, &k, err, sizeof err, &why);
  key_free(&k);
  if (rc == 0 || why == KEY_WHY_BAD) return 0;
  *reason = err;
  return why;
}

// The first line of a small file into out; false with errno set.
bool read_first_line(const char *path, secret_buf &out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  if (out.reserve(k_secret_file_max) != 0) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  char c;
  ssize_t r;
  while ((r = read(fd, &c, 1)) == 1 && c != '\n') {
    if (out.size() >= k_secret_file_max) break;
    size_t n = out.size();
    out.resize(n + 1);
    out.data()[n] = static_cast<uint8_t>(c);
  }
  int e = errno;
  close(fd);
  if (r < 0) {
    errno = e;
    return false;
  }
  if (out.size() > 0 && out.c_str()[out.size() - 1] == '\r') out.resize(out.size() - 1);
  return true;
}

}  // namespace

int trust_prepare(const trust_options &o, secret_buf &settings) {
  trust_finish();
  s_state = new trust_state;
  trust_state &st = *s_state;
  st.opt = o;
  st.kh_path = o.known_hosts ? o.known_hosts : kh_default_path();

  bool pinned = false, have_pass_field = false, encrypted = false, key_unusable = false;
  std::string key_reason;
  {
    tw_json::Document doc;
    tw_json::strings_wiper wiper{doc};
    if (!tw_json::parse(settings.c_str(), doc, true) || !doc.IsObject()) return k_trust_go;  // the library says why
    st.host = text_of(doc, "HostName");
    st.user = text_of(doc, "UserName");
    const tw_json::Value *p = tw_json::member(doc, "ServerPort");
    if (p && p->IsInt64()) st.port = static_cast<int>(p->GetInt64());
    if (p && p->IsString()) st.port = std::atoi(p->GetString());
    if (st.port == 0) st.port = 22;
    st.have_password = cli_has_text(doc, "Password");
    st.have_key = cli_has_text(doc, "PrivateKey");
    int needs = st.have_key ? key_needs(tw_json::member(doc, "PrivateKey")->GetString(), &key_reason) : 0;
    encrypted = needs == KEY_WHY_NEED_PASSPHRASE;
    key_unusable = needs == KEY_WHY_UNSUPPORTED;
    pinned = cli_has_text(doc, "HostFingerprint");
    have_pass_field = cli_has_text(doc, "PrivateKeyPassphrase");
    // The agent's waits are bounded like the connection's.
    st.agent.set_timeout_ms(settings_timeout(doc));
  }

  // A pin in the settings wins over the file.
  if (!pinned) {
    std::string types;
    for (const std::string &t : kh_known_types(st.kh_path, st.host, st.port))
      if (key_type_supported(t)) types += (types.empty() ? "" : ",") + t;
    twsftpc_set_hostkey_types(types.c_str());
    twsftpc_set_hostkey_callback(on_hostkey, &st);
  }

  if (encrypted) {
    secret_buf pass;
    if (o.passphrase_file) {
      if (!read_first_line(o.passphrase_file, pass)) {
        std::fprintf(stderr, "twsftp: cannot read passphrase file %s: %s\n", o.passphrase_file, std::strerror(errno));
        return 1;
      }
    } else if (!have_pass_field && prompt_available()) {
      // Three tries, as ssh gives, each checked on the key itself.
      std::string q = o.key_file.empty() ? std::string("Enter passphrase for the private key: ")
                                         : "Enter passphrase for key '" + shown(o.key_file.c_str()) + "': ";
      for (int attempt = 1;; ++attempt) {
        pass.clear();
        if (!prompt_line(q, false, k_secret_max, pass)) {
          std::fprintf(stderr, "twsftp: no passphrase given\n");
          return 1;
        }
        if (passphrase_opens(settings, pass)) break;
        if (attempt == k_passphrase_tries) {
          std::fprintf(stderr, "twsftp: wrong passphrase for %s (%d tries)\n",
                       o.key_file.empty() ? "the private key" : shown(o.key_file.c_str()).c_str(), attempt);
          return 1;
        }
        std::fprintf(stderr, "Bad passphrase, try again.\n");
      }
    }
    if (pass.size() > 0 && !prepend_member(settings, "PrivateKeyPassphrase", pass)) {
      std::fprintf(stderr, "twsftp: out of memory\n");
      return 1;
    }
    // Encrypted and nothing to open it with: as unusable as a type not read.
    key_unusable = pass.size() == 0 && !have_pass_field;
  }

  // The agent: asked for, or the settings hold neither key nor password.
  const char *sock = std::getenv("SSH_AUTH_SOCK");
  std::vector<agent_key> unusable;
  if (o.agent || ((!st.have_key || key_unusable) && !st.have_password && !o.identities_only)) {
    std::string err;
    if (!sock || !sock[0]) {
      if (o.agent) {
        std::fprintf(stderr, "twsftp: --agent: SSH_AUTH_SOCK is not set\n");
        return 1;
      }
    } else if (!st.agent.connect(sock, &err) || !st.agent.list(&st.agent_keys, &err, &unusable)) {
      std::fprintf(stderr, "twsftp: %s\n", err.c_str());
      if (o.agent) return 1;
      st.agent_keys.clear();
    } else {
      if (st.agent_keys.empty() && !unusable.empty()) note_unusable_agent_keys(unusable);
      twsftpc_set_signer(agent_keys_cb, agent_sign_cb, &st);
      st.agent_on = true;
    }
  }

  // Keyboard-interactive: each prompt on the terminal; off a terminal the
  // password answers every prompt, as the library does without a callback.
  if (prompt_available()) {
    twsftpc_set_prompt_callback(on_prompt, &st);
    st.prompts_on = true;
  }
  // A key that cannot be used is passed over when another way in remains
  // (the library skips it), as ssh does; say so, and why.
  if (key_unusable && (st.have_password || !st.agent_keys.empty() || st.prompts_on))
    std::fprintf(stderr, "twsftp: skipping the private key: %s\n", cli_text(key_reason.c_str()).c_str());
  if (!st.have_key && !st.have_password && st.agent_keys.empty() && !st.prompts_on) {
    std::fprintf(stderr,
                 "twsftp: no credential for %s@%s: give a password (--password-file, --password-stdin or \"Password\"),\n"
                 "twsftp: a private key (-i FILE or \"PrivateKeyFile\") or an ssh-agent with keys (SSH_AUTH_SOCK)\n",
                 st.user.c_str(), st.host.c_str());
    return 1;
  }
  return k_trust_go;
}

int trust_connect(secret_buf &settings) {
  int rc = twsftpc_connect_json(settings.c_str());
  trust_state *st = s_state;
  // Nothing in the settings and the server wants a password: ask for one,
  // as ssh does, and log in again.
  if (rc == TWSFTPC_E_AUTH && st && !st->have_password && st->prompts_on &&
      std::strstr(twsftpc_last_error(), "password")) {
    secret_buf pw;
    show_banner(st);
    std::string q = st->user + "@" + st->host + "'s password: ";
    if (prompt_line(q, false, k_secret_max, pw) && prepend_member(settings, "Password", pw)) {
      st->have_password = true;
      st->password_prompts = 0;
      rc = twsftpc_connect_json(settings.c_str());
    }
  }
  show_banner(st);
  return rc;
}

void trust_finish() {
  twsftpc_set_hostkey_callback(nullptr, nullptr);
  twsftpc_set_prompt_callback(nullptr, nullptr);
  twsftpc_set_signer(nullptr, nullptr, nullptr);
  delete s_state;
  s_state = nullptr;
}
