// The remote-content handler for the runtime type "SFTP": validate, list,
// stream address and download, each a connect-operate-release on a session
// of the adapters' own pool (never the caller's), so operations may run on
// several threads at once.
#include "adapters/sftpc_adapters.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>

#include "base/record.h"
#include "base/wipe.h"
#include "base/tw_time.h"
#include "twrch.h"
#include "twsftpc.h"

namespace sftpc_adapters {

int adapter_login_from(const tw_json::Value &doc, size_t host_max, const char *host_too_long, sf_login *out,
                       char *msg, size_t cap) {
  // The root folder's length is judged where it is used (an absolute folder
  // does not use it); the identifier is the host's own text.
  const sf_member_rule extra[] = {
      {"HostName", sf_member_kind::text, host_max, host_too_long},
      {"Path", sf_member_kind::text, SIZE_MAX},
      {"ID", sf_member_kind::text, SIZE_MAX},
      {"IdleKeepMs", sf_member_kind::integer, 0},
  };
  return sf_login_from(doc, extra, std::size(extra), out, msg, cap);
}

int adapter_login_read(const char *json, size_t host_max, const char *host_too_long, sf_login *out, char *msg,
                       size_t cap) {
  settings_doc sd(json);
  if (!sd.parsed) {
    snprintf(msg, cap, "%s", "settings: not JSON");
    return -1;
  }
  return adapter_login_from(sd.doc, host_max, host_too_long, out, msg, cap);
}

int connect_login(pool_lease &lease, sf_login &l, int timeout_ms) {
  l.conn.timeout_ms = timeout_ms;
  lease.idle_ms = l.idle_keep_ms;
  if (!lease.take(l.conn)) return TWSFTPC_E_OOM;
  return sftpc_connect_settings(*lease, l.conn);
}

adapter_state::~adapter_state() {
  free(list.items);
  free(list.text);
  free(memo.doc);
  tw_wipe(memo.key, sizeof memo.key);
}

adapter_state &adapters_default() { return tw_default_instance<adapter_state>(); }

// The returned text belongs to the parsed document, so copy it before that document goes out of
// scope. A missing member and one of another type both give nullptr.
const char *member_string(const tw_json::Value &obj, const char *name) {
  const tw_json::Value *v = tw_json::member(obj, name);
  return v && v->IsString() ? v->GetString() : nullptr;
}

int read_port(const tw_json::Value &obj, int dflt) { return settings_port(obj, dflt); }

void make_id(uint64_t seed, uint64_t c, char out[37]) {
  uint8_t b[16];
  uint64_t s = seed ^ (c * 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 8; ++i) {
    // One xorshift64* output per byte.
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    b[i] = (uint8_t)((s * 0x2545F4914F6CDD1Dull) >> 56);
  }
  uint64_t t = (c + 1) * 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 8; ++i) b[8 + i] = (uint8_t)(t >> (8 * i));
  // RFC 4122 section 4.4: version 4 and the variant bits 10.
  b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
  b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

namespace {

// Client result code (0 to -13) to handler code.
constexpr int k_to_twrch[] = {
    TWRCH_OK,             // 0 OK
    TWRCH_E_NETWORK,      // -1 NETWORK
    TWRCH_E_HOSTKEY,      // -2 HOSTKEY
    TWRCH_E_AUTH,         // -3 AUTH
    TWRCH_E_PROTOCOL,     // -4 PROTOCOL
    TWRCH_E_NOTFOUND,     // -5 NOTFOUND
    TWRCH_E_AUTH,         // -6 PERM
    TWRCH_E_CONFIG,       // -7 NO_SESSION
    TWRCH_E_CONFIG,       // -8 INVALID_ARG
    TWRCH_E_PROTOCOL,     // -9 LIMIT
    TWRCH_E_NOTSUPPORTED, // -10 UNSUPPORTED
    TWRCH_E_CONFIG,       // -11 BUFFER
    TWRCH_E_CONFIG,       // -12 EOF
    TWRCH_E_PROTOCOL,     // -13 OOM
};

}  // namespace

// The range check must come before the lookup, since -c is the table index: -5 reads entry 5,
// TWRCH_E_NOTFOUND. A new client code needs both a table entry and a wider bound here.
int to_twrch(int c) {
  if (c > TWSFTPC_OK || c < TWSFTPC_E_OOM) return TWRCH_E_CONFIG;
  return k_to_twrch[-c];
}

}  // namespace sftpc_adapters

using namespace sftpc_adapters;

