// Folder listing: REALPATH and OPENDIR together, READDIRs pipelined until
// EOF, CLOSE, with hidden names left out and links resolved one level by
// STATs sent in bursts. The listing is kept as typed
// items (sftpc_list_item); its JSON and each item's JSON are written from them.
#include <cstdarg>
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

// The folder handle of a listing being opened.
struct dir_handle {
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
};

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
  ++s.listing.gen;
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

// "." and ".." name the folder and its parent, not entries of it: they are
// left out of a listing without counting as hidden.
bool is_dot_or_dotdot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// ---- the listing under way ----------------------------------------------------
// READDIRs go out several at a time on the folder's handle; the server
// answers the requests of one handle in order (filexfer-02 section 6), and
// the answers are taken in the order sent whatever order they come in. A
// link's entry is added at once with its STAT sent in a burst with the other
// links; an item is final once its link is answered, and the items handed
// out are the leading final ones, so the listing is the one a request at a
// time gives.

constexpr unsigned char k_link_wait = 1;  // its STAT is still to be sent
constexpr unsigned char k_link_sent = 2;  // its STAT is in flight

sf_list_item *item_at(sf_listing &l, int i) {
  return const_cast<sf_list_item *>(sftpc_list_item(l, i));
}

int dir_depth(const sf_session &s) {
  return s.list_depth < 1 ? 1 : s.list_depth > SF_DIR_REQS ? SF_DIR_REQS : s.list_depth;
}

int link_bound(const sf_session &s) { return dir_depth(s) == 1 ? 1 : SF_LINK_REQS; }

// An answer still to come is consumed where it arrives (with no room left
// among the owed ids it is dropped by the reader that meets it as stale).
void owe(sf_session &s, unsigned id) {
  sf_owed &o = s.sess.owed;
  if (o.n < SF_OWED_MAX) o.id[o.n++] = id;
}

sf_dir_req &ring_at(sf_dir_walk &w, int k) { return w.q[(w.head + k) % SF_DIR_REQS]; }

// Gives up every READDIR of the walk: answers kept are released, those still
// to come owed.
void drop_readdirs(sf_session &s, sf_dir_walk &w) {
  for (int k = 0; k < w.count; ++k) {
    sf_dir_req &q = ring_at(w, k);
    if (!q.answered) owe(s, q.id);
    rep_free(&q.rep);
    q.answered = false;
  }
  w.head = 0;
  w.count = 0;
}

// The leading items whose links are answered become final.
void settle(sf_listing &l) {
  sf_dir_walk &w = l.walk;
  while (w.ready < l.nitems) {
    const sf_list_item *it = sftpc_list_item(l, w.ready);
    if (!it || it->link != 0) break;
    ++w.ready;
  }
}

// Ends the walk before its end: requests in flight owed, the items that
// are not final dropped, the handle closed (waiting for its answer when
// `wait`).
void walk_end(sf_session &s, bool wait) {
  sf_listing &l = s.listing;
  sf_dir_walk &w = l.walk;
  if (!w.open) return;
  drop_readdirs(s, w);
  for (int k = 0; k < w.nlinks; ++k) owe(s, w.links[k].id);
  w.nlinks = 0;
  settle(l);
  l.nitems = w.ready;
  if (l.items.n > static_cast<size_t>(w.ready) * sizeof(sf_list_item))
    l.items.n = static_cast<size_t>(w.ready) * sizeof(sf_list_item);
  w.open = false;
  if (wait)
    sf_handle_close(s, w.hv, w.hvn);
  else
    sf_handle_close_later(s, w.hv, w.hvn);
}

// A failure of the exchange itself: the walk ends, the failure recorded
// stays.
int walk_lost(sf_session &s, int rc) {
  keep_error keep(s);
  walk_end(s, true);
  return rc;
}

int send_readdir(sf_session &s, sf_dir_walk &w) {
  unsigned id = sftpc_take_id(s);
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_READDIR, id);
  sf_buf_str(&b, w.hv, w.hvn);
  if (int rc = pkt_end_send(s, &b)) return rc;
  sf_dir_req &q = ring_at(w, w.count);
  q.id = id;
  q.answered = false;
  ++w.count;
  return 0;
}

