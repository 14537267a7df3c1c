// Folder listing: REALPATH, OPENDIR, READDIR until EOF, CLOSE, with hidden
// names left out and links resolved one level; the listing JSON is built in
// one growable buffer, and single items are re-read from it on request.
#include <cstdio>
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"

namespace {

// A listing item holds at most a 257-byte name and a path of 1000 + 1 + 250
// bytes, every byte of which may be re-written as a six-byte escape, and the
// path once more as hex; the buffer is sized for the largest item so an item
// is never handed out cut.
constexpr size_t k_item_json_cap = 6 * (SF_MAX_NAME + 1000 + 1 + 250) + 2 * (1000 + 1 + 250) + 256;
char s_item_json[k_item_json_cap];

// One item's place in the listing text.
struct item_span {
  size_t start, end;
};

void full_path(const char *dir, const char *name, char *out, size_t cap) {
  if (strcmp(dir, "/") == 0)
    snprintf(out, cap, "/%.250s", name);
  else
    snprintf(out, cap, "%.1000s/%.250s", dir, name);
}

void put_text(sf_buf *b, const char *s) { sf_buf_put(b, s, strlen(s)); }

void item_emit(const char *dir, const char *name, long long size, long long mtime, int is_dir,
               bool dangling, sf_buf *b, bool first) {
  char path[SF_PATH_CAP];
  full_path(dir, name, path, sizeof path);
  if (!first) put_text(b, ",");
  item_span span{b->n, 0};
  put_text(b, "{\"name\":\"");
  json_put_text(b, name);
  put_text(b, "\",\"path\":\"");
  json_put_text(b, path);
  put_text(b, "\"");
  json_put_path_hex(b, path);
  put_text(b, is_dir ? ",\"folder\":true" : ",\"folder\":false");
  // A link whose target cannot be reached is no file: it is marked, and
  // the size of the link itself (its target's length) is not shown as one.
  if (dangling) {
    put_text(b, ",\"dangling\":true");
    size = -1;
  }
  char num[48];
  if (size >= 0) {
    snprintf(num, sizeof num, ",\"size\":%lld", size);
    put_text(b, num);
  }
  if (mtime >= 0) {
    snprintf(num, sizeof num, ",\"mtime_ms\":%lld", mtime * 1000);
    put_text(b, num);
  }
  put_text(b, "}");
  span.end = b->n;
  sf_buf_put(&G.listing.offs, &span, sizeof span);
}

// The folder handle of a listing in progress.
struct dir_handle {
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
};

// Closes a folder handle while keeping the failure already in the error slot:
// the caller reports its own failure, not the close's.
void dir_close_keep(const dir_handle &d) {
  keep_error keep;
  sf_handle_close(d.hv, d.hvn);
}

// Ends a listing after OPENDIR: releases the reply and closes the handle, so
// that the failure recorded next is the caller's own.
void list_abort(const dir_handle &d, sf_rep *r) {
  rep_free(r);
  sf_handle_close(d.hv, d.hvn);
}

// The answer to REALPATH: the server's form of the folder into `dir`.
int list_resolved(unsigned id, int tmo, char (&dir)[SF_PATH_CAP]) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (answer_read(id, &r, tmo) != 0) return sf_code();
  if (r.type != SSH_FXP_NAME) {
    unsigned t = r.type;
    return fail(TWSFTPC_E_PROTOCOL, "REALPATH answered %u", t);
  }
  if (rep_first_name(&r, dir, sizeof dir) != 0) return fail(TWSFTPC_E_PROTOCOL, "REALPATH: bad NAME reply");
  return 0;
}

// The answer to OPENDIR: the folder's handle into *d.
int list_opened(unsigned id, int tmo, dir_handle *d) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (answer_read(id, &r, tmo) != 0) return sf_code();
  if (rep_handle(&r, "OPENDIR", d->hv, &d->hvn) != 0) return sf_code();
  return 0;
}

// REALPATH and OPENDIR of the folder go out together, so both answers come
// in one round trip: the server opens the path as asked just as it opens
// its resolved form.  The server's form goes into `dir` and the handle into
// *d; a failure of REALPATH is the one reported, and a folder opened all the
// same is closed again.
int list_resolve_open(const char *norm, int tmo, char (&dir)[SF_PATH_CAP], dir_handle *d) {
  sf_buf_scope body;
  sf_buf_cstr(&body.b, norm);
  unsigned rid = 0, oid = 0;
  if (int rc = request_send(SSH_FXP_REALPATH, &body.b, &rid)) return rc;
  if (int rc = request_send(SSH_FXP_OPENDIR, &body.b, &oid)) return rc;
  if (int rc = list_resolved(rid, tmo, dir)) {
    keep_error keep;
    if (list_opened(oid, tmo, d) == 0) sf_handle_close(d->hv, d->hvn);
    return rc;
  }
  return list_opened(oid, tmo, d);
}

