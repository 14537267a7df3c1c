// Folder listing: REALPATH, OPENDIR, READDIR until EOF, CLOSE, with hidden
// names left out and links resolved one level. The listing is kept as typed
// items (sftpc_list_item); its JSON and each item's JSON are written from them.
#include <cstdio>
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"

namespace {

void full_path(const char *dir, const char *name, char *out, size_t cap) {
  if (strcmp(dir, "/") == 0)
    snprintf(out, cap, "/%.250s", name);
  else
    snprintf(out, cap, "%.1000s/%.250s", dir, name);
}

void put_text(sf_buf *b, const char *s) { sf_buf_put(b, s, strlen(s)); }

// Appends C string `t` with its NUL to the listing's text: its offset.
size_t text_put(sf_listing &l, const char *t) {
  size_t at = l.text.n;
  sf_buf_put(&l.text, t, strlen(t) + 1);
  return at;
}

// Adds one entry of folder `dir` to the typed listing.
void item_add(sf_session &s, const char *dir, const char *name, const sf_attrs &a, bool dangling) {
  char path[SF_PATH_CAP];
  full_path(dir, name, path, sizeof path);
  sf_list_item it{};
  it.name_at = text_put(s.listing, name);
  it.path_at = text_put(s.listing, path);
  it.is_dir = a.is_dir != 0;
  // A link whose target cannot be reached is no file: it is marked, and
  // the size of the link itself (its target's length) is not shown as one.
  it.dangling = dangling;
  it.size = dangling ? -1 : a.size;
  it.mtime_ms = a.mtime >= 0 ? a.mtime * 1000 : -1;
  sf_buf_put(&s.listing.items, &it, sizeof it);
}

}  // namespace

void sftpc_item_put_json(const sf_listing &l, const sf_list_item &it, sf_buf *b) {
  const char *path = sftpc_item_path(l, it);
  put_text(b, "{\"name\":\"");
  json_put_text(b, sftpc_item_name(l, it));
  put_text(b, "\",\"path\":\"");
  json_put_text(b, path);
  put_text(b, "\"");
  json_put_path_hex(b, path);
  put_text(b, it.is_dir ? ",\"folder\":true" : ",\"folder\":false");
  if (it.dangling) put_text(b, ",\"dangling\":true");
  char num[48];
  if (it.size >= 0) {
    snprintf(num, sizeof num, ",\"size\":%lld", it.size);
    put_text(b, num);
  }
  if (it.mtime_ms >= 0) {
    snprintf(num, sizeof num, ",\"mtime_ms\":%lld", it.mtime_ms);
    put_text(b, num);
  }
  put_text(b, "}");
}

const sf_list_item *sftpc_list_item(const sf_listing &l, int i) {
  // After a failed growth of either buffer the offsets no longer match the
  // text: no item is handed out.
  if (i < 0 || i >= l.nitems || l.items.oom || l.text.oom) return nullptr;
  size_t at = static_cast<size_t>(i) * sizeof(sf_list_item);
  if (at + sizeof(sf_list_item) > l.items.n) return nullptr;
  return reinterpret_cast<const sf_list_item *>(l.items.p + at);
}

const char *sftpc_item_name(const sf_listing &l, const sf_list_item &it) {
  return reinterpret_cast<const char *>(l.text.p + it.name_at);
}

const char *sftpc_item_path(const sf_listing &l, const sf_list_item &it) {
  return reinterpret_cast<const char *>(l.text.p + it.path_at);
}

namespace {

// The folder handle of a listing in progress.
struct dir_handle {
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
};

// Closes a folder handle while keeping the failure already in the error slot:
// the caller reports its own failure, not the close's.
void dir_close_keep(sf_session &s, const dir_handle &d) {
  keep_error keep(s);
  sf_handle_close(s, d.hv, d.hvn);
}

// Ends a listing after OPENDIR: releases the reply and closes the handle, so
// that the failure recorded next is the caller's own.
void list_abort(sf_session &s, const dir_handle &d, sf_rep *r) {
  rep_free(r);
  sf_handle_close(s, d.hv, d.hvn);
}

// The answer to REALPATH: the server's form of the folder into `dir`.
int list_resolved(sf_session &s, unsigned id, int tmo, char (&dir)[SF_PATH_CAP]) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (int rc = answer_expect(s, id, SSH_FXP_NAME, "REALPATH", &r, tmo)) return rc;
  if (rep_first_name(&r, dir, sizeof dir) != 0) return sf_fail(s, TWSFTPC_E_PROTOCOL, "REALPATH: bad NAME reply");
  return 0;
}

// The answer to OPENDIR: the folder's handle into *d.
int list_opened(sf_session &s, unsigned id, int tmo, dir_handle *d) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (answer_read(s, id, &r, tmo) != 0) return sf_code(s);
  if (rep_handle(s, &r, "OPENDIR", d->hv, &d->hvn) != 0) return sf_code(s);
  return 0;
}