// Keeps the window of READDIRs in flight, unless the end is known or the
// caller's `want` items are already there. For a caller that wants a part,
// no more are asked than the fullest answer so far says that part needs,
// with as much again as was listed before this call as read-ahead: the
// first page is not held up behind answers it does not need, and a walk
// through every page waits at a number of pages that grows only as their
// logarithm.
int top_up(sf_session &s, sf_dir_walk &w, int want) {
  const long have = s.listing.nitems;
  if (w.eof || (want > 0 && have >= want)) return 0;
  int win = w.window < dir_depth(s) ? w.window : dir_depth(s);
  if (want > 0 && w.best > 0) {
    long target = static_cast<long>(want) + w.base;
    long need = (target - have + static_cast<long>(w.best) - 1) / static_cast<long>(w.best);
    if (need < 1) need = 1;
    if (need < win) win = static_cast<int>(need);
  }
  while (w.count < win)
    if (int rc = send_readdir(s, w)) return rc;
  return 0;
}

// Sends the STATs of the links waiting for one, as many as the bound allows.
int send_links(sf_session &s, sf_dir_walk &w) {
  sf_listing &l = s.listing;
  const int bound = link_bound(s);
  while (w.link_scan < l.nitems && w.nlinks < bound) {
    sf_list_item *it = item_at(l, w.link_scan);
    if (it && it->link == k_link_wait) {
      sf_buf_scope body;
      sf_buf_cstr(&body.b, sftpc_item_path(l, *it));
      unsigned id = 0;
      if (int rc = request_send(s, SSH_FXP_STAT, &body.b, &id)) return rc;
      it->link = k_link_sent;
      w.links[w.nlinks++] = sf_link_req{id, w.link_scan};
    }
    ++w.link_scan;
  }
  return 0;
}

// The answer to link STAT `k`: the entry takes its target's attributes,
// resolved one level. Otherwise it is marked dangling and keeps its own
// time, without the link's own size posing as a file size; a failure status
// is recorded as the last error when it is of the latest such link, as a
// STAT at a time would leave it.
void link_answered(sf_session &s, sf_dir_walk &w, int k, sf_rep &r) {
  const int idx = w.links[k].item;
  w.links[k] = w.links[--w.nlinks];
  sf_list_item *it = item_at(s.listing, idx);
  if (!it) return;
  it->link = 0;
  sf_attrs t;
  if (r.type == SSH_FXP_ATTRS && attrs_parse(r.rd, &t) == 0) {
    it->is_dir = t.is_dir != 0;
    it->size = t.size;
    it->mtime_ms = t.mtime >= 0 ? t.mtime * 1000 : -1;
    return;
  }
  it->dangling = true;
  it->size = -1;
  if (r.type != SSH_FXP_STATUS) return;
  unsigned st = rep_status(&r);
  if (st == SSH_FX_OK || st == SSH_FX_EOF || idx < w.link_fail) return;
  w.link_fail = idx;
  rep_fail_status(s, &r, st);
}

// Adds one entry of the folder to the typed listing; a link waits for its
// target's STAT.
void item_add(sf_session &s, const char *name, const sf_attrs &a) {
  // A text of the listing written while it was under way is out of date.
  if (s.listing.json.p) sf_buf_free(&s.listing.json);
  char path[SF_PATH_CAP];
  full_path(s.listing.walk.dir, name, path, sizeof path);
  sf_list_item it{};
  it.name_at = text_put(s.listing, name);
  it.path_at = text_put(s.listing, path);
  it.is_dir = a.is_dir != 0;
  it.dangling = false;
  it.size = a.size;
  it.mtime_ms = a.mtime >= 0 ? a.mtime * 1000 : -1;
  it.is_link = (a.perms & SF_S_IFMT) == SF_S_IFLNK;
  it.link = it.is_link ? k_link_wait : 0;
  sf_buf_put(&s.listing.items, &it, sizeof it);
}

// Keeps the walk's failure, to be reported once the items before it are
// final.
void defer_fail(sf_dir_walk &w, int code, const char *fmt, ...) SF_PRINTF(3, 4);
void defer_fail(sf_dir_walk &w, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(w.fail_msg, sizeof w.fail_msg, fmt, ap);
  va_end(ap);
  w.fail_code = code;
}