// Starts the listing text of folder `dir`.
void listing_begin(const char *dir) {
  listing_clear();
  G.last_list = sf_list_memo{};
  snprintf(G.last_list.path, sizeof G.last_list.path, "%s", dir);
  put_text(&G.listing.json, "{\"path\":\"");
  json_put_text(&G.listing.json, dir);
  put_text(&G.listing.json, "\"");
  json_put_path_hex(&G.listing.json, dir);
  put_text(&G.listing.json, ",\"items\":[");
}

// A link's entry takes its target's attributes, resolved one level: true.
// On any failure the entry keeps its own attributes, the failure stays in the
// error slot and false is returned.
bool resolve_link(const char *dir, const char *name, int tmo, sf_attrs *a) {
  char target[SF_PATH_CAP];
  full_path(dir, name, target, sizeof target);
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (roundtrip_str(SSH_FXP_STAT, target, &r, tmo) != 0 || r.type != SSH_FXP_ATTRS) return false;
  sf_attrs t;
  if (attrs_parse(r.rd, &t) != 0) return false;
  *a = t;
  return true;
}

// "." and ".." name the folder and its parent, not entries of it: they are
// left out of a listing without counting as hidden.
bool is_dot_or_dotdot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entries of one NAME answer of READDIR, added to the listing: 0, or
// the failure recorded (the folder handle closed).
int list_entries(sf_rep *r, const char *dir, const dir_handle &d, int tmo) {
  sf_reader &rd = r->rd;
  unsigned count = rd.u32();
  if (!rd.ok()) {
    list_abort(d, r);
    return fail(TWSFTPC_E_PROTOCOL, "NAME: no count");
  }
  for (unsigned i = 0; i < count; ++i) {
    char name[SF_MAX_NAME + 1];
    size_t longname_len = 0;
    sf_attrs a;
    rd.str_copy(name, sizeof name);
    rd.str(&longname_len, SF_LONGNAME_CAP - 1);
    if (!rd.ok() || attrs_parse(rd, &a) != 0) {
      list_abort(d, r);
      return fail(TWSFTPC_E_PROTOCOL, "NAME entry %u truncated", i);
    }
    if (is_dot_or_dotdot(name)) continue;
    if (sf_is_hidden_name(name)) {
      ++G.last_list.nhidden;
      continue;
    }
    bool dangling = (a.perms & SF_S_IFMT) == SF_S_IFLNK && !resolve_link(dir, name, tmo, &a);
    item_emit(dir, name, a.size, a.mtime, a.is_dir, dangling, &G.listing.json, G.listing.nitems == 0);
    ++G.listing.nitems;
    if (G.listing.nitems > SF_MAX_ENTRIES) {
      list_abort(d, r);
      return fail(TWSFTPC_E_LIMIT, "directory listing over %d entries", SF_MAX_ENTRIES);
    }
  }
  return 0;
}

// A STATUS answering READDIR: EOF completes the listing (its entry count is
// the result), anything else fails it. The folder handle is closed.
int list_status(sf_rep *r, const dir_handle &d) {
  unsigned st = r->rd.u32();  // 0 when missing
  G.last_status = st;
  if (st == SSH_FX_EOF) {
    put_text(&G.listing.json, "]}");
    // Nothing the caller gets depends on the CLOSE's answer.
    sf_handle_close_later(d.hv, d.hvn);
    if (G.listing.json.oom || G.listing.offs.oom) {
      listing_clear();
      return fail(TWSFTPC_E_OOM, "out of memory");
    }
    return G.listing.nitems;
  }
  sf_handle_close(d.hv, d.hvn);
  // Only NAME or EOF may answer READDIR; an OK here would report success
  // for a listing whose text was never closed, so it counts as a
  // protocol failure like any other unexpected answer.
  int code = st == SSH_FX_OK ? TWSFTPC_E_PROTOCOL : err_of_status(st);
  return fail(code, "READDIR: %s", twsftpc_status_name(st));
}

