// Item validation, the UTF-8 check (base/text.h's, over NUL-terminated
// text), folder comparison, item accessors and path joining.
#include <cstring>

#include "base/text.h"
#include "twffa/twffa_internal.h"

namespace twffa_internal {

namespace {

bool is_dot_name(const char *s) { return strcmp(s, ".") == 0 || strcmp(s, "..") == 0; }

// Only the length shrinks, the text is untouched: "/a//" gives 2, while "/" and "" both give 0.
size_t strip_slashes(const char *s) {
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == '/') --n;
  return n;
}

}  // namespace

// "/a" equals "/a/", and "/" equals "". Inner slashes and letter case still count, and NULL equals
// nothing, not even NULL.
int path_eq(const char *a, const char *b) {
  if (!a || !b) return 0;
  size_t na = strip_slashes(a), nb = strip_slashes(b);
  return na == nb && memcmp(a, b, na) == 0;
}

}  // namespace twffa_internal

using namespace twffa_internal;

extern "C" {

int twffa__utf8_valid(const char *s) { return s && utf8_valid(s, strlen(s)) ? 1 : 0; }

// The first failing test decides the reason, and the order matters: each NULL test comes before
// the tests that read that text. Optional values are examined only when their flag is set. Stat
// mode permits an empty name and skips the self-loop test.
int twffa__validate(const twffa_item *it, const char *listed_path, int stat_mode, const char **why) {
  const char *r = nullptr;
  if (!it) r = "null item";
  else if (!it->name) r = "name is NULL";
  else if (!stat_mode && !it->name[0]) r = "empty name";
  else if (is_dot_name(it->name)) r = "name is '.' or '..' (cycle)";
  else if (strchr(it->name, '/')) r = "name contains '/'";
  else if (!twffa__utf8_valid(it->name)) r = "name is not valid UTF-8";
  else if (!it->path || !it->path[0]) r = "path is empty";
  else if (!twffa__utf8_valid(it->path)) r = "path is not valid UTF-8";
  else if (!stat_mode && listed_path && path_eq(it->path, listed_path))
    r = "path equals the listed folder (self-loop)";
  else if (it->is_folder != 0 && it->is_folder != 1) r = "is_folder not 0/1";
  else if ((it->fields & F_SIZE) && it->size < 0) r = "F_SIZE with negative size";
  else if ((it->fields & F_MTIME) && it->mtime_ms < 0) r = "F_MTIME with negative mtime";
  else if ((it->fields & F_YEAR) && (it->year < k_year_min || it->year > k_year_max)) r = "F_YEAR outside 1800..9999";
  else if ((it->fields & F_TITLE) && !it->title) r = "F_TITLE with NULL title";
  else if ((it->fields & F_TITLE) && !twffa__utf8_valid(it->title)) r = "title is not valid UTF-8";
  else if ((it->fields & F_ID) && !it->backend_id) r = "F_ID with NULL id";
  else if ((it->fields & F_ID) && !twffa__utf8_valid(it->backend_id)) r = "id is not valid UTF-8";
  else if ((it->fields & F_LOCATOR) && !it->locator) r = "F_LOCATOR with NULL locator";
  else if ((it->fields & F_LOCATOR) && !twffa__utf8_valid(it->locator)) r = "locator is not valid UTF-8";
  if (!r) return 1;
  if (why) *why = r;
  return 0;
}

int twffa_validate_item(const twffa_item *it, const char *listed_path) {
  twffa_state &S = default_state();
  const char *why = nullptr;
  if (twffa__validate(it, listed_path, 0, &why)) return 0;
  return fail(S, TWFFA_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

const char *twffa_item_name(const twffa_item *it) { return it && it->name ? it->name : ""; }
const char *twffa_item_path(const twffa_item *it) { return it && it->path ? it->path : ""; }
int twffa_item_is_folder(const twffa_item *it) { return it ? it->is_folder : 0; }
int64_t twffa_item_size(const twffa_item *it) { return it && (it->fields & F_SIZE) ? it->size : -1; }
int64_t twffa_item_mtime_ms(const twffa_item *it) {
  return it && (it->fields & F_MTIME) ? it->mtime_ms : -1;
}
// Every requested bit must be set: asking for F_SIZE | F_YEAR on an item with only F_SIZE gives 0.
int twffa_item_has(const twffa_item *it, uint32_t field) {
  return it && field != 0 && (it->fields & field) == field;
}
uint32_t twffa_item_fields(const twffa_item *it) { return it ? it->fields : 0; }
const char *twffa_item_title(const twffa_item *it) {
  return it && (it->fields & F_TITLE) && it->title ? it->title : "";
}
int twffa_item_year(const twffa_item *it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char *twffa_item_backend_id(const twffa_item *it) {
  return it && (it->fields & F_ID) && it->backend_id ? it->backend_id : "";
}
const char *twffa_item_locator(const twffa_item *it) {
  return it && (it->fields & F_LOCATOR) && it->locator ? it->locator : "";
}

const char *twffa_path_join(const char *parent, const char *name) {
  twffa_state &S = default_state();
  if (!parent || !name) {
    fail(S, TWFFA_INVALID_ARG, "join: NULL argument");
    return nullptr;
  }
  if (!name[0] || is_dot_name(name) || strchr(name, '/')) {
    fail(S, TWFFA_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!twffa__utf8_valid(name) || !twffa__utf8_valid(parent)) {
    fail(S, TWFFA_INVALID_ARG, "join: not valid UTF-8");
    return nullptr;
  }
  size_t keep = strip_slashes(parent);
  size_t nn = strlen(name);
  if (keep + 1 + nn > (size_t)k_path_max) {
    fail(S, TWFFA_INVALID_ARG, "join: result longer than %d", k_path_max);
    return nullptr;
  }
  memcpy(S.join, parent, keep);
  S.join[keep] = '/';
  memcpy(S.join + keep + 1, name, nn + 1);
  return S.join;
}

}  // extern "C"
