// The SFTP backend of the folder-adapter framework: open a source from a
// configuration, list a folder in pages of at most 256 entries, stat one
// path, and give sftp:// locators. The host registers it with its own
// framework instance; nothing in this library calls the framework.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/sftpc_adapters.h"
#include "sftp/client/sftpc_internal.h"
#include "twffa.h"
#include "twsftpc.h"

using namespace sftpc_adapters;

namespace {

constexpr size_t k_cfg_cap = 8192;
constexpr int k_page_entries = 256;
constexpr size_t k_name_max = SF_MAX_NAME;
constexpr size_t k_path_max = 1025;
constexpr size_t k_stat_path_max = 2055;
constexpr int k_stat_json_cap = 1024;

struct sfcfg {
  char host[k_address_host_max + 1];
  int port;
  char root[k_root_max + 1];
};

// An sftp:// address of a host of up to 255 bytes, a port and a path whose
// every byte is percent-encoded.
constexpr size_t k_page_locator_max = 7 + 2 + k_address_host_max + 6 + 3 * k_path_max;

struct page_strings {
  char name[k_name_max + 1];
  char path[k_path_max + 1];
  char locator[k_page_locator_max + 1];
};

// The listing the pages of one folder come from: taken at the folder's
// first page (or when a page names another folder) and paged from as it was
// then, with the place of each item in its text, so a page reads only its
// own items. Heap memory in proportion to the folder; released at the next
// listing or the close.
struct list_cache {
  char *json = nullptr;
  size_t jsonlen = 0;
  unsigned char *spans = nullptr;  // two size_t per item: start and end in json
  long nitems = 0;
  char path[SF_PATH_CAP] = "";
};

void list_cache_free(list_cache &c) {
  free(c.json);
  free(c.spans);
  c = list_cache{};
}

// What b_locator needs of the last configuration given to b_open. Only the
// members that name the address are kept; the password and key are never
// stored.
char g_cfg_cache[k_cfg_cap];
list_cache g_list;
page_strings b_pg[k_page_entries];
char b_cur[32];
char s_path[k_stat_path_max + 1];
char s_name[k_name_max + 1];
// How long the connection of the open source is kept after b_close.
int b_idle_keep = SF_DEFAULT_IDLE_KEEP_MS;

void empty_item(twffa_item *it) {
  memset(it, 0, sizeof *it);
  it->struct_size = TWFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

int cfg_parse(const char *config_json, sfcfg *c) {
  memset(c, 0, sizeof *c);
  strcpy(c->root, "/");
  if (!config_json || !*config_json) return -1;
  settings_doc sd(config_json);
  const tw_json::Document &d = sd.doc;
  if (!sd.parsed || !d.IsObject()) return -1;
  const char *host = member_string(d, "HostName");
  if (!host) return -1;
  sf_copy_cut(c->host, host, k_address_host_max);
  c->port = read_port(d, 0);
  const char *root = member_string(d, "Path");
  if (root && *root) sf_copy_cut(c->root, root, k_root_max);
  return 0;
}

// Keeps the first "HostName", "ServerPort" and "Path" members of the
// configuration as JSON text in g_cfg_cache.
void cache_address_members(const tw_json::Value &d) {
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  w.StartObject();
  for (const char *k : {"HostName", "ServerPort", "Path"}) {
    const tw_json::Value *v = tw_json::member(d, k);
    if (!v) continue;
    w.Key(k);
    v->Accept(w);
  }
  w.EndObject();
  if (w.IsComplete() && sb.GetSize() < k_cfg_cap) memcpy(g_cfg_cache, sb.GetString(), sb.GetSize() + 1);
  else g_cfg_cache[0] = 0;
}

int b_open(void *, const char *config_json) {
  sfcfg c;
  if (cfg_parse(config_json, &c) != 0) return TWFFA_BAD_CONFIG;
  if (strlen(config_json) > k_cfg_cap - 1) return TWFFA_BAD_CONFIG;

  wiped<sf_settings> cr;
  {
    settings_doc sd(config_json);
    const tw_json::Document &d = sd.doc;
    if (!sd.parsed) return TWFFA_BAD_CONFIG;
    cache_address_members(d);
    if (!d.IsObject() || d.MemberCount() == 0) return TWFFA_BAD_CONFIG;
    char msg[SF_ERR_CAP];
    if (!adapter_settings_ok(d, k_address_host_max, nullptr, msg, sizeof msg)) return TWFFA_BAD_CONFIG;
    const char *host = member_string(d, "HostName");
    if (!host || !*host) return TWFFA_BAD_CONFIG;
    read_login(d, cr.data());
    b_idle_keep = read_idle_keep(d);
  }
  return to_ffa(connect_login(cr.get(), SF_DEFAULT_TIMEOUT_MS));
}

// The index a cursor names; 0 for none, for text that is not a number and
// for a negative number.
long cursor_index(const char *cursor) {
  if (!cursor) return 0;
  errno = 0;
  long v = strtol(cursor, nullptr, 10);
  if (errno == ERANGE || v < 0) return 0;
  return v;
}

// Item `j` of the cached listing parsed into `e`: false when it is not there
// or not JSON. The item's text is terminated in place for the parse and
// given back its byte after it.
bool cached_item(long j, tw_json::Document &e) {
  size_t span[2];
  memcpy(span, g_list.spans + static_cast<size_t>(j) * sizeof span, sizeof span);
  if (span[0] >= span[1] || span[1] > g_list.jsonlen) return false;
  char keep = g_list.json[span[1]];
  g_list.json[span[1]] = '\0';
  bool ok = tw_json::parse(g_list.json + span[0], e, false);
  g_list.json[span[1]] = keep;
  return ok && e.IsObject();
}

// The address of an entry listed with "path_hex" (a path that is not UTF-8):
// the exact bytes, percent-encoded where they are not UTF-8, so the entry
// stays reachable through its locator. False when there is none to give.
bool hex_locator(const char *hex, char *out, size_t n) {
  char raw[SF_PATH_CAP];
  size_t hn = strlen(hex);
  if (hn % 2 != 0 || hn / 2 >= sizeof raw) return false;
  if (tw_hex_decode(hex, reinterpret_cast<uint8_t *>(raw), hn / 2) != hn / 2 || memchr(raw, '\0', hn / 2))
    return false;
  raw[hn / 2] = '\0';
  sfcfg c;
  if (cfg_parse(g_cfg_cache, &c) != 0) return false;
  int port = c.port > 0 ? c.port : SF_DEFAULT_PORT;
  return format_address(out, n, c.host, port, raw) < n;
}

int b_fill_page(twffa_page *pg, long from, long end) {
  size_t limit = pg->cap < (size_t)k_page_entries ? pg->cap : (size_t)k_page_entries;
  if (end > g_list.nitems) end = g_list.nitems;
  size_t i = 0;
  long j = from;
  for (; j < end && i < limit; ++j) {
    tw_json::Document e;
    if (!cached_item(j, e)) continue;
    if (pg->cancel && *pg->cancel) {
      // A cancelled page hands back nothing.
      for (size_t k = 0; k < i; ++k) empty_item(&pg->items[k]);
      pg->count = 0;
      return TWFFA_CANCELLED;
    }
    if (e.MemberCount() == 0) continue;
    const char *name = member_string(e, "name");
    const char *p = member_string(e, "path");
    if (!name || !p) continue;
    twffa_item &it = pg->items[i];
    sf_copy_cut(b_pg[i].name, name, k_name_max);
    sf_copy_cut(b_pg[i].path, p, k_path_max);
    it.name = b_pg[i].name;
    it.path = b_pg[i].path;
    const char *hex = member_string(e, "path_hex");
    if (hex && hex_locator(hex, b_pg[i].locator, sizeof b_pg[i].locator)) {
      it.locator = b_pg[i].locator;
      it.fields |= F_LOCATOR;
    }
    const tw_json::Value *f = tw_json::member(e, "folder");
    it.is_folder = f && f->IsTrue() ? 1 : 0;
    const tw_json::Value *sz = tw_json::member(e, "size");
    if (sz && sz->IsInt64()) {
      it.size = sz->GetInt64();
      it.fields |= F_SIZE;
    } else {
      it.size = -1;
    }
    const tw_json::Value *mt = tw_json::member(e, "mtime_ms");
    if (mt && mt->IsInt64()) {
      it.mtime_ms = mt->GetInt64();
      it.fields |= F_MTIME;
    } else {
      it.mtime_ms = -1;
    }
    ++i;
  }
  pg->count = i;
  // The cursor moves past every element examined, skipped ones included, so
  // paging always advances and always ends.
  if (j < end) {
    snprintf(b_cur, sizeof b_cur, "%ld", j);
    pg->next_cursor = b_cur;
    pg->more = 1;
  } else {
    b_cur[0] = 0;
    pg->next_cursor = b_cur;
    pg->more = 0;
  }
  return 0;
}

// Lists folder `p` and keeps its listing text and item places in g_list:
// the entry count, or a framework code.
int list_and_cache(const char *p, int *count) {
  list_cache_free(g_list);
  int n = on_session([p] { return twsftpc_list(p); });
  if (n < 0) return to_ffa(twsftpc_last_code());
  const sf_buf &json = G.listing.json;
  const sf_buf &spans = G.listing.offs;
  size_t span_bytes = static_cast<size_t>(n) * 2 * sizeof(size_t);
  if (!json.p || spans.n < span_bytes) return TWFFA_TRANSPORT;
  list_cache c;
  c.json = static_cast<char *>(malloc(json.n + 1));
  c.spans = static_cast<unsigned char *>(malloc(span_bytes ? span_bytes : 1));
  if (!c.json || !c.spans) {
    list_cache_free(c);
    return TWFFA_OOM;
  }
  memcpy(c.json, json.p, json.n + 1);
  c.jsonlen = json.n;
  if (span_bytes) memcpy(c.spans, spans.p, span_bytes);
  c.nitems = n;
  snprintf(c.path, sizeof c.path, "%s", p);
  g_list = c;
  *count = n;
  return 0;
}

int b_list(void *, const char *path, twffa_page *pg) {
  // A page record smaller than this build's is refused before anything is
  // written into it (0 means the full record, as for twffa_get).
  if (!pg || (pg->struct_size != 0 && pg->struct_size < TWFFA_PAGE_V1_SIZE) || !pg->items || pg->cap == 0)
    return TWFFA_INVALID_ARG;
  const char *p = path && *path ? path : "/";
  int end = 0;
  if (!pg->cursor || !g_list.json || strcmp(g_list.path, p) != 0) {
    if (int rc = list_and_cache(p, &end)) return rc;
  } else {
    // A later page comes from the listing taken at the first one, without a
    // round trip: listing the folder again for every page made a walk cost
    // pages x entries (minutes for 50,000 entries on a local server).
    if (!twsftpc_is_connected()) return TWFFA_NOT_OPEN;
    end = static_cast<int>(g_list.nitems);
  }
  return b_fill_page(pg, cursor_index(pg->cursor), end);
}

int b_stat(void *, const char *path, twffa_item *out) {
  if (!out) return TWFFA_INVALID_ARG;
  empty_item(out);
  char buf[k_stat_json_cap];
  int rc = on_session([&] { return twsftpc_stat(path, buf, sizeof buf); });
  if (rc != 0) return to_ffa_stat(rc);
  tw_json::Document d;
  if (!tw_json::parse(buf, d, false) || !d.IsObject()) return TWFFA_TRANSPORT;
  const char *sp = member_string(d, "path");
  sf_copy_cut(s_path, sp ? sp : (path ? path : ""), k_stat_path_max);
  if (d.MemberCount() > 0) {
    const tw_json::Value *f = tw_json::member(d, "folder");
    out->is_folder = f && f->IsTrue() ? 1 : 0;
    const tw_json::Value *sz = tw_json::member(d, "size");
    if (sz && sz->IsInt64()) {
      out->size = sz->GetInt64();
      out->fields |= F_SIZE;
    }
    const tw_json::Value *mt = tw_json::member(d, "mtime_ms");
    if (mt && mt->IsInt64()) {
      out->mtime_ms = mt->GetInt64();
      out->fields |= F_MTIME;
    }
  }
  sf_copy_cut(s_name, sf_basename(s_path), k_name_max);
  out->path = s_path;
  out->name = s_name;
  return 0;
}

int b_locator(void *, const char *path, char *out, size_t n) {
  if (!out || n < 16) return TWFFA_INVALID_ARG;
  int port = SF_DEFAULT_PORT;
  {
    tw_json::Document d;
    if (tw_json::parse(g_cfg_cache, d, true) && d.IsObject()) port = read_port(d, SF_DEFAULT_PORT);
  }
  sfcfg c;
  if (cfg_parse(g_cfg_cache, &c) != 0) return TWFFA_BAD_CONFIG;
  format_address(out, n, c.host, port, path && *path ? path : c.root);
  return 0;
}

// The connection is kept for the next source opened with the same settings
// (twsftpc_disconnect closes it at any time); the listing is let go.
void b_close(void *) {
  list_cache_free(g_list);
  sftpc_keep(b_idle_keep);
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
    TWFFA_TRANSPORT,    // -2 HOSTKEY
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

const char *backend_cfg_cache() { return g_cfg_cache; }

}  // namespace sftpc_adapters

extern "C" __attribute__((visibility("default"))) const void *twsftpc_twffa_backend(void) {
  return &g_backend;
}