// REALPATH and OPENDIR of the folder go out together, so both answers come
// in one round trip: the server opens the path as asked just as it opens
// its resolved form.  The server's form goes into `dir` and the handle into
// *d; a failure of REALPATH is the one reported, and a folder opened all the
// same is closed again.
int list_resolve_open(sf_session &s, const char *norm, int tmo, char (&dir)[SF_PATH_CAP], dir_handle *d) {
  sf_buf_scope body;
  sf_buf_cstr(&body.b, norm);
  unsigned rid = 0, oid = 0;
  if (int rc = request_send(s, SSH_FXP_REALPATH, &body.b, &rid)) return rc;
  if (int rc = request_send(s, SSH_FXP_OPENDIR, &body.b, &oid)) return rc;
  if (int rc = list_resolved(s, rid, tmo, dir)) {
    keep_error keep(s);
    if (list_opened(s, oid, tmo, d) == 0) sf_handle_close(s, d->hv, d->hvn);
    return rc;
  }
  return list_opened(s, oid, tmo, d);
}

// Starts the listing of folder `dir`.
void listing_begin(sf_session &s, const char *dir) {
  listing_clear(s);
  s.last_list = sf_list_memo{};
  snprintf(s.last_list.path, sizeof s.last_list.path, "%s", dir);
  snprintf(s.listing.path, sizeof s.listing.path, "%s", dir);
  s.listing.started = true;
}

// The listing JSON, {"path":...,"items":[...]}, written from the typed items;
// a listing that failed part-way shows the items it got, unclosed.
void listing_write_json(sf_listing &l, bool complete) {
  sf_buf *b = &l.json;
  put_text(b, "{\"path\":\"");
  json_put_text(b, l.path);
  put_text(b, "\"");
  json_put_path_hex(b, l.path);
  put_text(b, ",\"items\":[");
  for (int i = 0; i < l.nitems; ++i) {
    const sf_list_item *it = sftpc_list_item(l, i);
    if (!it) break;
    if (i > 0) put_text(b, ",");
    sftpc_item_put_json(l, *it, b);
  }
  if (complete) put_text(b, "]}");
}

// A link's entry takes its target's attributes, resolved one level: true.
// On any failure the entry keeps its own attributes, the failure stays in the
// error slot and false is returned.
bool resolve_link(sf_session &s, const char *dir, const char *name, int tmo, sf_attrs *a) {
  char target[SF_PATH_CAP];
  full_path(dir, name, target, sizeof target);
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (roundtrip_str(s, SSH_FXP_STAT, target, &r, tmo) != 0 || r.type != SSH_FXP_ATTRS) return false;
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
int list_entries(sf_session &s, sf_rep *r, const char *dir, const dir_handle &d, int tmo) {
  sf_reader &rd = r->rd;
  unsigned count = rd.u32();
  if (!rd.ok()) {
    list_abort(s, d, r);
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "NAME: no count");
  }
  for (unsigned i = 0; i < count; ++i) {
    char name[SF_MAX_NAME + 1];
    size_t longname_len = 0;
    sf_attrs a;
    rd.str_copy(name, sizeof name);
    rd.str(&longname_len, SF_LONGNAME_CAP - 1);
    if (!rd.ok() || attrs_parse(rd, &a) != 0) {
      list_abort(s, d, r);
      return sf_fail(s, TWSFTPC_E_PROTOCOL, "NAME entry %u truncated", i);
    }
    if (is_dot_or_dotdot(name)) continue;
    if (sf_is_hidden_name(name)) {
      ++s.last_list.nhidden;
      continue;
    }
    bool dangling = (a.perms & SF_S_IFMT) == SF_S_IFLNK && !resolve_link(s, dir, name, tmo, &a);
    item_add(s, dir, name, a, dangling);
    ++s.listing.nitems;
    if (s.listing.nitems > SF_MAX_ENTRIES) {
      list_abort(s, d, r);
      return sf_fail(s, TWSFTPC_E_LIMIT, "directory listing over %d entries", SF_MAX_ENTRIES);
    }
  }
  return 0;
}

// A STATUS answering READDIR: EOF completes the listing (its entry count is
// the result), anything else fails it. The folder handle is closed.
int list_status(sf_session &s, sf_rep *r, const dir_handle &d) {
  unsigned st = r->rd.u32();  // 0 when missing
  s.last_status = st;
  if (st == SSH_FX_EOF) {
    // Nothing the caller gets depends on the CLOSE's answer.
    sf_handle_close_later(s, d.hv, d.hvn);
    if (!s.listing.items.oom && !s.listing.text.oom) listing_write_json(s.listing, true);
    if (s.listing.json.oom || s.listing.items.oom || s.listing.text.oom) {
      listing_clear(s);
      return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
    }
    return s.listing.nitems;
  }
  sf_handle_close(s, d.hv, d.hvn);
  // Only NAME or EOF may answer READDIR; an OK here would report success
  // for a listing whose text was never closed, so it counts as a
  // protocol failure like any other unexpected answer.
  int code = st == SSH_FX_OK ? TWSFTPC_E_PROTOCOL : err_of_status(st);
  return sf_fail(s, code, "READDIR: %s", twsftpc_status_name(st));
}

