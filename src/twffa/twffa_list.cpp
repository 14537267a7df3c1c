// Opening a backend, paged listing with cursors, cancellation, get and
// locator. Everything kept is a deep copy owned by the framework.
#include <cstdlib>
#include <cstring>

#include "base/cancel_flag.h"
#include "base/tw_json.h"
#include "twffa/twffa_internal.h"

namespace twffa_internal {

namespace {

// Marker the guard entries behind a page point at; only the pointer is
// compared, so a backend writing past its page is caught whatever it writes.
const char s_guard[] = "\x01twffa-guard";

void set_listing_backend(twffa_state &S, const char *id) {
  snprintf(S.listing_backend, sizeof S.listing_backend, "%s", id ? id : "");
}

int listing_reserve(twffa_state &S, size_t extra) {
  size_t need = S.count + extra;
  if (need <= S.cap) return 0;
  size_t cap = S.cap ? S.cap : k_listing_initial;
  while (cap < need) {
    if (cap > SIZE_MAX / 2 / sizeof(twffa_item)) return TWFFA_OOM;
    cap *= 2;
  }
  void *p = realloc(S.items, cap * sizeof(twffa_item));
  if (!p) return TWFFA_OOM;
  S.items = static_cast<twffa_item *>(p);
  S.cap = cap;
  return 0;
}

// Frees the page array on every return path, but not the strings its entries point at, which the
// framework only copies.
struct page_buffer {
  twffa_item *p = nullptr;
  ~page_buffer() { free(p); }
};

// Refuses a page whose backend wrote into the guard items past `cap` or
// counted more entries than `cap`.
int check_page(twffa_state &S, const twffa_item *items, const twffa_page &page, size_t cap) {
  for (size_t i = cap; i < cap + k_guard_items; ++i)
    if (items[i].name != s_guard)
      return fail(S, TWFFA_TRANSPORT, "backend wrote past cap %lu", (unsigned long)cap);
  if (page.count > cap)
    return fail(S, TWFFA_TRANSPORT, "backend returned %lu entries for cap %lu",
                       (unsigned long)page.count, (unsigned long)cap);
  return 0;
}

// Copies a page's `n` entries into the listing. A cancel midway takes the
// page's entries back out; out of memory keeps those already copied.
int take_page(twffa_state &S, const twffa_item *items, size_t n) {
  size_t count_before = S.count;
  int rejected_before = S.rejected;
  for (size_t i = 0; i < n; ++i) {
    if (tw_cancel_read(&S.cancel)) {
      for (size_t k = count_before; k < S.count; ++k) item_free(&S.items[k]);
      S.count = count_before;
      S.rejected = rejected_before;
      return fail(S, TWFFA_CANCELLED, "cancelled during copy");
    }
    if (listing_take(S, &items[i], S.list_path) != 0) return fail(S, TWFFA_OOM, "out of memory copying entries");
  }
  return 0;
}

int fetch_page(twffa_state &S) {
  if (tw_cancel_read(&S.cancel)) return fail(S, TWFFA_CANCELLED, "cancelled");
  size_t cap = (size_t)S.page_size;
  page_buffer buf;
  buf.p = static_cast<twffa_item *>(calloc(cap + k_guard_items, sizeof(twffa_item)));
  if (!buf.p) return fail(S, TWFFA_OOM, "out of memory (page of %lu)", (unsigned long)cap);
  for (size_t i = 0; i < cap + k_guard_items; ++i) item_init(&buf.p[i]);
  for (size_t i = cap; i < cap + k_guard_items; ++i) buf.p[i].name = s_guard;

  twffa_page page;
  memset(&page, 0, sizeof page);
  page.struct_size = TWFFA_PAGE_V1_SIZE;
  page.cursor = S.cursor;
  page.items = buf.p;
  page.cap = cap;
  page.count = 0;
  page.more = 0;
  page.next_cursor = nullptr;
  page.cancel = &S.cancel;

  const twffa_backend &b = S.reg[S.open].b;
  unsigned long seq = S.fail_seq;
  int rc = map_rc(S, b.list(b.ctx, S.list_path, &page), "list", S.list_path, seq);
  if (rc != 0) {
    if (rc == TWFFA_CANCELLED) fail(S, TWFFA_CANCELLED, "cancelled (backend)");
    return rc;
  }
  if (tw_cancel_read(&S.cancel)) return fail(S, TWFFA_CANCELLED, "cancelled during page");
  if ((rc = check_page(S, buf.p, page, cap)) != 0) return rc;
  char *next = nullptr;
  if (page.more) {
    if (!page.next_cursor || !page.next_cursor[0])
      return fail(S, TWFFA_TRANSPORT, "backend set more without next_cursor");
    next = twffa__strdup(page.next_cursor);
    if (!next) return fail(S, TWFFA_OOM, "out of memory");
  }

  if ((rc = take_page(S, buf.p, page.count)) != 0) {
    free(next);
    return rc;
  }
  free(S.cursor);
  S.cursor = next;
  S.more = page.more ? 1 : 0;
  return 0;
}

}  // namespace

// Overwrites without freeing, so an item that owns strings must go through item_free instead. The
// -1 values match what the accessors report for unset fields.
void item_init(twffa_item *it) {
  memset(it, 0, sizeof *it);
  it->struct_size = TWFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

// The strings must be heap copies owned by this item. Resetting it afterwards makes a second call
// harmless, since free accepts NULL.
void item_free(twffa_item *it) {
  free(const_cast<char *>(it->name));
  free(const_cast<char *>(it->path));
  free(const_cast<char *>(it->title));
  free(const_cast<char *>(it->backend_id));
  free(const_cast<char *>(it->locator));
  item_init(it);
}

// Makes a deep copy in a temporary and hands it over only when complete. A string whose flag is
// not set is never read, and unknown flags are dropped. `dst` is overwritten without being freed,
// so it must not own strings; on failure it is zeroed.
int item_copy(twffa_item *dst, const twffa_item *src) {
  twffa_item t;
  item_init(&t);
  t.fields = src->fields & k_known_fields;
  t.is_folder = src->is_folder;
  if (t.fields & F_SIZE) t.size = src->size;
  if (t.fields & F_MTIME) t.mtime_ms = src->mtime_ms;
  if (t.fields & F_YEAR) t.year = src->year;
  bool ok = true;
  auto dup = [&](const char *s) -> const char * {
    if (!s) return nullptr;
    char *p = twffa__strdup(s);
    if (!p) ok = false;
    return p;
  };
  t.name = dup(src->name);
  t.path = dup(src->path);
  if (t.fields & F_TITLE) t.title = dup(src->title);
  if (t.fields & F_ID) t.backend_id = dup(src->backend_id);
  if (t.fields & F_LOCATOR) t.locator = dup(src->locator);
  if (!ok) {
    item_free(&t);
    memset(dst, 0, sizeof *dst);
    return TWFFA_OOM;
  }
  *dst = t;
  return 0;
}

void listing_clear(twffa_state &S) {
  for (size_t i = 0; i < S.count; ++i) item_free(&S.items[i]);
  free(S.items);
  S.items = nullptr;
  S.count = 0;
  S.cap = 0;
  S.rejected = 0;
  S.more = 0;
  free(S.list_path);
  S.list_path = nullptr;
  free(S.cursor);
  S.cursor = nullptr;
  S.listing = 0;
  set_listing_backend(S, "");
}

void got_clear(twffa_state &S) {
  if (S.have_got) item_free(&S.got);
  item_init(&S.got);
  S.have_got = 0;
}

int listing_take(twffa_state &S, const twffa_item *src, const char *listed_path) {
  const char *why = nullptr;
  if (!twffa__validate(src, listed_path, 0, &why)) {
    S.rejected++;
    // A rejection is not a failure: the reason is kept with code 0.
    fail(S, 0, "rejected entry: %s", why ? why : "?");
    return 0;
  }
  if (listing_reserve(S, 1) != 0) return TWFFA_OOM;
  if (item_copy(&S.items[S.count], src) != 0) return TWFFA_OOM;
  S.count++;
  return 0;
}

void state_close(twffa_state &S) {
  if (S.open >= 0) {
    int idx = S.open;
    S.open = -1;
    S.reg[idx].b.close(S.reg[idx].b.ctx);
  }
  listing_clear(S);
  got_clear(S);
  S.res_kind = RES_LISTING;
}

}  // namespace twffa_internal

using namespace twffa_internal;

extern "C" {

int twffa_open(const char *backend_id, const char *config_json) {
  twffa_state &S = default_state();
  const char *cfg = config_json ? config_json : "{}";
  state_close(S);
  tw_cancel_write(&S.cancel, 0);
  const char *id = backend_id ? backend_id : "(null)";
  int idx = find_index(S, backend_id);
  if (idx < 0) return fail(S, TWFFA_NO_BACKEND, "no backend '%s'", id);
  const twffa_backend *bp = &S.reg[idx].b;
  {
    tw_json::Document d;
    if (!tw_json::parse(cfg, d, true) || !d.IsObject())
      return fail(S, TWFFA_BAD_CONFIG, "config must be a JSON object");
  }
  unsigned long seq = S.fail_seq;
  int rc = map_rc(S, bp->open(bp->ctx, cfg), "open", S.reg[idx].id, seq);
  if (rc != 0) return rc;
  S.open = idx;
  clear_error(S);
  return 0;
}

void twffa_close(void) { state_close(default_state()); }

int twffa_set_page_size(int n) {
  twffa_state &S = default_state();
  if (n < 1 || n > k_page_max) return fail(S, TWFFA_INVALID_ARG, "page size must be 1..%d", k_page_max);
  S.page_size = n;
  return 0;
}

void twffa_cancel(void) { tw_cancel_write(&default_state().cancel, 1); }

int twffa_list(const char *path) {
  twffa_state &S = default_state();
  listing_clear(S);
  S.res_kind = RES_LISTING;
  tw_cancel_write(&S.cancel, 0);
  if (S.open < 0) return fail(S, TWFFA_NOT_OPEN, "no open backend");
  if (!path) return fail(S, TWFFA_INVALID_ARG, "path is NULL");
  if (strlen(path) > (size_t)k_path_max) return fail(S, TWFFA_INVALID_ARG, "path too long");
  S.list_path = twffa__strdup(path);
  if (!S.list_path) return fail(S, TWFFA_OOM, "out of memory");
  S.listing = 1;
  set_listing_backend(S, S.reg[S.open].id);
  clear_error(S);
  int rc = fetch_page(S);
  if (rc != 0) {
    S.more = 0;
    return rc;
  }
  return 0;
}

int twffa_list_next(void) {
  twffa_state &S = default_state();
  if (S.open < 0) {
    fail(S, TWFFA_NOT_OPEN, "no open backend");
    return -TWFFA_NOT_OPEN;
  }
  if (!S.listing || !S.more) return 0;
  int rc = fetch_page(S);
  if (rc != 0) return -rc;
  return S.more;
}

// Turns the negated codes back into positive ones. Pages fetched before a failure stay in the
// listing.
int twffa_list_all(const char *path) {
  int rc = twffa_list(path);
  if (rc != 0) return rc;
  for (;;) {
    int r = twffa_list_next();
    if (r == 0) return 0;
    if (r < 0) return -r;
  }
}

int twffa_more(void) { return default_state().more; }
int twffa_count(void) { return (int)default_state().count; }
int twffa_rejected(void) { return default_state().rejected; }

const twffa_item *twffa_item_at(int i) {
  twffa_state &S = default_state();
  if (i < 0 || (size_t)i >= S.count) return nullptr;
  return &S.items[i];
}

int twffa_get(const char *path, twffa_item *out) {
  twffa_state &S = default_state();
  got_clear(S);
  S.res_kind = RES_GOT;
  tw_cancel_write(&S.cancel, 0);
  if (S.open < 0) return fail(S, TWFFA_NOT_OPEN, "no open backend");
  if (!path) return fail(S, TWFFA_INVALID_ARG, "path is NULL");
  const twffa_backend &b = S.reg[S.open].b;
  if (!(b.capabilities & CAP_STAT) || !b.stat)
    return fail(S, TWFFA_UNSUPPORTED, "backend '%s' cannot stat", S.reg[S.open].id);
  twffa_item it;
  item_init(&it);
  unsigned long seq = S.fail_seq;
  int rc = map_rc(S, b.stat(b.ctx, path, &it), "stat", path, seq);
  if (rc != 0) return rc;
  const char *why = nullptr;
  if (!twffa__validate(&it, nullptr, 1, &why))
    return fail(S, TWFFA_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  if (item_copy(&S.got, &it) != 0) {
    item_init(&S.got);
    return fail(S, TWFFA_OOM, "out of memory");
  }
  S.have_got = 1;
  if (out) {
    // The caller's record may be older and shorter than the library's: copy
    // no more than the smaller of the two (0 means the caller's is ours).
    size_t n = sizeof S.got;
    if (out->struct_size >= 1 && out->struct_size < n) n = out->struct_size;
    memcpy(out, &S.got, n);
    out->struct_size = (uint32_t)n;
  }
  clear_error(S);
  return 0;
}

const twffa_item *twffa_got(void) {
  twffa_state &S = default_state();
  return S.have_got ? &S.got : nullptr;
}

const char *twffa_locator(const char *path) {
  twffa_state &S = default_state();
  S.locator[0] = 0;
  if (S.open < 0) {
    fail(S, TWFFA_NOT_OPEN, "no open backend");
    return nullptr;
  }
  if (!path) {
    fail(S, TWFFA_INVALID_ARG, "path is NULL");
    return nullptr;
  }
  const twffa_backend &b = S.reg[S.open].b;
  unsigned long seq = S.fail_seq;
  int rc = map_rc(S, b.locator(b.ctx, path, S.locator, k_locator_cap), "locator", path, seq);
  S.locator[k_locator_cap - 1] = 0;
  if (rc != 0) {
    S.locator[0] = 0;
    return nullptr;
  }
  if (!S.locator[0] || !twffa__utf8_valid(S.locator)) {
    fail(S, TWFFA_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    S.locator[0] = 0;
    return nullptr;
  }
  clear_error(S);
  return S.locator;
}

}  // extern "C"