// The entries of one NAME answer of READDIR, added to the listing; a
// malformed entry or one past the entry limit leaves the walk's failure. An
// answer as full as the fullest so far lets one more READDIR go out.
void take_names(sf_session &s, sf_rep *r) {
  sf_dir_walk &w = s.listing.walk;
  sf_reader &rd = r->rd;
  unsigned count = rd.u32();
  if (!rd.ok()) return defer_fail(w, TWSFTPC_E_PROTOCOL, "NAME: no count");
  for (unsigned i = 0; i < count; ++i) {
    char name[SF_MAX_NAME + 1];
    size_t longname_len = 0;
    sf_attrs a;
    rd.str_copy(name, sizeof name);
    rd.str(&longname_len, SF_LONGNAME_CAP - 1);
    if (!rd.ok() || attrs_parse(rd, &a) != 0) return defer_fail(w, TWSFTPC_E_PROTOCOL, "NAME entry %u truncated", i);
    if (is_dot_or_dotdot(name)) continue;
    if (!s.show_hidden && sf_is_hidden_name(name)) {
      ++s.last_list.nhidden;
      continue;
    }
    item_add(s, name, a);
    ++s.listing.nitems;
    if (s.listing.nitems > SF_MAX_ENTRIES)
      return defer_fail(w, TWSFTPC_E_LIMIT, "directory listing over %d entries", SF_MAX_ENTRIES);
  }
  if (count >= w.best) {
    w.best = count;
    if (w.window < SF_DIR_REQS) ++w.window;
  }
}

// Takes the answered READDIRs at the front of the ring, in the order sent;
// an answer that ends the listing waits until every item before it is
// final. 0, or the failure recorded (the walk ended).
int take_answers(sf_session &s) {
  sf_listing &l = s.listing;
  sf_dir_walk &w = l.walk;
  while (w.fail_code == 0 && w.count > 0 && w.q[w.head].answered) {
    sf_dir_req &q = w.q[w.head];
    if (q.rep.type != SSH_FXP_NAME && w.ready < l.nitems) return 0;
    sf_rep_scope r_s;
    r_s.r = q.rep;
    q.rep = sf_rep{};
    q.answered = false;
    w.head = (w.head + 1) % SF_DIR_REQS;
    --w.count;
    sf_rep &r = r_s.r;
    if (r.type == SSH_FXP_NAME) {
      take_names(s, &r);
      continue;
    }
    if (r.type == SSH_FXP_STATUS) {
      if (!rep_status_ok(&r)) {
        walk_end(s, true);
        return sf_fail(s, TWSFTPC_E_PROTOCOL, "READDIR: STATUS without a code");
      }
      unsigned st = rep_status(&r);
      s.last_status = st;
      if (st == SSH_FX_EOF) {
        // Requests sent after it are answered EOF as well; nothing waits
        // for them.
        w.eof = true;
        drop_readdirs(s, w);
        return 0;
      }
      walk_end(s, true);
      // Only NAME or EOF may answer READDIR; an OK here would report success
      // for a listing whose text was never closed, so it counts as a
      // protocol failure like any other unexpected answer.
      int code = st == SSH_FX_OK ? TWSFTPC_E_PROTOCOL : err_of_status(st);
      return sf_fail(s, code, "READDIR: %s", twsftpc_status_name(st));
    }
    unsigned t = r.type;
    walk_end(s, true);
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "READDIR answered %u", t);
  }
  return 0;
}

// Files one reply read during the walk with the request it answers: 0, or
// the failure recorded (the walk ended). A reply, STATUS or NAME, whose id
// is none of the walk's requests is a protocol failure.
int file_reply(sf_session &s, sf_rep &r) {
  sf_dir_walk &w = s.listing.walk;
  for (int k = 0; k < w.count; ++k) {
    sf_dir_req &q = ring_at(w, k);
    if (q.answered) continue;
    if (q.id == r.id) {
      q.rep = r;
      r = sf_rep{};
      q.answered = true;
      return 0;
    }
  }
  for (int k = 0; k < w.nlinks; ++k) {
    if (w.links[k].id == r.id) {
      link_answered(s, w, k, r);
      return 0;
    }
  }
  unsigned t = r.type;
  walk_end(s, true);
  return sf_fail(s, TWSFTPC_E_PROTOCOL, "READDIR answered %u", t);
}

// The end of the folder with every link answered: the handle is closed
// without waiting and the listing JSON written; the entry count.
int walk_finish(sf_session &s) {
  sf_listing &l = s.listing;
  l.walk.open = false;
  l.complete = true;
  s.last_status = SSH_FX_EOF;
  // Nothing the caller gets depends on the CLOSE's answer.
  sf_handle_close_later(s, l.walk.hv, l.walk.hvn);
  sf_buf_free(&l.json);
  if (!l.items.oom && !l.text.oom) listing_write_json(l, true);
  if (l.json.oom || l.items.oom || l.text.oom) {
    listing_clear(s);
    return sf_fail(s, TWSFTPC_E_OOM, "out of memory");
  }
  return l.nitems;
}

