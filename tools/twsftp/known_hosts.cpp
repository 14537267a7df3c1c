// known_hosts reading and writing (the format of OpenSSH's sshd(8) manual,
// "SSH_KNOWN_HOSTS FILE FORMAT"); hashed names use the library's HMAC-SHA-1.
#include "known_hosts.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "cli.h"
#include "cli_text.h"
#include "crypto/crypto.h"
#include "keys/keys.h"

namespace {

constexpr size_t k_file_max = 64u << 20;   // larger files are refused, not read in part
constexpr size_t k_line_max = 64u << 10;   // longer lines are skipped as malformed
constexpr size_t k_blob_max = 16u << 10;   // largest key blob taken from a line

// ---- host patterns ----

// Glob match with '*' and '?', case-insensitive (host names are).
bool glob(const char *pat, size_t pn, const char *s, size_t sn) {
  size_t p = 0, i = 0, star = SIZE_MAX, mark = 0;
  while (i < sn) {
    if (p < pn && (pat[p] == '?' || std::tolower(static_cast<unsigned char>(pat[p])) ==
                                        std::tolower(static_cast<unsigned char>(s[i])))) {
      p++;
      i++;
    } else if (p < pn && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pn && pat[p] == '*') p++;
  return p == pn;
}

// "|1|salt|hash": HMAC-SHA-1 of the name under the salt.
bool hashed_match(const std::string &field, const std::string &name) {
  size_t bar = field.find('|', 3);
  if (field.compare(0, 3, "|1|") != 0 || bar == std::string::npos) return false;
  uint8_t salt[64], want[32];
  int sl = b64_decode(field.data() + 3, bar - 3, salt, sizeof salt);
  int hl = b64_decode(field.data() + bar + 1, field.size() - bar - 1, want, sizeof want);
  if (sl <= 0 || hl != static_cast<int>(TW_SHA1_LEN)) return false;
  uint8_t got[TW_SHA1_LEN];
  tw_hmac_sha1(salt, static_cast<size_t>(sl), name.data(), name.size(), got);
  return tw_ct_eq(got, want, TW_SHA1_LEN) == 1;
}

// A comma-separated pattern list matches when some pattern matches and no
// negated one ("!pattern") does.
bool hosts_match(const std::string &field, const std::string &name) {
  if (field.compare(0, 3, "|1|") == 0) return hashed_match(field, name);
  bool hit = false;
  size_t at = 0;
  while (at <= field.size()) {
    size_t comma = field.find(',', at);
    if (comma == std::string::npos) comma = field.size();
    const char *p = field.data() + at;
    size_t n = comma - at;
    bool neg = n > 0 && p[0] == '!';
    if (neg) {
      p++;
      n--;
    }
    if (n > 0 && glob(p, n, name.data(), name.size())) {
      if (neg) return false;
      hit = true;
    }
    at = comma + 1;
  }
  return hit;
}

// One parsed line: marker ("" when none), hosts, key type and blob.
struct kh_line {
  std::string marker, hosts, type;
  std::vector<uint8_t> blob;
};

// Splits a line into fields; false for blank, comment and malformed lines.
bool parse_line(const std::string &raw, kh_line *out) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < raw.size() && f.size() < 4) {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) i++;
    if (i >= raw.size()) break;
    size_t j = i;
    while (j < raw.size() && raw[j] != ' ' && raw[j] != '\t') j++;
    f.push_back(raw.substr(i, j - i));
    i = j;
  }
  if (f.empty() || f[0][0] == '#') return false;
  size_t k = 0;
  if (f[0][0] == '@') out->marker = f[k++];
  if (f.size() < k + 3) return false;
  out->hosts = f[k];
  out->type = f[k + 1];
  out->blob.resize(k_blob_max);
  int n = b64_decode(f[k + 2].data(), f[k + 2].size(), out->blob.data(), out->blob.size());
  if (n <= 0) return false;
  out->blob.resize(static_cast<size_t>(n));
  // The blob names its own type; a line whose type disagrees is malformed.
  if (out->blob.size() < 4 + out->type.size()) return false;
  uint32_t tl = uint32_t(out->blob[0]) << 24 | uint32_t(out->blob[1]) << 16 | uint32_t(out->blob[2]) << 8 | out->blob[3];
  return tl == out->type.size() && std::memcmp(out->blob.data() + 4, out->type.data(), tl) == 0;
}

std::string fingerprint_of(const std::vector<uint8_t> &blob) {
  char fp[80];
  key_fingerprint(blob.data(), blob.size(), fp, sizeof fp);
  return fp;
}

// Opens a known_hosts file for reading, refusing a FIFO or a device (either
// would block or never end) without blocking on it: the stream, or null
// with *err empty when the file does not exist, else set.
FILE *open_known_hosts(const std::string &path, std::string *err) {
  err->clear();
  int fd = cli_open_regular(path.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    *err = path + ": " + (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
    return nullptr;
  }
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    *err = path + ": " + std::strerror(errno);
    close(fd);
  }
  return f;
}

