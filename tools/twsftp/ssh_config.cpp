// ~/.ssh/config for twsftp; see ssh_config.h. The reading follows ssh's own
// rules where twsftp uses the file: "Keyword value" or "Keyword=value",
// keywords in any case, "#" comments, double quotes around a value with
// spaces; settings before the first Host line apply to every host; for each
// keyword the first value met wins (IdentityFile collects them all); Include
// reads files in place, relative names under ~/.ssh. Match blocks other than
// "Match all" are not evaluated, so their settings are not applied.
#include "ssh_config.h"

#include <fnmatch.h>
#include <glob.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr int k_include_depth_max = 16;
constexpr size_t k_config_file_max = 1 << 20;

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits a line into words: spaces separate, double quotes group, an
// unquoted word starting with '#' ends the line. False on an open quote.
bool split_words(const std::string &line, std::vector<std::string> &words) {
  words.clear();
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    if (line[i] == '#') break;
    std::string w;
    bool quoted_word = false;
    while (i < n && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        w.append(line, i + 1, close - i - 1);
        i = close + 1;
        quoted_word = true;
      } else {
        w += line[i++];
      }
    }
    if (!w.empty() || quoted_word) words.push_back(w);
  }
  return true;
}

bool parse_number(const std::string &s, long lo, long hi, long &out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// The values as met, before the %-tokens are expanded (they may name values
// a later block sets, such as the user).
struct raw_config {
  bool have_hostname = false, have_user = false, have_port = false, have_known = false;
  bool have_strict = false, have_timeout = false;
  ssh_host_config c;
};

struct reader {
  const ssh_config_query &q;
  std::string host_lc;
  raw_config raw;

  std::string home_path(const std::string &p) const {
    if (p == "~") return q.home;
    if (p.compare(0, 2, "~/") == 0) return q.home + p.substr(1);
    return p;
  }

  std::string read_file(const std::string &path, bool must_exist, int depth);
  std::string read_text(const std::string &path, const std::string &text, int depth);
  std::string include(const std::string &where, const std::vector<std::string> &args, int depth);
  std::string apply(const std::string &where, const std::string &key, const std::vector<std::string> &args);
};

std::string at(const std::string &where, const std::string &what) { return where + ": " + what; }

std::string reader::read_file(const std::string &path, bool must_exist, int depth) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (!must_exist && errno == ENOENT) return "";
    return path + ": " + std::strerror(errno);
  }
  // A FIFO or a device would block or never end.
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (static_cast<unsigned long long>(st.st_size) > k_config_file_max) return path + ": file too large";
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  return read_text(path, text.str(), depth);
}

std::string reader::read_text(const std::string &path, const std::string &text, int depth) {
  // active: the current block applies to this host. Lines before any Host
  // or Match line apply to every host.
  bool active = true;
  size_t line_no = 0, pos = 0;
  std::vector<std::string> words;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) return at(path + ":" + std::to_string(line_no), "NUL byte in the line");
    // "Keyword=value": the first '=' before any space ends the keyword.
    size_t k0 = line.find_first_not_of(" \t");
    if (k0 == std::string::npos || line[k0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    size_t k1 = line.find_first_of(" \t=", k0);
    std::string key = line.substr(k0, k1 == std::string::npos ? std::string::npos : k1 - k0);
    std::string rest = k1 == std::string::npos ? "" : line.substr(k1);
    size_t r0 = rest.find_first_not_of(" \t");
    if (r0 != std::string::npos && rest[r0] == '=') rest = rest.substr(r0 + 1);
    const std::string where = path + ":" + std::to_string(line_no);
    if (!split_words(rest, words)) return at(where, "unterminated quote");
    std::string k = lower(key);
    if (k == "host") {
      if (words.empty()) return at(where, "Host needs at least one pattern");
      active = ssh_config_host_matches(words, host_lc);
    } else if (k == "match") {
      if (words.empty()) return at(where, "Match needs a criterion");
      active = words.size() == 1 && lower(words[0]) == "all";
    } else if (!active) {
      // a block for other hosts
    } else if (k == "include") {
      if (words.empty()) return at(where, "Include needs a file");
      std::string e = include(where, words, depth);
      if (!e.empty()) return e;
    } else {
      std::string e = apply(where, k, words);
      if (!e.empty()) return e;
    }
    if (end == text.size()) break;
  }
  return "";
}

std::string reader::include(const std::string &where, const std::vector<std::string> &args, int depth) {
  if (depth + 1 > k_include_depth_max) return at(where, "Include nested too deeply");
  for (const std::string &a : args) {
    std::string pat = home_path(a);
    if (pat.empty() || pat[0] != '/') pat = q.home + "/.ssh/" + pat;
    glob_t g{};
    int rc = glob(pat.c_str(), 0, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string e = read_file(g.gl_pathv[i], true, depth + 1);
        if (!e.empty()) {
          globfree(&g);
          return e;
        }
      }
    }
    globfree(&g);  // no match is no error, as for ssh
  }
  return "";
}

