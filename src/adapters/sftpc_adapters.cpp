// The remote-content handler for the runtime type "SFTP": validate, list,
// stream address and download, each a stateless connect-operate-disconnect
// around the SFTP client's single session.
#include "adapters/sftpc_adapters.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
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

int connect_login(sf_session &s, sf_login &l, int timeout_ms) {
  l.conn.timeout_ms = timeout_ms;
  return sftpc_connect_settings(s, l.conn);
}

adapter_state::~adapter_state() {
  free(list.items);
  free(list.text);
  free(memo.doc);
  tw_wipe(memo.key, sizeof memo.key);
}

adapter_state &adapters_default() { return tw_default_instance<adapter_state>(); }

const char *member_string(const tw_json::Value &obj, const char *name) {
  const tw_json::Value *v = tw_json::member(obj, name);
  return v && v->IsString() ? v->GetString() : nullptr;
}

int read_port(const tw_json::Value &obj, int dflt) { return settings_port(obj, dflt); }

namespace {

// A path that is not valid UTF-8, percent-encoded (RFC 3986 section 2.1)
// where it is not: every byte of no valid sequence and every '%' becomes
// %XX, so the address stays valid UTF-8 and decodes to the exact bytes.
// Valid paths are used as they are. Owns its text.
struct url_path {
  char *enc = nullptr;
  const char *text;
  explicit url_path(const char *p) : text(p) {
    size_t n = strlen(p);
    if (utf8_valid(p, n)) return;
    enc = static_cast<char *>(malloc(3 * n + 1));
    if (!enc) {
      text = "";
      return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
      size_t k = u[i] == '%' ? 0 : utf8_seq_len(u + i, n - i);
      if (k == 0) {
        enc[o++] = '%';
        enc[o++] = hex[u[i] >> 4];
        enc[o++] = hex[u[i] & 0xf];
        ++i;
      } else {
        memcpy(enc + o, u + i, k);
        o += k;
        i += k;
      }
    }
    enc[o] = '\0';
    text = enc;
  }
  ~url_path() { free(enc); }
  url_path(const url_path &) = delete;
  url_path &operator=(const url_path &) = delete;
};

}  // namespace

size_t format_address(char *out, size_t n, const char *host, int port, const char *path) {
  const char *h = host ? host : "";
  url_path up(path ? path : "");
  const char *p = up.text;
  bool v6 = strchr(h, ':') != nullptr;
  char portpart[16] = "";
  if (port != 0 && port != SF_DEFAULT_PORT) snprintf(portpart, sizeof portpart, ":%u", (unsigned)port);
  int need = snprintf(out, n, "sftp://%s%s%s%s%s", v6 ? "[" : "", h, v6 ? "]" : "", portpart, p);
  return need < 0 ? 0 : (size_t)need;
}

void make_id(uint64_t now, uint64_t c, char out[37]) {
  uint8_t b[16];
  uint64_t s = now ^ (c * 0x9E3779B97F4A7C15ull);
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
    TWRCH_E_NETWORK,      // -2 HOSTKEY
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

int to_twrch(int c) {
  if (c > TWSFTPC_OK || c < TWSFTPC_E_OOM) return TWRCH_E_CONFIG;
  return k_to_twrch[-c];
}

}  // namespace sftpc_adapters

using namespace sftpc_adapters;

