// Single-request path queries: STAT as a small JSON object, REALPATH and
// READLINK as text.
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "base/text.h"
#include "base/tw_json.h"

namespace {

// Checks the path argument and the session and normalises the path into
// `norm`: 0, or the code of the failure (set as the last error).
int check_path(sf_session &s, const char *path, char (&norm)[SF_PATH_CAP]) {
  if (!path) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path: NULL");
  if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NO_SESSION, "not connected");
  if (sf_norm_path(path, norm, sizeof norm) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path too long");
  return 0;
}

const char *op_name(unsigned char type) { return type == SSH_FXP_REALPATH ? "realpath" : "readlink"; }

// `as_given` sends the path without normalising it (REALPATH of "." names
// the login folder; normalised it would be "/").
int str_req(sf_session &s, unsigned char type, const char *path, char *out, int cap, bool as_given = false) {
  char norm[SF_PATH_CAP];
  if (int rc = check_path(s, path, norm)) return rc;
  if (as_given) tw_copy_text(norm, sizeof norm, path);
  // Without room for even the NUL nothing is asked of the server.
  if (!out || cap <= 0) return sf_fail(s, TWSFTPC_E_BUFFER, "%s: no output buffer", op_name(type));

  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (roundtrip_str(s, type, norm, &r, sftpc_timeout(s)) != 0) return sf_code(s);

  if (r.type == SSH_FXP_STATUS) {
    // Only OK and EOF, with their code and the request's id, come back from
    // roundtrip as an answer.
    unsigned st = rep_status(&r);
    if (st == SSH_FX_OK) {
      out[0] = '\0';
      return 0;
    }
    s.last_status = st;
    return sf_fail(s, err_of_status(st), "request: %s", twsftpc_status_name(st));
  }
  if (r.type == SSH_FXP_NAME) {
    char name[SF_PATH_CAP];
    if (rep_first_name(&r, name, sizeof name) != 0)
      return sf_fail(s, TWSFTPC_E_PROTOCOL, "%u: bad NAME reply", static_cast<unsigned>(type));
    size_t n = strlen(name);
    if (n >= static_cast<size_t>(cap))
      return sf_fail(s, TWSFTPC_E_BUFFER, "%s: buffer too small, %zu bytes needed", op_name(type), n + 1);
    memcpy(out, name, n + 1);
    return 0;
  }
  unsigned t = r.type;
  return sf_fail(s, TWSFTPC_E_PROTOCOL, "answered %u", t);
}

}  // namespace

int sftpc_stat(sf_session &s, const char *path, char (&norm)[SF_PATH_CAP], sf_attrs *a) {
  g_init(s);
  if (int rc = check_path(s, path, norm)) return rc;
  return stat_attrs(s, norm, sftpc_timeout(s), a);
}

int sftpc_stat_json(const char *norm, const sf_attrs &a, char *out, int cap, size_t *needed) {
  // The path as the JSON text rule shows it (sftpc_text.cpp): valid UTF-8
  // as it is, else U+FFFD for each stray byte and the exact bytes as hex.
  char shown[3 * SF_PATH_CAP];
  utf8_display(norm, shown, sizeof shown);
  char hex[2 * SF_PATH_CAP + 1];
  bool raw = !utf8_valid(norm, strlen(norm));
  if (raw) tw_hex_encode(reinterpret_cast<const uint8_t *>(norm), strlen(norm), hex, sizeof hex);
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  bool ok = w.StartObject() && w.Key("path") && w.String(shown);
  if (raw) ok = ok && w.Key("path_hex") && w.String(hex);
  ok = ok && w.Key("folder") && w.Bool(a.is_dir != 0);
  if (a.size >= 0) ok = ok && w.Key("size") && w.Int64(a.size);
  if (a.mtime >= 0) ok = ok && w.Key("mtime_ms") && w.Int64(a.mtime * 1000);
  ok = ok && w.Key("permissions") && w.Uint(a.perms) && w.EndObject();
  if (!ok) return TWSFTPC_E_OOM;
  if (needed) *needed = sb.GetSize() + 1;
  if (!out || cap <= 0 || sb.GetSize() >= static_cast<size_t>(cap)) return TWSFTPC_E_BUFFER;
  memcpy(out, sb.GetString(), sb.GetSize());
  out[sb.GetSize()] = '\0';
  return 0;
}

int sftpc_stat_text(sf_session &s, const char *path, char *out, int cap) {
  char norm[SF_PATH_CAP];
  sf_attrs a;
  if (int rc = sftpc_stat(s, path, norm, &a)) return rc;
  size_t needed = 0;
  int rc = sftpc_stat_json(norm, a, out, cap, &needed);
  if (rc == TWSFTPC_E_OOM) return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  if (rc == TWSFTPC_E_BUFFER) return sf_fail(s, rc, "stat: buffer too small, %zu bytes needed", needed);
  return rc;
}

int sftpc_realpath(sf_session &s, const char *path, char *out, int cap) {
  g_init(s);
  return str_req(s, SSH_FXP_REALPATH, path, out, cap);
}

int sftpc_readlink(sf_session &s, const char *path, char *out, int cap) {
  g_init(s);
  sf_set_code(s, 0);
  return str_req(s, SSH_FXP_READLINK, path, out, cap);
}

int sftpc_login_folder(sf_session &s, char *out, int cap) {
  g_init(s);
  sf_set_code(s, 0);
  return str_req(s, SSH_FXP_REALPATH, ".", out, cap, true);
}