std::string reader::apply(const std::string &where, const std::string &k, const std::vector<std::string> &args) {
  auto one = [&](const char *name) -> std::string {
    if (args.empty()) return at(where, std::string(name) + " needs a value");
    if (args.size() > 1) return at(where, std::string(name) + " takes one value");
    return "";
  };
  ssh_host_config &c = raw.c;
  std::string e;
  if (k == "hostname") {
    if (!(e = one("HostName")).empty()) return e;
    if (!raw.have_hostname) c.hostname = args[0], raw.have_hostname = true;
  } else if (k == "user") {
    if (!(e = one("User")).empty()) return e;
    if (!raw.have_user) c.user = args[0], raw.have_user = true;
  } else if (k == "port") {
    if (!(e = one("Port")).empty()) return e;
    long v = 0;
    if (!parse_number(args[0], 1, 65535, v)) return at(where, "Port needs a number from 1 to 65535, not \"" + args[0] + "\"");
    if (!raw.have_port) c.port = static_cast<int>(v), raw.have_port = true;
  } else if (k == "identityfile") {
    if (!(e = one("IdentityFile")).empty()) return e;
    c.identity_files.push_back(args[0]);
  } else if (k == "identitiesonly") {
    if (!(e = one("IdentitiesOnly")).empty()) return e;
    int v = ssh_config_yes_no(args[0]);
    if (v < 0) return at(where, "IdentitiesOnly takes yes or no");
    if (c.identities_only < 0) c.identities_only = v;
  } else if (k == "userknownhostsfile") {
    if (args.empty()) return at(where, "UserKnownHostsFile needs a file");
    if (!raw.have_known) c.known_hosts = args[0], raw.have_known = true;
  } else if (k == "stricthostkeychecking") {
    if (!(e = one("StrictHostKeyChecking")).empty()) return e;
    std::string v = lower(args[0]);
    if (v != "yes" && v != "no" && v != "ask" && v != "accept-new" && v != "off")
      return at(where, "StrictHostKeyChecking takes yes, accept-new, no, off or ask");
    if (!raw.have_strict) c.strict = v, raw.have_strict = true;
  } else if (k == "connecttimeout") {
    if (!(e = one("ConnectTimeout")).empty()) return e;
    long v = 0;
    if (!parse_number(args[0], 1, 86400, v)) return at(where, "ConnectTimeout needs a number of seconds");
    if (!raw.have_timeout) c.connect_timeout_s = static_cast<int>(v), raw.have_timeout = true;
  }
  // Every other keyword is ssh's business.
  return "";
}

// Expands ~ at the start and the %-tokens ssh knows for file names.
bool expand_tokens(const std::string &in, const ssh_config_query &q, const std::string &remote_host,
                   const std::string &remote_user, int port, std::string &out) {
  std::string s = in;
  if (s == "~" || s.compare(0, 2, "~/") == 0) s = q.home + s.substr(1);
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '%': out += '%'; break;
      case 'h': out += remote_host; break;
      case 'n': out += q.host; break;
      case 'r': out += remote_user; break;
      case 'u': out += q.local_user; break;
      case 'd': out += q.home; break;
      case 'p': out += std::to_string(port); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

int ssh_config_yes_no(const std::string &v) {
  std::string l = lower(v);
  if (l == "yes" || l == "true") return 1;
  if (l == "no" || l == "false") return 0;
  return -1;
}

bool ssh_config_host_matches(const std::vector<std::string> &patterns, const std::string &host) {
  std::string h = lower(host);
  bool any = false;
  for (const std::string &p0 : patterns) {
    bool neg = !p0.empty() && p0[0] == '!';
    std::string p = lower(neg ? p0.substr(1) : p0);
    if (fnmatch(p.c_str(), h.c_str(), FNM_NOESCAPE) != 0) continue;
    if (neg) return false;  // a negated match rules the line out
    any = true;
  }
  return any;
}

namespace {

// The values found by `r` for its query, with the %-tokens expanded.
std::string finish(const std::string &file, reader &r, const ssh_config_query &q, ssh_host_config &out) {
  out = r.raw.c;
  // %h in HostName is the host as typed; in the file names, the real host.
  std::string hostname;
  if (!expand_tokens(out.hostname, q, q.host, "", 0, hostname)) return file + ": HostName has an unknown %-token";
  out.hostname = hostname;
  std::string real_host = out.hostname.empty() ? q.host : out.hostname;
  std::string user = !q.user.empty() ? q.user : !out.user.empty() ? out.user : q.local_user;
  int port = q.port ? q.port : out.port ? out.port : 22;
  for (std::string &f : out.identity_files) {
    std::string x;
    if (!expand_tokens(f, q, real_host, user, port, x)) return file + ": IdentityFile " + f + " has an unknown %-token";
    f = x;
  }
  if (!out.known_hosts.empty()) {
    std::string x;
    if (!expand_tokens(out.known_hosts, q, real_host, user, port, x))
      return file + ": UserKnownHostsFile has an unknown %-token";
    out.known_hosts = x;
  }
  return "";
}

}  // namespace

std::string ssh_config_read(const std::string &file, bool must_exist, const ssh_config_query &q, ssh_host_config &out) {
  reader r{q, lower(q.host), {}};
  std::string e = r.read_file(file, must_exist, 0);
  if (!e.empty()) return e;
  return finish(file, r, q, out);
}

std::string ssh_config_parse(const std::string &name, const std::string &text, const ssh_config_query &q,
                             ssh_host_config &out) {
  reader r{q, lower(q.host), {}};
  std::string e = r.read_text(name, text, 0);
  if (!e.empty()) return e;
  return finish(name, r, q, out);
}
