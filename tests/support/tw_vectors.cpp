/*
 * Loads test data from disk and turns it into strings, bytes, records or JSON values for tests to
 * compare against. read_rsp and read_json pull the whole file in through read_file and then parse
 * the text in memory, while the JSON helpers pick members out of a parsed document and hexmember
 * passes its text on to unhex. Failure comes back as false, a null pointer, -1 or an ok flag, so a
 * caller has to check it before using the data. The functions share no mutable state.
 */
#include "tw_vectors.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tw_vectors {

std::string path(std::string_view rel) {
  std::string p = TW_SOURCE_DIR;
  p += "/tests/vectors/";
  p += rel;
  return p;
}

bool present() {
  struct stat st;
  return stat(path("").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string missing_note() {
  return "published test vectors not found at " + path("") + " (they are part of the checkout)";
}

bool required() {
  const char *ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

bool read_file(const std::string &file, std::string &out) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(file.c_str(), "rb"), fclose);
  if (!f) return false;
  out.clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, and ferror tells them apart;
  // after an error out still holds the part read so far.
  return !ferror(f.get());
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the caller's text. Dropping '\r' here is what lets read_rsp split on
// '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool unhex(std::string_view hex, std::vector<uint8_t> &out) {
  out.clear();
  if (hex.size() % 2) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = hexval(hex[i]), b = hexval(hex[i + 1]);
    // Bytes decoded before a bad digit stay in out: "01zz" returns false with the single byte 0x01
    // left behind.
    if (a < 0 || b < 0) return false;
    out.push_back((uint8_t)(a << 4 | b));
  }
  return true;
}

std::vector<uint8_t> unhex(std::string_view hex, bool *ok) {
  std::vector<uint8_t> v;
  bool good = unhex(hex, v);
  if (ok) *ok = good;
  return v;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

const std::string *rsp_record::get(std::string_view name) const {
  for (const auto &f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

std::vector<uint8_t> rsp_record::bytes(std::string_view name, bool *ok) const {
  const std::string *v = get(name);
  std::vector<uint8_t> out;
  bool good = v && unhex(*v, out);
  if (ok) *ok = good;
  return out;
}

long long rsp_record::num(std::string_view name) const {
  const std::string *v = get(name);
  if (!v || v->empty()) return -1;
  long long x = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    x = x * 10 + (c - '0');
  }
  return x;
}

bool read_rsp(const std::string &file, std::vector<rsp_record> &out) {
  std::string text;
  if (!read_file(file, text)) return false;
  out.clear();
  std::string section;
  rsp_record cur;
  bool open = false;
  size_t lineno = 0;
  size_t pos = 0;
  // Ends the open block, if there is one. The open flag keeps runs of blank lines and section
  // headers from adding empty records.
  auto flush = [&]() {
    if (open) out.push_back(std::move(cur));
    cur = rsp_record();
    open = false;
  };
  // The loop ends because the last line takes nl = text.size(), which puts pos one past the end:
  // for "a=1" nl is 3 and pos becomes 4.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    lineno++;
    if (line.empty()) {
      flush();
      continue;
    }
    // A comment does not end the block, so fields on either side of it land in one record.
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      size_t end = line.find(']');
      // For "[L=32]" end is 5 and the section becomes "L=32"; without a closing bracket the rest
      // of the line is taken.
      section = std::string(line.substr(1, end == std::string_view::npos ? line.size() - 1 : end - 1));
      continue;
    }
    size_t eq = line.find('=');
    // Splits at the first '=', so later ones stay in the value; a line without one becomes a name
    // with an empty value.
    std::string name(trim(line.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(trim(line.substr(eq + 1)));
    if (!open) {
      cur.section = section;
      cur.line = lineno;
      open = true;
    }
    cur.fields.emplace_back(std::move(name), std::move(value));
  }
  flush();
  return true;
}

bool read_json(const std::string &file, tw_json::Document &doc) {
  std::string text;
  if (!read_file(file, text)) return false;
  return tw_json::parse(text.c_str(), doc, true);
}

std::string str(const tw_json::Value &v, const char *name, bool *ok) {
  const tw_json::Value *m = tw_json::member(v, name);
  bool good = m && m->IsString();
  if (ok) *ok = good;
  return good ? std::string(m->GetString(), m->GetStringLength()) : std::string();
}

long long integer(const tw_json::Value &v, const char *name) {
  const tw_json::Value *m = tw_json::member(v, name);
  if (!m) return -1;
  if (m->IsInt64()) return m->GetInt64();
  if (m->IsUint64()) return (long long)m->GetUint64();
  return -1;
}

std::vector<uint8_t> hexmember(const tw_json::Value &v, const char *name, bool *ok) {
  bool good = false;
  std::string s = str(v, name, &good);
  std::vector<uint8_t> out;
  // An empty string member decodes to no bytes with ok true, unlike a missing one.
  good = good && unhex(s, out);
  if (ok) *ok = good;
  return out;
}

bool has_flag(const tw_json::Value &test, const char *flag) {
  const tw_json::Value *f = tw_json::member(test, "flags");
  if (!f || !f->IsArray()) return false;
  for (const auto &x : f->GetArray())
    if (x.IsString() && std::string_view(x.GetString(), x.GetStringLength()) == flag) return true;
  return false;
}

}  // namespace tw_vectors
