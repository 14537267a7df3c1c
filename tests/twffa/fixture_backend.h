// A small in-test backend whose every answer the test can steer, used to
// provoke each framework error.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "twffa_host.h"
#include "twffa/twffa_internal.h"

namespace fx {

// Owns the strings that fill lends to a twffa_item; the bits in fields decide whether title, id
// and locator are handed out at all.
struct entry {
  std::string name;
  std::string path;
  int is_folder = 0;
  uint32_t fields = 0;
  int64_t size = -1;
  int64_t mtime_ms = -1;
  int year = 0;
  std::string title, id, locator;
  bool null_name = false;
};

// LIST_OVERRUN, LIST_COUNT_OVER and the two cancel modes answer without touching the entries; the
// others fill an ordinary page and differ in more and next_cursor.
enum list_mode {
  LIST_NORMAL,       // pages of the entries, cursor = next index
  LIST_OVERRUN,      // writes a name into items[cap]
  LIST_COUNT_OVER,   // count = cap + 1
  LIST_MORE_NO_CURSOR,
  LIST_MORE_EMPTY_CURSOR,
  LIST_CURSOR_NO_MORE,  // more 0 but a next_cursor
  LIST_SET_CANCEL,   // sets *cancel and returns 0
  LIST_SEE_CANCEL,   // returns 7 when *cancel is set
};

struct state {
  int open_rc = 0;
  bool open_fail_msg = false;  // call twffa__fail before returning open_rc
  int list_rc = 0;             // returned instead of a page when non-zero
  int list_fail_from_page = -1;  // pages from this index on fail with list_rc2
  int list_rc2 = TWFFA_TRANSPORT;
  list_mode mode = LIST_NORMAL;
  int stat_rc = 0;
  entry stat_item;
  int locator_rc = 0;
  std::string locator_text = "fx://x";
  std::vector<entry> entries;
  // observations
  int opens = 0, closes = 0, lists = 0, stats = 0;
  std::string last_config;
  std::vector<std::string> cursors_seen;  // "(none)" for the first page
  std::vector<std::string> paths_seen;
  // Backs next_cursor after b_list has returned; the next call that builds a page overwrites it.
  std::string cursor_store;
};

inline state S;

// Copies pointers, not text, so e must stay alive and unchanged until the framework has taken the
// item.
inline void fill(twffa_item &it, const entry &e) {
  it.name = e.null_name ? nullptr : e.name.c_str();
  it.path = e.path.c_str();
  it.is_folder = e.is_folder;
  it.fields = e.fields;
  it.size = e.size;
  it.mtime_ms = e.mtime_ms;
  it.year = e.year;
  it.title = (e.fields & F_TITLE) ? e.title.c_str() : nullptr;
  it.backend_id = (e.fields & F_ID) ? e.id.c_str() : nullptr;
  it.locator = (e.fields & F_LOCATOR) ? e.locator.c_str() : nullptr;
}

inline int b_open(void *, const char *cfg) {
  S.opens++;
  S.last_config = cfg ? cfg : "(null)";
  if (S.open_rc && S.open_fail_msg) return twffa__fail(S.open_rc, "fixture says no");
  return S.open_rc;
}

// Logs the call before a failure is chosen, so refused pages show up in cursors_seen too. page_no
// counts calls since S.lists was last zeroed, not pages of one listing, which matters for
// list_fail_from_page.
inline int b_list(void *, const char *path, twffa_page *pg) {
  int page_no = S.lists++;
  S.cursors_seen.push_back(pg->cursor ? pg->cursor : "(none)");
  S.paths_seen.push_back(path ? path : "(null)");
  if (S.list_rc) return S.list_rc;
  if (S.list_fail_from_page >= 0 && page_no >= S.list_fail_from_page) return S.list_rc2;
  switch (S.mode) {
    case LIST_OVERRUN:
      pg->items[pg->cap].name = "past";
      // count stays within cap, so the name in items[cap] is the one sign of the overrun.
      pg->count = pg->cap;
      return 0;
    case LIST_COUNT_OVER:
      pg->count = pg->cap + 1;
      return 0;
    case LIST_SET_CANCEL:
      *pg->cancel = 1;
      return 0;
    case LIST_SEE_CANCEL:
      return *pg->cancel ? TWFFA_CANCELLED : 0;
    default:
      break;
  }
  // The cursor is the decimal index of the next entry: 5 entries with cap 2 give pages from 0, 2
  // and 4, with next_cursor "2", "4" and then null.
  size_t from = pg->cursor ? strtoul(pg->cursor, nullptr, 10) : 0;
  size_t i = 0;
  for (; i < pg->cap && from + i < S.entries.size(); ++i) fill(pg->items[i], S.entries[from + i]);
  pg->count = i;
  bool more = from + i < S.entries.size();
  S.cursor_store = std::to_string(from + i);
  if (S.mode == LIST_MORE_NO_CURSOR) {
    pg->more = 1;
    pg->next_cursor = nullptr;
  } else if (S.mode == LIST_MORE_EMPTY_CURSOR) {
    pg->more = 1;
    pg->next_cursor = "";
  } else if (S.mode == LIST_CURSOR_NO_MORE) {
    pg->more = 0;
    pg->next_cursor = "leftover";
  } else {
    pg->more = more;
    pg->next_cursor = more ? S.cursor_store.c_str() : nullptr;
  }
  return 0;
}

inline int b_stat(void *, const char *, twffa_item *out) {
  S.stats++;
  if (S.stat_rc) return S.stat_rc;
  fill(*out, S.stat_item);
  return 0;
}

inline int b_locator(void *, const char *, char *out, size_t n) {
  if (S.locator_rc) return S.locator_rc;
  // Text of n bytes or more fills the whole buffer and gets no terminating zero from here.
  size_t k = S.locator_text.size() < n ? S.locator_text.size() : n;
  memcpy(out, S.locator_text.data(), k);
  if (k < n) out[k] = 0;
  return 0;
}

inline void b_close(void *) { S.closes++; }

inline twffa_backend record(const char *id = "fx", uint32_t caps = CAP_STAT) {
  twffa_backend b;
  // Members not set below stay zero.
  memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = id;
  b.capabilities = caps;
  b.open = b_open;
  b.list = b_list;
  b.stat = b_stat;
  b.locator = b_locator;
  b.close = b_close;
  return b;
}

inline entry file(const std::string &name, const std::string &dir = "/d") {
  entry e;
  e.name = name;
  // The root is special so that its children are "/name" and not "//name".
  e.path = (dir == "/" ? "" : dir) + "/" + name;
  return e;
}

// Resets the framework and the fixture; registers and opens "fx".
inline void fresh(bool open = true) {
  // The framework goes first: should its reset call b_close, that count is wiped along with the
  // old state.
  twffa_reset();
  S = state();
  if (open) {
    twffa_backend b = record();
    twffa_register(&b);
    twffa_open("fx", "{}");
  }
}

}  // namespace fx