// READDIR until EOF: the entry count, or the failure recorded.
int list_read(sf_session &s, const char *dir, const dir_handle &d, int tmo) {
  for (;;) {
    unsigned id = sftpc_take_id(s);
    sf_buf b{};
    pkt_begin(&b, SSH_FXP_READDIR, id);
    sf_buf_str(&b, d.hv, d.hvn);
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = pkt_end_send(s, &b);
    if (rc == 0) rc = rep_read(s, &r, tmo);
    if (rc != 0) {
      dir_close_keep(s, d);
      return rc;
    }
    if (r.type == SSH_FXP_NAME && r.id != id) {
      list_abort(s, d, &r);
      return sf_fail(s, TWSFTPC_E_PROTOCOL, "READDIR answered %u", static_cast<unsigned>(SSH_FXP_NAME));
    }
    if (r.type == SSH_FXP_NAME) {
      if (int rc2 = list_entries(s, &r, dir, d, tmo)) return rc2;
      continue;
    }
    if (r.type == SSH_FXP_STATUS) return list_status(s, &r, d);
    unsigned t = r.type;
    list_abort(s, d, &r);
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "READDIR answered %u", t);
  }
}

}  // namespace

void sf_handle_close(sf_session &s, const unsigned char *hvs, unsigned hvn) {
  if (!sftpc_session_open(s) || !hvs || hvn < 1 || hvn > SF_MAX_HANDLE) return;
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_CLOSE, sftpc_take_id(s));
  sf_buf_str(&b, hvs, hvn);
  if (pkt_end_send(s, &b) != 0) return;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  rep_read(s, &r, sftpc_timeout(s));  // whatever it is, it is released
}

void sf_handle_close_later(sf_session &s, const unsigned char *hvs, unsigned hvn) {
  // In fake mode the answer is there at once; with no room among the owed
  // answers the CLOSE is waited for as before.
  sf_owed &o = s.sess.owed;
  if (sftpc_mode(s) == sf_mode::fake || o.n >= SF_OWED_MAX) {
    sf_handle_close(s, hvs, hvn);
    return;
  }
  if (!sftpc_session_open(s) || !hvs || hvn < 1 || hvn > SF_MAX_HANDLE) return;
  sf_buf b{};
  unsigned id = sftpc_take_id(s);
  pkt_begin(&b, SSH_FXP_CLOSE, id);
  sf_buf_str(&b, hvs, hvn);
  // Its answer is consumed wherever a reader meets it.
  if (pkt_end_send(s, &b) == 0) o.id[o.n++] = id;
}

int sftpc_list(sf_session &s, const char *path) {
  g_init(s);
  sf_set_code(s, 0);
  if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NO_SESSION, "not connected");
  if (!path || !path[0]) path = "/";
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout(s);

  char dir[SF_PATH_CAP];
  dir_handle d;
  if (int rc = list_resolve_open(s, norm, tmo, dir, &d)) return rc;
  listing_begin(s, dir);
  return list_read(s, dir, d, tmo);
}

int twsftpc_list(const char *path) { return sftpc_list(sftpc_default(), path); }

int twsftpc_list_count(void) {
  sf_session &s = sftpc_default();
  g_init(s);
  sf_set_code(s, 0);
  return s.listing.nitems;
}

int twsftpc_list_hidden_count(void) {
  sf_session &s = sftpc_default();
  g_init(s);
  sf_set_code(s, 0);
  return s.last_list.nhidden;
}

const char *twsftpc_list_json(void) {
  sf_session &s = sftpc_default();
  g_init(s);
  if (!s.listing.json.p && s.listing.started) listing_write_json(s.listing, false);
  if (!s.listing.json.p) return "{}";
  return reinterpret_cast<const char *>(s.listing.json.p);
}

const char *twsftpc_item_json(int i) {
  sf_session &s = sftpc_default();
  g_init(s);
  char *out = s.item_json;
  out[0] = '\0';
  if (!s.listing.started) return out;
  const sf_list_item *it = sftpc_list_item(s.listing, i);
  if (!it) return out;
  // Only the item's own text is written, so every index costs the same
  // whatever the listing's size; it is re-written by the JSON writer.
  sf_buf_scope one;
  sftpc_item_put_json(s.listing, *it, &one.b);
  if (one.b.oom || !one.b.p || one.b.n >= sizeof s.item_json) return out;
  tw_json::Document doc;
  bool parsed = tw_json::parse(reinterpret_cast<const char *>(one.b.p), doc, false);
  if (!parsed || !doc.IsObject()) return out;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  if (!doc.Accept(w)) return out;
  if (sb.GetSize() >= sizeof s.item_json) return out;
  memcpy(out, sb.GetString(), sb.GetSize());
  out[sb.GetSize()] = '\0';
  return out;
}
