// Single-request path queries: STAT as a small JSON object, REALPATH and
// READLINK as text.
#include <cstring>

#include "sftpc_internal.h"
#include "tw_json.h"

namespace {

// Shared body of the REALPATH and READLINK calls: sends the normalised path as the only field and
// copies the text of the answer to out. Returns 0 or a negative code.
int str_req(unsigned char type, const char *path, char *out, int cap) {
  if (!path) return fail(-8, "path: NULL");
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(-8, "path too long");
  // Checked before the round trip, so an unusable output buffer costs no request. This -11 is
  // returned without going through fail().
  if (!out || cap <= 0) return -11;

  sf_buf_scope body_s;

  sf_buf &body = body_s.b;
  sf_buf_cstr(&body, norm);
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  int rc = roundtrip(type, &body, &r, sftpc_timeout());
  // The caller gets the code from the error slot, not the value roundtrip returned.
  if (rc != 0) return sf_code();

  if (r.type == SSH_FXP_STATUS) {
    // Only OK and EOF come back from roundtrip as an answer.
    unsigned st = 0;
    bool have = rep_u32(&r, &st) == 0;
    // An OK status carries no name, so the call succeeds with an empty string; EOF goes on to the
    // error below.
    if (!have || st == 0) {
      out[0] = '\0';
      return 0;
    }
    G.last_status = st;
    return fail(err_of_status(st), "request: %s", twsftpc_status_name(st));
  }
  if (r.type == SSH_FXP_NAME) {
    char name[SF_PATH_CAP];
    char longname[SF_PATH_CAP];
    unsigned count = 0;
    long long sz, mt;
    unsigned pm;
    int isd;
    // The readers advance through the reply, so this order must match the wire: count, name, long
    // name, attributes. Only the first entry is read, even when count is larger.
    bool ok = rep_u32(&r, &count) == 0 && count != 0 && rep_str(&r, name, sizeof name) == 0 &&
              rep_str(&r, longname, sizeof longname) == 0 &&
              attrs_parse(&r, &sz, &mt, &pm, &isd) == 0;
    if (!ok) return fail(-4, "%u: bad NAME reply", static_cast<unsigned>(type));
    size_t n = strlen(name);
    // The name needs its NUL as well, so a cap of 5 takes at most 4 characters; on -11 nothing is
    // copied to out.
    if (n >= static_cast<size_t>(cap)) return -11;
    memcpy(out, name, n + 1);
    return 0;
  }
  unsigned t = r.type;
  return fail(-4, "answered %u", t);
}

}  // namespace

int twsftpc_stat(const char *path, char *out, int cap) {
  g_init();
  if (!path) return fail(-8, "path: NULL");
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(-8, "path too long");

  sf_buf_scope body_s;

  sf_buf &body = body_s.b;
  sf_buf_cstr(&body, norm);
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  int rc = roundtrip(SSH_FXP_STAT, &body, &r, sftpc_timeout());
  if (rc != 0) return sf_code();
  if (r.type != SSH_FXP_ATTRS) {
    unsigned t = r.type;
    return fail(-4, "STAT answered %u", t);
  }
  long long size, mtime;
  unsigned perms;
  int is_dir;
  rc = attrs_parse(&r, &size, &mtime, &perms, &is_dir);
  if (rc != 0) return fail(-4, "ATTRS truncated");
  // Unlike in str_req, this check comes after the round trip, so connection and server errors are
  // reported ahead of a bad output buffer.
  if (!out || cap <= 0) return -11;

  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  bool ok = w.StartObject() && w.Key("path") && w.String(norm) && w.Key("folder") &&
            w.Bool(is_dir != 0);
  // A negative size or mtime means the value is not known, and its key is then left out of the
  // object.
  if (size >= 0) ok = ok && w.Key("size") && w.Int64(size);
  // Converts seconds to milliseconds: 1700000000 is written as 1700000000000.
  if (mtime >= 0) ok = ok && w.Key("mtime_ms") && w.Int64(mtime * 1000);
  ok = ok && w.Key("permissions") && w.Uint(perms) && w.EndObject();
  if (!ok) return fail(-13, "out of memory");
  // The JSON is built in full before its length is compared, so out receives the complete object
  // or is left untouched.
  if (sb.GetSize() >= static_cast<size_t>(cap)) return -11;
  memcpy(out, sb.GetString(), sb.GetSize());
  out[sb.GetSize()] = '\0';
  return 0;
}

int twsftpc_realpath(const char *path, char *out, int cap) {
  g_init();
  return str_req(SSH_FXP_REALPATH, path, out, cap);
}

int twsftpc_readlink(const char *path, char *out, int cap) {
  g_init();
  // Resets the last code but keeps the message, so a -11 for an unusable out leaves sf_code() at 0
  // and not at an older failure.
  sf_set_code(0);
  return str_req(SSH_FXP_READLINK, path, out, cap);
}