// Calls each(line_number, line) for every well-formed line of the file. A
// missing file has no lines. False with *err when it cannot be read.
template <class Each>
bool for_each_line(const std::string &path, std::string *err, Each each) {
  FILE *f = open_known_hosts(path, err);
  if (!f) return err->empty();  // a missing file has no lines
  struct stat st{};
  fstat(fileno(f), &st);
  if (st.st_size > static_cast<off_t>(k_file_max)) {
    std::fclose(f);
    *err = path + ": larger than " + std::to_string(k_file_max >> 20) + " MiB";
    return false;
  }
  std::string line;
  int no = 0;
  size_t total = 0;
  bool too_long = false;
  int c;
  auto finish = [&]() {
    no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    kh_line kl;
    if (!too_long && parse_line(line, &kl)) each(no, kl);
    line.clear();
    too_long = false;
  };
  while ((c = std::getc(f)) != EOF) {
    if (++total > k_file_max) {
      std::fclose(f);
      *err = path + ": larger than " + std::to_string(k_file_max >> 20) + " MiB";
      return false;
    }
    if (c == '\n') {
      finish();
    } else if (line.size() < k_line_max) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (!line.empty()) finish();
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    *err = path + ": read error";
    return false;
  }
  return true;
}

}  // namespace

std::string kh_host_name(const std::string &host, int port) {
  std::string h = host;
  for (char &ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (port == 22 || port == 0) return h;
  return "[" + h + "]:" + std::to_string(port);
}

bool kh_check(const std::string &path, const std::string &host, int port, const std::string &key_type,
              const uint8_t *blob, size_t bloblen, kh_result *out, std::string *err) {
  *out = kh_result{};
  const std::string name = kh_host_name(host, port);
  const std::vector<uint8_t> key(blob, blob + bloblen);
  bool revoked = false, known = false, changed = false;
  kh_entry revoked_at, known_at, changed_at;
  bool ok = for_each_line(path, err, [&](int no, const kh_line &l) {
    if (l.marker == "@revoked") {
      // A revoked key is refused whatever host it is listed for.
      if (!revoked && l.blob == key) {
        revoked = true;
        revoked_at = {no, l.type, fingerprint_of(l.blob)};
      }
      return;
    }
    // A certificate authority signs certificates; its key is never a host's
    // own key.  Unknown markers are skipped the same way.
    if (!l.marker.empty() || !hosts_match(l.hosts, name)) return;
    bool seen = false;
    for (const std::string &t : out->known_types) seen = seen || t == l.type;
    if (!seen) out->known_types.push_back(l.type);
    if (l.type != key_type) {
      if (!seen) out->other_entries.push_back({no, l.type, fingerprint_of(l.blob)});
      return;
    }
    if (l.blob == key) {
      if (!known) known_at = {no, l.type, fingerprint_of(l.blob)};
      known = true;
    } else if (!changed) {
      changed = true;
      changed_at = {no, l.type, fingerprint_of(l.blob)};
    }
  });
  if (!ok) return false;
  if (revoked) {
    out->verdict = kh_verdict::revoked;
    out->entry = revoked_at;
  } else if (known) {
    out->verdict = kh_verdict::known;
    out->entry = known_at;
  } else if (changed) {
    out->verdict = kh_verdict::changed;
    out->entry = changed_at;
  }
  return true;
}

std::vector<std::string> kh_known_types(const std::string &path, const std::string &host, int port) {
  kh_result r;
  std::string err;
  static const uint8_t none[1] = {0};
  if (!kh_check(path, host, port, "", none, 0, &r, &err)) return {};
  return r.known_types;
}

bool kh_append(const std::string &path, const std::string &host, int port, const std::string &key_type,
               const uint8_t *blob, size_t bloblen, std::string *err) {
  std::vector<char> b64(bloblen * 4 / 3 + 8);
  if (b64_encode(blob, bloblen, b64.data(), b64.size(), 1) < 0) {
    *err = "key too large";
    return false;
  }
  const std::string entry = kh_host_name(host, port) + " " + key_type + " " + b64.data() + "\n";

  // The file is appended to where it is, as ssh does: a symbolic link is
  // followed to its target, and a path that is not a regular file (a
  // device, a FIFO, a folder) is left as it is and nothing is written.
  // A missing folder is made; a missing file is created with mode 0600.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string dir = path.substr(0, slash);
      struct stat ds{};
      if (stat(dir.c_str(), &ds) != 0 && mkdir(dir.c_str(), 0700) != 0) {
        *err = dir + ": " + std::strerror(errno);
        return false;
      }
    }
  } else if (!S_ISREG(st.st_mode)) {
    *err = path + ": not a regular file; the key is not recorded";
    return false;
  }
  // O_NONBLOCK: a FIFO put in place meanwhile must not hang the open.
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    *err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // What was opened is checked again: the path may have changed since.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *err = path + ": not a regular file; the key is not recorded";
    return false;
  }
  std::string text;
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') text += '\n';
  text += entry;
  bool ok = true;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ok = w > 0;
    if (ok) off += static_cast<size_t>(w);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *err = "cannot write " + path + ": " + std::strerror(saved ? saved : EIO);
    return false;
  }
  return true;
}

std::string kh_default_path() {
  std::string home = cli_home_dir();
  return home.empty() ? std::string(".ssh/known_hosts") : home + "/.ssh/known_hosts";
}