bool cancelled(volatile int *cancel) { return cancel && *cancel; }

}  // namespace

sf_dir_walk::~sf_dir_walk() {
  for (auto &r : q) rep_free(&r.rep);
}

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

int sftpc_list_open(sf_session &s, const char *path) {
  g_init(s);
  sf_set_code(s, 0);
  if (!sftpc_session_open(s)) return sf_fail(s, TWSFTPC_E_NO_SESSION, "not connected");
  if (!path || !path[0]) path = "/";
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return sf_fail(s, TWSFTPC_E_INVALID_ARG, "path too long");
  const int tmo = sftpc_timeout(s);
  sftpc_list_abandon(s);

  char dir[SF_PATH_CAP];
  dir_handle d;
  if (int rc = list_resolve_open(s, norm, tmo, dir, &d)) {
    // A folder that is missing or refused is named: the caller may have
    // built the path from settings it no longer sees.
    if (rc == TWSFTPC_E_NOTFOUND || rc == TWSFTPC_E_PERM) {
      char msg[SF_ERR_CAP];
      snprintf(msg, sizeof msg, "%s", sf_error(s));
      return sf_fail(s, rc, "folder %.900s: %s", norm, msg);
    }
    return rc;
  }
  listing_begin(s, dir);
  sf_dir_walk &w = s.listing.walk;
  w.open = true;
  memcpy(w.hv, d.hv, d.hvn);
  w.hvn = d.hvn;
  snprintf(w.dir, sizeof w.dir, "%s", dir);
  if (int rc = top_up(s, w, 0)) return walk_lost(s, rc);
  return 0;
}

int sftpc_list_more(sf_session &s, int want, volatile int *cancel) {
  sf_listing &l = s.listing;
  sf_dir_walk &w = l.walk;
  if (!w.open) {
    if (l.complete) return l.nitems;
    return sf_fail(s, TWSFTPC_E_PROTOCOL, "no listing under way");
  }
  const int tmo = sftpc_timeout(s);
  w.base = l.nitems;
  for (;;) {
    settle(l);
    if (int rc = take_answers(s)) return rc;
    settle(l);
    if (w.fail_code != 0 && w.ready == l.nitems) {
      walk_end(s, true);
      return sf_fail(s, w.fail_code, "%s", w.fail_msg);
    }
    if (int rc = send_links(s, w)) return walk_lost(s, rc);
    if (w.eof && w.nlinks == 0 && w.ready == l.nitems) return walk_finish(s);
    if (w.fail_code == 0)
      if (int rc = top_up(s, w, want)) return walk_lost(s, rc);
    bool waiting = w.nlinks > 0;
    for (int k = 0; k < w.count && !waiting; ++k) waiting = !ring_at(w, k).answered;
    // Between calls nothing is left in flight: the next request on the
    // session meets no answer of the listing.
    if (!waiting) return w.ready;
    if (cancelled(cancel)) {
      walk_end(s, false);
      return SF_LIST_CANCELLED;
    }
    sf_rep_scope r_s;
    if (int rc = rep_read(s, &r_s.r, tmo)) return walk_lost(s, rc);
    if (int rc = file_reply(s, r_s.r)) return rc;
    if (cancelled(cancel)) {
      walk_end(s, false);
      return SF_LIST_CANCELLED;
    }
  }
}

void sftpc_list_abandon(sf_session &s) { walk_end(s, false); }

int sftpc_list(sf_session &s, const char *path) {
  if (int rc = sftpc_list_open(s, path)) return rc;
  return sftpc_list_more(s, 0, nullptr);
}

int sftpc_list_count(sf_session &s) {
  g_init(s);
  sf_set_code(s, 0);
  return s.listing.nitems;
}

void sftpc_set_show_hidden(sf_session &s, bool on) { s.show_hidden = on; }

int sftpc_list_hidden_count(sf_session &s) {
  g_init(s);
  sf_set_code(s, 0);
  return s.last_list.nhidden;
}

const char *sftpc_list_json(sf_session &s) {
  g_init(s);
  if (!s.listing.json.p && s.listing.started) listing_write_json(s.listing, false);
  if (!s.listing.json.p) return "{}";
  return reinterpret_cast<const char *>(s.listing.json.p);
}

const char *sftpc_item_json(sf_session &s, int i) {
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