// READDIR until EOF: the entry count, or the failure recorded.
int list_read(const char *dir, const dir_handle &d, int tmo) {
  for (;;) {
    unsigned id = sftpc_take_id();
    sf_buf b{};
    pkt_begin(&b, SSH_FXP_READDIR, id);
    sf_buf_str(&b, d.hv, d.hvn);
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = pkt_end_send(&b);
    if (rc == 0) rc = rep_read(&r, tmo);
    if (rc != 0) {
      dir_close_keep(d);
      return rc;
    }
    if (r.type == SSH_FXP_NAME && r.id != id) {
      list_abort(d, &r);
      return fail(TWSFTPC_E_PROTOCOL, "READDIR answered %u", static_cast<unsigned>(SSH_FXP_NAME));
    }
    if (r.type == SSH_FXP_NAME) {
      if (int rc2 = list_entries(&r, dir, d, tmo)) return rc2;
      continue;
    }
    if (r.type == SSH_FXP_STATUS) return list_status(&r, d);
    unsigned t = r.type;
    list_abort(d, &r);
    return fail(TWSFTPC_E_PROTOCOL, "READDIR answered %u", t);
  }
}

}  // namespace

void sf_handle_close(const unsigned char *hvs, unsigned hvn) {
  if (!sftpc_session_open() || !hvs || hvn < 1 || hvn > SF_MAX_HANDLE) return;
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_CLOSE, sftpc_take_id());
  sf_buf_str(&b, hvs, hvn);
  if (pkt_end_send(&b) != 0) return;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  rep_read(&r, sftpc_timeout());  // whatever it is, it is released
}

void sf_handle_close_later(const unsigned char *hvs, unsigned hvn) {
  // In fake mode the answer is there at once; with no room among the owed
  // answers the CLOSE is waited for as before.
  sf_owed &o = G.sess.owed;
  if (sftpc_mode() == sf_mode::fake || o.n >= SF_OWED_MAX) {
    sf_handle_close(hvs, hvn);
    return;
  }
  if (!sftpc_session_open() || !hvs || hvn < 1 || hvn > SF_MAX_HANDLE) return;
  sf_buf b{};
  unsigned id = sftpc_take_id();
  pkt_begin(&b, SSH_FXP_CLOSE, id);
  sf_buf_str(&b, hvs, hvn);
  // Its answer is consumed wherever a reader meets it.
  if (pkt_end_send(&b) == 0) o.id[o.n++] = id;
}

int twsftpc_list(const char *path) {
  g_init();
  sf_set_code(0);
  if (!sftpc_session_open()) return fail(TWSFTPC_E_NO_SESSION, "not connected");
  if (!path || !path[0]) path = "/";
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout();

  char dir[SF_PATH_CAP];
  dir_handle d;
  if (int rc = list_resolve_open(norm, tmo, dir, &d)) return rc;
  listing_begin(dir);
  return list_read(dir, d, tmo);
}

int twsftpc_list_count(void) {
  g_init();
  sf_set_code(0);
  return G.listing.nitems;
}

int twsftpc_list_hidden_count(void) {
  g_init();
  sf_set_code(0);
  return G.last_list.nhidden;
}

const char *twsftpc_list_json(void) {
  g_init();
  if (!G.listing.json.p) return "{}";
  return reinterpret_cast<const char *>(G.listing.json.p);
}

const char *twsftpc_item_json(int i) {
  g_init();
  s_item_json[0] = '\0';
  const sf_buf &list = G.listing.json;
  const sf_buf &offs = G.listing.offs;
  if (i < 0 || i >= G.listing.nitems || !list.p) return s_item_json;
  // Only the item's own text is read, through the index kept while the
  // listing was written, so every index costs the same whatever the
  // listing's size; it is re-written by the JSON writer as before.
  item_span span{};
  size_t at = static_cast<size_t>(i) * sizeof span;
  if (offs.oom || at + sizeof span > offs.n) return s_item_json;
  memcpy(&span, offs.p + at, sizeof span);
  if (span.end > list.n || span.start >= span.end || span.end - span.start >= sizeof s_item_json)
    return s_item_json;
  memcpy(s_item_json, list.p + span.start, span.end - span.start);
  s_item_json[span.end - span.start] = '\0';
  tw_json::Document doc;
  bool parsed = tw_json::parse(s_item_json, doc, false);
  s_item_json[0] = '\0';
  if (!parsed || !doc.IsObject()) return s_item_json;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  if (!doc.Accept(w)) return s_item_json;
  if (sb.GetSize() >= sizeof s_item_json) return s_item_json;
  memcpy(s_item_json, sb.GetString(), sb.GetSize());
  s_item_json[sb.GetSize()] = '\0';
  return s_item_json;
}
