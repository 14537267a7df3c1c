// The SFTP backend of the folder-adapter framework: open a source from a
// configuration, list a folder in pages of at most 256 entries (each page
// answered as soon as it is listed), stat one
// path, and give sftp:// locators. The host registers it with its own
// framework instance; nothing in this library calls the framework.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/sftpc_adapters.h"
#include "base/cancel_flag.h"
#include "sftp/client/sftpc_internal.h"
#include "twffa.h"
#include "twsftpc.h"

using namespace sftpc_adapters;

namespace {

constexpr int k_stat_json_cap = 1024;

adapter_state &A() { return adapters_default(); }

void list_cache_free(list_cache &c) {
  free(c.items);
  free(c.text);
  tw_reset(c);
}

void empty_item(twffa_item *it) {
  memset(it, 0, sizeof *it);
  it->struct_size = TWFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

// The address members of a parsed configuration: 0, or -1 when it is not
// an object or has no "HostName" string.
int cfg_from(const tw_json::Value &d, sfcfg *c) {
  memset(c, 0, sizeof *c);
  strcpy(c->root, "/");
  if (!d.IsObject()) return -1;
  const char *host = member_string(d, "HostName");
  if (!host) return -1;
  tw_copy_text(c->host, k_address_host_max + 1, host);
  tw_copy_text(c->user, TW_USER_MAX + 1, member_string(d, "UserName"));
  c->port = read_port(d, 0);
  const char *root = member_string(d, "Path");
  if (root && *root) tw_copy_text(c->root, SF_ROOT_MAX + 1, root);
  return 0;
}

int cfg_parse(const char *config_json, sfcfg *c) {
  if (!config_json || !*config_json) return -1;
  settings_doc sd(config_json);
  return sd.parsed ? cfg_from(sd.doc, c) : -1;
}

// Keeps the first "HostName", "UserName", "ServerPort" and "Path" members of the
// configuration as JSON text in A().cfg_cache.
void cache_address_members(const tw_json::Value &d) {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  for (const char *k : {"HostName", "UserName", "ServerPort", "Path"}) {
    const tw_json::Value *v = tw_json::member(d, k);
    if (!v) continue;
    w.Key(k);
    v->Accept(w);
  }
  w.EndObject();
  char *cache = A().cfg_cache;
  if (w.IsComplete() && sb.GetSize() < k_cfg_cap) memcpy(cache, sb.GetString(), sb.GetSize() + 1);
  else cache[0] = 0;
}

int b_open(void *, const char *config_json) {
  A().b_err[0] = 0;
  if (!config_json || !*config_json || strlen(config_json) > k_cfg_cap - 1) return TWFFA_BAD_CONFIG;
  sf_login_ptr login = sf_login_new();
  if (!login) return TWFFA_OOM;
  sf_login &l = login->get();
  {
    // One parse serves the address check, the cached address and the login.
    settings_doc sd(config_json);
    sfcfg c;
    if (!sd.parsed || cfg_from(sd.doc, &c) != 0) return TWFFA_BAD_CONFIG;
    cache_address_members(sd.doc);
    char msg[SF_ERR_CAP];
    if (adapter_login_from(sd.doc, k_address_host_max, nullptr, &l, msg, sizeof msg) != 0) return TWFFA_BAD_CONFIG;
  }
  if (!l.conn.host[0]) return TWFFA_BAD_CONFIG;
  // The source's session is the backend's own, from the pool, held until
  // the close.
  A().b_err[0] = 0;
  int rc = connect_login(A().b_src, l, SF_DEFAULT_TIMEOUT_MS);
  if (rc != 0) {
    tw_copy_text(A().b_err, sizeof A().b_err, A().b_src.get() ? sf_error(*A().b_src) : "out of memory");
    A().b_src.release();
  }
  return to_ffa(rc);
}

// The open source's session, or nullptr when no source was opened.
sf_session *src() { return A().b_src.get(); }

// The index a cursor names; 0 for none, for text that is not a number and
// for a negative number.
long cursor_index(const char *cursor) {
  if (!cursor) return 0;
  errno = 0;
  long v = strtol(cursor, nullptr, 10);
  if (errno == ERANGE || v < 0) return 0;
  return v;
}

// Item `j` of the cached listing.
const sf_list_item &cached_item(long j) {
  return reinterpret_cast<const sf_list_item *>(A().list.items)[j];
}

// The address of an entry whose path is not UTF-8: the exact bytes,
// percent-encoded where they are not UTF-8, so the entry stays reachable
// through its locator. False when there is none to give.
bool raw_locator(const char *raw, char *out, size_t n) {
  sfcfg c;
  if (cfg_parse(A().cfg_cache, &c) != 0) return false;
  int port = c.port > 0 ? c.port : SF_DEFAULT_PORT;
  return format_address(out, n, c.host, port, raw, c.user) < n;
}

int b_fill_page(twffa_page *pg, long from, long end, bool complete) {
  adapter_state &st = A();
  size_t limit = pg->cap < (size_t)k_page_entries ? pg->cap : (size_t)k_page_entries;
  if (end > st.list.nitems) end = st.list.nitems;
  size_t i = 0;
  long j = from;
  for (; j < end && i < limit; ++j) {
    const sf_list_item &e = cached_item(j);
    if (tw_cancel_read(pg->cancel)) {
      // A cancelled page hands back nothing.
      for (size_t k = 0; k < i; ++k) empty_item(&pg->items[k]);
      pg->count = 0;
      return TWFFA_CANCELLED;
    }
    const char *name = st.list.text + e.name_at;
    const char *p = st.list.text + e.path_at;
    twffa_item &it = pg->items[i];
    page_strings &ps = st.pg[i];
    // Names and paths are shown as the listing shows them: a byte of no
    // valid UTF-8 sequence as U+FFFD, the exact bytes in the locator.
    char shown[3 * SF_PATH_CAP];
    utf8_display(name, shown, sizeof shown);
    tw_copy_text(ps.name, k_name_max + 1, shown);
    utf8_display(p, shown, sizeof shown);
    tw_copy_text(ps.path, k_path_max + 1, shown);
    it.name = ps.name;
    it.path = ps.path;
    if (!utf8_valid(p, strlen(p)) && raw_locator(p, ps.locator, sizeof ps.locator)) {
      it.locator = ps.locator;
      it.fields |= F_LOCATOR;
    }
    it.is_folder = e.is_dir ? 1 : 0;
    it.size = e.size;
    if (e.size >= 0) it.fields |= F_SIZE;
    it.mtime_ms = e.mtime_ms;
    if (e.mtime_ms >= 0) it.fields |= F_MTIME;
    ++i;
  }
  pg->count = i;
  // The cursor moves past every element examined, skipped ones included, so
  // paging always advances and always ends; while the folder is still being
  // listed another page follows.
  if (j < end || !complete) {
    snprintf(st.cur, sizeof st.cur, "%ld", j);
    pg->next_cursor = st.cur;
    pg->more = 1;
  } else {
    st.cur[0] = 0;
    pg->next_cursor = st.cur;
    pg->more = 0;
  }
  return 0;
}

// Copies the client listing's final items beyond those already cached into
// the cache: 0, or TWFFA_OOM.
int cache_take(list_cache &c, const sf_listing &l, int ready) {
  if (ready <= c.nitems) return 0;
  size_t item_bytes = static_cast<size_t>(ready) * sizeof(sf_list_item);
  if (l.items.n < item_bytes || l.text.n < c.textn) return TWFFA_TRANSPORT;
  auto *items = static_cast<unsigned char *>(realloc(c.items, item_bytes));
  if (!items) return TWFFA_OOM;
  c.items = items;
  size_t have = static_cast<size_t>(c.nitems) * sizeof(sf_list_item);
  memcpy(c.items + have, l.items.p + have, item_bytes - have);
  if (l.text.n > c.textn) {
    auto *text = static_cast<char *>(realloc(c.text, l.text.n));
    if (!text) return TWFFA_OOM;
    c.text = text;
    memcpy(c.text + c.textn, l.text.p + c.textn, l.text.n - c.textn);
    c.textn = l.text.n;
  }
  c.nitems = ready;
  return 0;
}

// Keeps the client's message of a failed listing for backend_last_error:
// the framework code of its code.
int list_failed(sf_session &s) {
  tw_copy_text(A().b_err, sizeof A().b_err, sf_error(s));
  return to_ffa(sf_code(s));
}

// Starts the listing of folder `p` for the cache on the open source's
// session: 0, or a framework code.
int cache_start(const char *p) {
  if (!src()) return TWFFA_NOT_OPEN;
  sf_session &s = *src();
  list_cache &lc = A().list;
  list_cache_free(lc);
  A().b_err[0] = 0;
  if (on_session(s, [&s, p] { return sftpc_list_open(s, p); }) < 0) return list_failed(s);
  lc.gen = s.listing.gen;
  snprintf(lc.path, sizeof lc.path, "%s", p);
  // An empty text buffer still needs a block, so that an empty folder's
  // cache is told from no cache.
  lc.items = static_cast<unsigned char *>(malloc(1));
  return lc.items ? 0 : TWFFA_OOM;
}

// Goes on with the cached folder's listing until `want` items are cached or
// the folder's end: 0, or a framework code (TWFFA_CANCELLED when `cancel`
// was set, checked between answers). When the client's listing was replaced
// meanwhile by another call, the folder is listed again from its start.
int cache_fill(long want, volatile int *cancel) {
  if (!src()) return TWFFA_NOT_OPEN;
  sf_session &s = *src();
  list_cache &lc = A().list;
  while (!lc.complete && lc.nitems < want) {
    if (s.listing.gen != lc.gen || (!s.listing.walk.open && !s.listing.complete)) {
      char p[SF_PATH_CAP];
      snprintf(p, sizeof p, "%s", lc.path);
      long had = lc.nitems;
      if (int rc = cache_start(p)) return rc;
      if (want < had) want = had;
    }
    int n = sftpc_list_more(s, static_cast<int>(want), cancel);
    if (n == SF_LIST_CANCELLED) return TWFFA_CANCELLED;
    if (n < 0) {
      int rc = list_failed(s);
      list_cache_free(lc);
      return rc;
    }
    long before = lc.nitems;
    if (int rc = cache_take(lc, s.listing, n)) {
      list_cache_free(lc);
      return rc;
    }
    lc.complete = s.listing.complete;
    // The client stops short only at the folder's end; anything else would
    // loop here for ever.
    if (!lc.complete && lc.nitems == before) {
      list_cache_free(lc);
      return TWFFA_TRANSPORT;
    }
  }
  return 0;
}

int b_list(void *, const char *path, twffa_page *pg) {
  // A page record smaller than this build's is refused before anything is
  // written into it (0 means the full record, as for twffa_get).
  if (!pg || (pg->struct_size != 0 && pg->struct_size < TWFFA_PAGE_V1_SIZE) || !pg->items || pg->cap == 0)
    return TWFFA_INVALID_ARG;
  const char *p = path && *path ? path : "/";
  const list_cache &lc = A().list;
  if (!pg->cursor || !lc.items || strcmp(lc.path, p) != 0) {
    if (int rc = cache_start(p)) return rc;
  } else if (!src() || !sftpc_session_open(*src())) {
    return TWFFA_NOT_OPEN;
  }
  // The page is answered as soon as its entries, and one more to tell
  // whether another page follows, are listed: a later page comes from the
  // same listing, taken on from where it stopped (listing the folder again
  // for every page made a walk cost pages x entries).
  long from = cursor_index(pg->cursor);
  long limit = pg->cap < static_cast<size_t>(k_page_entries) ? static_cast<long>(pg->cap) : k_page_entries;
  if (int rc = cache_fill(from + limit + 1, pg->cancel)) {
    pg->count = 0;
    return rc;
  }
  return b_fill_page(pg, from, lc.nitems, lc.complete);
}

int b_stat(void *, const char *path, twffa_item *out) {
  if (!out) return TWFFA_INVALID_ARG;
  empty_item(out);
  if (!src()) return TWFFA_NOT_OPEN;
  sf_session &s = *src();
  char norm[SF_PATH_CAP];
  sf_attrs a;
  int rc = on_session(s, [&] { return sftpc_stat(s, path, norm, &a); });
  if (rc != 0) return to_ffa_stat(rc);
  // A stat whose JSON would not fit the 1024 bytes the backend always
  // allowed for it is refused as before: the caller's path is too long.
  char buf[k_stat_json_cap];
  rc = sftpc_stat_json(norm, a, buf, sizeof buf);
  if (rc == TWSFTPC_E_OOM) sf_fail(s, rc, "out of memory");
  if (rc != 0) return to_ffa_stat(rc);
  adapter_state &st = A();
  char shown[3 * SF_PATH_CAP];
  utf8_display(norm, shown, sizeof shown);
  tw_copy_text(st.stat_path, k_stat_path_max + 1, shown);
  out->is_folder = a.is_dir ? 1 : 0;
  if (a.size >= 0) {
    out->size = a.size;
    out->fields |= F_SIZE;
  }
  if (a.mtime >= 0) {
    out->mtime_ms = a.mtime * 1000;
    out->fields |= F_MTIME;
  }
  tw_copy_text(st.stat_name, k_name_max + 1, sf_basename(st.stat_path));
  out->path = st.stat_path;
  out->name = st.stat_name;
  return 0;
}

int b_locator(void *, const char *path, char *out, size_t n) {
  if (!out || n < 16) return TWFFA_INVALID_ARG;
  int port = SF_DEFAULT_PORT;
  {
    tw_json::Document d;
    if (tw_json::parse(A().cfg_cache, d, true) && d.IsObject()) port = read_port(d, SF_DEFAULT_PORT);
  }
  sfcfg c;
  if (cfg_parse(A().cfg_cache, &c) != 0) return TWFFA_BAD_CONFIG;
  // An address that does not fit is refused: a cut one would name another
  // file, or none.
  if (format_address(out, n, c.host, port, path && *path ? path : c.root, c.user) >= n) return TWFFA_INVALID_ARG;
  return 0;
}

// The session goes back to the pool, its connection kept for the next
// source opened with the same settings; the listing is let go.
void b_close(void *) {
  list_cache_free(A().list);
  if (src()) sftpc_list_abandon(*src());
  A().b_src.release();
}

const twffa_backend g_backend = {TWFFA_BACKEND_V1_SIZE, "sftp", 0x13, nullptr, b_open, b_list, b_stat,
                                 b_locator, b_close};

}  // namespace

namespace sftpc_adapters {

namespace {

// Client result code to framework code; index is -code.
constexpr int k_to_ffa[] = {
    TWFFA_OK,           // 0 OK
    TWFFA_TRANSPORT,    // -1 NETWORK
    TWFFA_HOSTKEY,      // -2 HOSTKEY
    TWFFA_ACCESS,       // -3 AUTH
    TWFFA_TRANSPORT,    // -4 PROTOCOL
    TWFFA_NOT_FOUND,    // -5 NOTFOUND
    TWFFA_ACCESS,       // -6 PERM
    TWFFA_NOT_OPEN,     // -7 NO_SESSION
    TWFFA_INVALID_ARG,  // -8 INVALID_ARG
    TWFFA_INVALID_ARG,  // -9 LIMIT
    TWFFA_UNSUPPORTED,  // -10 UNSUPPORTED
    TWFFA_TRANSPORT,    // -11 BUFFER
    TWFFA_TRANSPORT,    // -12 EOF
    TWFFA_OOM,          // -13 OOM
};

}  // namespace

int to_ffa(int c) {
  if (c > TWSFTPC_OK || c < TWSFTPC_E_OOM) return TWFFA_TRANSPORT;
  return k_to_ffa[-c];
}

// For a stat, a reply that does not fit the stat buffer is the caller's
// path being too long, not a transport fault.
int to_ffa_stat(int c) { return c == TWSFTPC_E_BUFFER ? TWFFA_INVALID_ARG : to_ffa(c); }

const char *backend_cfg_cache() { return adapters_default().cfg_cache; }

const char *backend_last_error() { return adapters_default().b_err; }

}  // namespace sftpc_adapters

extern "C" __attribute__((visibility("default"))) const void *twsftpc_twffa_backend(void) {
  return &g_backend;
}