namespace {

constexpr size_t k_target_max = 1199;
constexpr size_t k_entry_path_max = 2399;
constexpr size_t k_url_max = 2599;

int put_out(const char *s, char *out, int cap) {
  size_t n = strlen(s);
  if (!out || cap <= 0 || n + 1 > (size_t)cap) return TWRCH_E_BUFFER;
  memcpy(out, s, n + 1);
  return 0;
}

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

// Ends an operation's use of the session: it is kept for the next operation
// with the same settings (twsftpc_disconnect closes it at any time).
void h_drop(sf_session &s) { sftpc_keep(s, adapters_default().h_idle_keep); }

// Fails with the client's message and the handler code of the client's last
// code; the code is read before the disconnect, which may reset it.
int fail_from_client(sf_session &s, char *out, int cap, bool drop) {
  int rc = to_twrch(sf_code(s));
  put_err(rc, sf_error(s), out, cap);
  if (drop) h_drop(s);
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
  adapters_default().h_idle_keep = l.idle_keep_ms;
  return 0;
}

// Connects with a login read by h_read: 0, or the handler code with the
// error document written.
int h_connect(sf_session &s, sf_login &l, char *out, int cap) {
  int rc = connect_login(s, l, l.conn.timeout_ms);
  if (rc == 0) return 0;
  int code = to_twrch(rc);
  put_err(code, sf_error(s), out, cap);
  return code;
}

// Reads the settings and connects: 0 with the login in *login, or the
// handler code with the error document written.
int h_setup(sf_session &s, const char *settings, sf_login_ptr &login, char *out, int cap) {
  if (int rc = h_read(settings, login, out, cap)) return rc;
  sf_login &l = login->get();
  int rc = connect_login(s, l, l.conn.timeout_ms);
  if (rc == 0) return 0;
  int code = to_twrch(rc);
  put_err(code, sf_error(s), out, cap);
  return code;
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
  sf_session &s = sftpc_default();
  sf_login_ptr login;
  int rc = h_setup(s, settings, login, out, cap);
  if (rc != 0) return rc;
  if (h_check_root(s, login->get()) != 0) return fail_from_client(s, out, cap, true);

  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("RuntimeType");
  w.String("SFTP");
  if (!login->get().has_id) {
    char id[37];
    uint64_t c = adapters_default().ids++;
    make_id(tw_wall_seconds(), c, id);
    w.Key("ID");
    w.String(id);
  }
  w.EndObject();
  rc = w.IsComplete() ? put_out(sb.GetString(), out, cap) : TWRCH_E_PROTOCOL;
  h_drop(s);
  return rc;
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
  doc_memo &m = adapters_default().memo;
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

// Hands out the listing document, or, when it does not fit, keeps it for
// the retry the caller makes with a buffer of the size it is told.
int put_doc(const char *doc, const char *settings, const char *target, char *out, int cap) {
  size_t n = strlen(doc);
  if (out && cap > 0 && n + 1 <= static_cast<size_t>(cap)) {
    memcpy(out, doc, n + 1);
    return 0;
  }
  adapter_state &st = adapters_default();
  doc_memo &m = st.memo;
  memo_free(m);
  if (st.h_idle_keep > 0 && sf_random_key(m.key) == 0) {
    m.doc = static_cast<char *>(malloc(n + 1));
    if (m.doc) {
      memcpy(m.doc, doc, n + 1);
      m.len = n;
      m.until_ms = sf_now_ms() + static_cast<unsigned long long>(st.h_idle_keep);
      sf_texts_tag(m.key, settings, target, m.tag);
    }
  }
  return put_needed(n + 1, out, cap);
}

int h_list(const quorvel_io *, const char *settings, const char *folder, char *out, int cap) {
  sf_session &s = sftpc_default();
  sf_login_ptr login;
  int rc = h_read(settings, login, out, cap);
  if (rc != 0) return rc;
  char target[k_target_max + 1];
  if (list_target(login->get(), folder, target) != 0) {
    if ((rc = h_connect(s, login->get(), out, cap)) != 0) return rc;
    put_err(TWRCH_E_CONFIG, "folder: path too long", out, cap);
    h_drop(s);
    return TWRCH_E_CONFIG;
  }
  // A retry for a bigger buffer is answered from the document kept: no
  // second listing over the network.
  rc = memo_serve(settings, target, out, cap);
  if (rc != 1) return rc;
  if ((rc = h_connect(s, login->get(), out, cap)) != 0) return rc;
  if (on_session(s, [&s, &target] { return sftpc_list(s, target); }) < 0) return fail_from_client(s, out, cap, true);
  rc = put_doc(twsftpc_list_json(), settings, target, out, cap);
  h_drop(s);
  return rc;
}

int h_stream(const quorvel_io *, const char *settings, const char *entry, char *out, int cap) {
  if (!settings || !entry) return put_err(TWRCH_E_CONFIG, "no entry", out, cap);
  char host[k_address_host_max + 1] = "";
  int port = SF_DEFAULT_PORT;
  {
    settings_doc sd(settings);
    if (sd.parsed && sd.doc.IsObject()) {
      tw_copy_text(host, k_address_host_max + 1, member_string(sd.doc, "HostName"));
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

  sf_session &s = sftpc_default();
  sf_login_ptr login;
  int rc = h_setup(s, settings, login, out, cap);
  if (rc != 0) return rc;
  int hd = on_session(s, [&s, &path] { return sftpc_open(s, path); });
  if (hd < 0) return fail_from_client(s, out, cap, true);
  long long size = sftpc_size(s, hd);
  sftpc_close(s, hd);
  h_drop(s);
  if (size < 0) return put_err(TWRCH_E_NOTFOUND, sf_error(s), out, cap);

  char url[k_url_max + 1];
  if (format_address(url, sizeof url, host, port, path) > k_url_max)
    return put_err(TWRCH_E_CONFIG, "entry path too long", out, cap);
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  w.Key("url");
  w.String(url, (rapidjson::SizeType)strlen(url));
  w.Key("size");
  w.Int64(size);
  w.EndObject();
  return w.IsComplete() ? put_out(sb.GetString(), out, cap) : TWRCH_E_PROTOCOL;
}

int h_download(const quorvel_io *, const char *, const char *, char *out, int cap) {
  return put_err(TWRCH_E_NOTSUPPORTED, "SFTP has no download capability",
                 out, cap);
}

const twrch_handler g_handler = {"SFTP", 0x23, h_validate, h_list, h_stream, h_download};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const twrch_handler *twrch_get(void) { return &g_handler; }

__attribute__((visibility("default"))) const void *twsftpc_twrch_handler(void) { return &g_handler; }

}  // extern "C"