namespace {

constexpr size_t k_target_max = 1199;
constexpr size_t k_entry_path_max = 2399;

// Copies all or nothing: a 5-character text needs cap 6, and with less `out` keeps its old
// content.
int put_out(const char *s, char *out, int cap) {
  size_t n = strlen(s);
  if (!out || cap <= 0 || n + 1 > (size_t)cap) return TWRCH_E_BUFFER;
  memcpy(out, s, n + 1);
  return 0;
}

// Returns `rc` even when the document does not fit, so callers can return this call directly and
// the original failure is never replaced by TWRCH_E_BUFFER.
int put_err(int rc, const char *msg, char *out, int cap) {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  const char *m = msg && *msg ? msg : "error";
  w.StartObject();
  w.Key("error");
  w.String(m, (rapidjson::SizeType)strlen(m));
  w.EndObject();
  if (w.IsComplete()) put_out(sb.GetString(), out, cap);
  return rc;
}

// Fails with the client's message and the handler code of the client's last
// code; the code is read before the lease ends, which may reset it. The
// operation's session goes back to the pool when its lease leaves scope,
// kept for the next operation with the same settings.
int fail_from_client(sf_session &s, char *out, int cap) {
  int rc = to_twrch(sf_code(s));
  put_err(rc, sf_error(s), out, cap);
  return rc;
}

// Reads the settings: 0 with the login in *login, or the handler code with
// the error document written.
int h_read(const char *settings, sf_login_ptr &login, char *out, int cap) {
  if (!settings) return put_err(TWRCH_E_CONFIG, "settings: NULL", out, cap);
  login = sf_login_new();
  if (!login) return put_err(TWRCH_E_PROTOCOL, "out of memory", out, cap);
  sf_login &l = login->get();
  char msg[SF_ERR_CAP];
  if (adapter_login_read(settings, TW_HOST_MAX, "settings: HostName too long", &l, msg, sizeof msg) != 0)
    return put_err(TWRCH_E_CONFIG, msg, out, cap);
  if (!l.conn.host[0]) return put_err(TWRCH_E_CONFIG, "settings: HostName is required", out, cap);
  return 0;
}

// Connects a session of the pool with a login read by h_read: 0 with the
// session in `lease`, or the handler code with the error document written.
int h_connect(pool_lease &lease, sf_login &l, char *out, int cap) {
  int rc = connect_login(lease, l, l.conn.timeout_ms);
  if (rc == 0) return 0;
  int code = to_twrch(rc);
  put_err(code, lease.get() ? sf_error(*lease) : "out of memory", out, cap);
  return code;
}

// Reads the settings and connects a session of the pool: 0 with the login
// in *login and the session in `lease`, or the handler code with the error
// document written.
int h_setup(pool_lease &lease, const char *settings, sf_login_ptr &login, char *out, int cap) {
  if (int rc = h_read(settings, login, out, cap)) return rc;
  return h_connect(lease, login->get(), out, cap);
}

int list_target(const sf_login &l, const char *folder, char (&target)[k_target_max + 1]);

// What validate asks of the server: a session that lists its root and, when
// the settings name a root folder ("Path"), that folder existing as a
// folder. 0, or the client's code with its message naming the path.
int h_check_root(sf_session &s, const sf_login &l) {
  if (on_session(s, [&s] { return sftpc_list(s, "/"); }) < 0) return -1;
  if (!l.root[0]) return 0;
  char target[k_target_max + 1];
  if (list_target(l, nullptr, target) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "settings: Path too long");
  char norm[SF_PATH_CAP];
  sf_attrs a;
  if (sftpc_stat(s, target, norm, &a) != 0) {
    char msg[SF_ERR_CAP];
    snprintf(msg, sizeof msg, "%s", sf_error(s));
    return sf_fail(s, sf_code(s), "settings: Path %.900s: %s", target, msg);
  }
  if (!a.is_dir) return sf_fail(s, TWSFTPC_E_NOTFOUND, "settings: Path %.900s is not a folder", target);
  return 0;
}

int h_validate(const quorvel_io *, const char *settings, char *out, int cap) {
  pool_lease lease;
  sf_login_ptr login;
  int rc = h_setup(lease, settings, login, out, cap);
  if (rc != 0) return rc;
  sf_session &s = *lease;
  if (h_check_root(s, login->get()) != 0) return fail_from_client(s, out, cap);

  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("RuntimeType");
  w.String("SFTP");
  if (!login->get().has_id) {
    char id[37];
    uint64_t c = adapters_default().ids++;
    // A fresh random seed each time: processes validating at the same
    // moment must not hand out the same identifier.
    uint64_t seed = 0;
    if (sftpc_random(&seed, sizeof seed) != 0) {
      return put_err(TWRCH_E_PROTOCOL, "random source failed", out, cap);
    }
    make_id(seed, c, id);
    w.Key("ID");
    w.String(id);
  }
  w.EndObject();
  return w.IsComplete() ? put_out(sb.GetString(), out, cap) : TWRCH_E_PROTOCOL;
}

// The folder a listing asks for, below the settings' "Path" root unless it
// is absolute: 0, or TWRCH_E_CONFIG when the path does not fit (a cut path
// would name another folder and list it as if asked).
int list_target(const sf_login &l, const char *folder, char (&target)[k_target_max + 1]) {
  const char *root = l.root[0] ? l.root : "/";
  const bool root_cut = l.root[0] && l.root_cut;
  int need;
  bool uses_root = true;
  if (!folder || !*folder || strcmp(folder, "/") == 0) {
    need = snprintf(target, sizeof target, "%s", root);
  } else if (folder[0] == '/') {
    need = snprintf(target, sizeof target, "%s", folder);
    uses_root = false;
  } else {
    need = snprintf(target, sizeof target, "%s/%s", root, folder);
  }
  if (need < 0 || (size_t)need > k_target_max || (uses_root && root_cut)) return TWRCH_E_CONFIG;
  return 0;
}

void memo_free(doc_memo &m) {
  free(m.doc);
  tw_wipe(m.key, sizeof m.key);
  tw_reset(m);
}

// Writes {"error":"buffer too small","needed":N} (N: the bytes the document
// needs, NUL included) when the caller's buffer holds it; TWRCH_E_BUFFER.
int put_needed(size_t needed, char *out, int cap) {
  char doc[80];
  snprintf(doc, sizeof doc, "{\"error\":\"buffer too small\",\"needed\":%zu}", needed);
  put_out(doc, out, cap);
  return TWRCH_E_BUFFER;
}

// The document kept for a retry with these settings and this folder: 0 when
// it was handed out (and let go), TWRCH_E_BUFFER when it still does not fit,
// 1 when none is kept for them.
int memo_serve(const char *settings, const char *target, char *out, int cap) {
  adapter_state &st = adapters_default();
  std::lock_guard<std::mutex> hold(st.memo_lock);
  doc_memo &m = st.memo;
  if (!m.doc) return 1;
  if (sf_now_ms() >= m.until_ms) {
    memo_free(m);
    return 1;
  }
  unsigned char tag[32];
  sf_texts_tag(m.key, settings, target, tag);
  if (!sf_tag_eq(tag, m.tag)) return 1;
  if (!out || cap <= 0 || m.len + 1 > static_cast<size_t>(cap)) return put_needed(m.len + 1, out, cap);
  memcpy(out, m.doc, m.len + 1);
  memo_free(m);
  return 0;
}

// Hands out the listing document, or, when it does not fit, keeps it (for
// the login's idle time) for the retry the caller makes with a buffer of
// the size it is told.
int put_doc(const char *doc, const char *settings, const char *target, int keep_ms, char *out, int cap) {
  size_t n = strlen(doc);
  if (out && cap > 0 && n + 1 <= static_cast<size_t>(cap)) {
    memcpy(out, doc, n + 1);
    return 0;
  }
  adapter_state &st = adapters_default();
  std::lock_guard<std::mutex> hold(st.memo_lock);
  doc_memo &m = st.memo;
  memo_free(m);
  if (keep_ms > 0 && sf_random_key(m.key) == 0) {
    m.doc = static_cast<char *>(malloc(n + 1));
    if (m.doc) {
      memcpy(m.doc, doc, n + 1);
      m.len = n;
      m.until_ms = sf_now_ms() + static_cast<unsigned long long>(keep_ms);
      sf_texts_tag(m.key, settings, target, m.tag);
    }
  }
  return put_needed(n + 1, out, cap);
}

int h_list(const quorvel_io *, const char *settings, const char *folder, char *out, int cap) {
  pool_lease lease;
  sf_login_ptr login;
  int rc = h_read(settings, login, out, cap);
  if (rc != 0) return rc;
  sf_login &l = login->get();
  char target[k_target_max + 1];
  if (list_target(l, folder, target) != 0) {
    // The settings are tried first, as for every other failure.
    if ((rc = h_connect(lease, l, out, cap)) != 0) return rc;
    return put_err(TWRCH_E_CONFIG, "folder: path too long", out, cap);
  }
  // A retry for a bigger buffer is answered from the document kept: no
  // second listing over the network.
  rc = memo_serve(settings, target, out, cap);
  if (rc != 1) return rc;
  if ((rc = h_connect(lease, l, out, cap)) != 0) return rc;
  sf_session &s = *lease;
  if (on_session(s, [&s, &target] { return sftpc_list(s, target); }) < 0) return fail_from_client(s, out, cap);
  // A listing that succeeded has written its JSON.
  const char *json = s.listing.json.p ? reinterpret_cast<const char *>(s.listing.json.p) : "{}";
  return put_doc(json, settings, target, l.idle_keep_ms, out, cap);
}

int h_stream(const quorvel_io *, const char *settings, const char *entry, char *out, int cap) {
  if (!settings || !entry) return put_err(TWRCH_E_CONFIG, "no entry", out, cap);
  char host[k_address_host_max + 1] = "";
  char user[TW_USER_MAX + 1] = "";
  int port = SF_DEFAULT_PORT;
  {
    settings_doc sd(settings);
    if (sd.parsed && sd.doc.IsObject()) {
      tw_copy_text(host, k_address_host_max + 1, member_string(sd.doc, "HostName"));
      tw_copy_text(user, TW_USER_MAX + 1, member_string(sd.doc, "UserName"));
      port = read_port(sd.doc, SF_DEFAULT_PORT);
    }
  }
  char path[k_entry_path_max + 1] = "";
  bool folder = false;
  bool path_too_long = false;
  {
    tw_json::Document e;
    if (tw_json::parse(entry, e, true) && e.IsObject() && e.MemberCount() > 0) {
      const char *p = member_string(e, "path");
      if (p) {
        path_too_long = strlen(p) > k_entry_path_max;
        tw_copy_text(path, k_entry_path_max + 1, p);
      }
      // An entry whose path is not UTF-8 is listed with its exact bytes in
      // "path_hex": those are the path the server knows.
      if (const char *hex = member_string(e, "path_hex")) {
        size_t hn = strlen(hex);
        if (hn / 2 > k_entry_path_max)
          path_too_long = true;
        else if (hn % 2 != 0 || tw_hex_decode(hex, reinterpret_cast<uint8_t *>(path), hn / 2) != hn / 2 ||
                 memchr(path, '\0', hn / 2))
          return put_err(TWRCH_E_CONFIG, "entry path_hex is not hex", out, cap);
        else {
          path[hn / 2] = '\0';
          path_too_long = false;  // the shown path may be longer than the bytes
        }
      }
      const tw_json::Value *f = tw_json::member(e, "folder");
      folder = f && f->IsTrue();
    }
  }
  if (!path[0]) return put_err(TWRCH_E_CONFIG, "entry has no path", out, cap);
  if (folder) return put_err(TWRCH_E_NOTFOUND, "entry is a folder: a folder has no stream URL", out, cap);
  // A cut path would name another file; refuse it before connecting.
  if (path_too_long) return put_err(TWRCH_E_CONFIG, "entry path too long", out, cap);

  long long size;
  {
    pool_lease lease;
    sf_login_ptr login;
    int rc = h_setup(lease, settings, login, out, cap);
    if (rc != 0) return rc;
    sf_session &s = *lease;
    int hd = on_session(s, [&s, &path] { return sftpc_open(s, path); });
    if (hd < 0) return fail_from_client(s, out, cap);
    size = sftpc_size(s, hd);
    sftpc_close(s, hd);
    if (size < 0) return put_err(TWRCH_E_NOTFOUND, sf_error(s), out, cap);
  }

  // The player logs in as the settings' user (the host hands it the
  // credentials); every byte of the path is encoded, so the address takes
  // up to three times the path: on the heap.
  size_t need = format_address(nullptr, 0, host, port, path, user);
  std::unique_ptr<char, decltype(&free)> url(static_cast<char *>(malloc(need + 1)), free);
  if (!url) return put_err(TWRCH_E_PROTOCOL, "out of memory", out, cap);
  format_address(url.get(), need + 1, host, port, path, user);
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("url");
  w.String(url.get(), (rapidjson::SizeType)need);
  w.Key("size");
  w.Int64(size);
  w.EndObject();
  return w.IsComplete() ? put_out(sb.GetString(), out, cap) : TWRCH_E_PROTOCOL;
}

int h_download(const quorvel_io *, const char *, const char *, char *out, int cap) {
  return put_err(TWRCH_E_NOTSUPPORTED, "SFTP has no download capability",
                 out, cap);
}

// The initialiser is positional, so the functions must stay in the order of the twrch_handler
// fields. Both exported getters return this one static record.
const twrch_handler g_handler = {"SFTP", 0x23, h_validate, h_list, h_stream, h_download};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const twrch_handler *twrch_get(void) { return &g_handler; }

__attribute__((visibility("default"))) const void *twsftpc_twrch_handler(void) { return &g_handler; }

}  // extern "C"
