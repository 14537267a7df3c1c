// Backend registry, error slot, result-code names and the mapping of backend
// results into the taxonomy.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/record.h"
#include "twffa/twffa_internal.h"

namespace twffa_internal {

namespace {

// Keeps a bounded table of backend records and a single error slot, both held in a twffa_state.
// Registration checks a caller's record, copies it into the table and gives it an id string of its
// own; lookups then scan the table by id. Failures pass through vfail, which stores text and code
// and advances fail_seq, and map_rc uses that counter to tell a fresh backend message from a stale
// one. The internal functions mostly take the state as a parameter, while the exported ones that
// need state use default_state().
constexpr const char *k_code_names[] = {
    "ok",        "no_backend",  "not_open",  "not_found", "access", "transport",
    "unsupported", "cancelled", "bad_config", "invalid_arg", "oom",
    "hostkey",
};
constexpr int k_code_max = TWFFA_HOSTKEY;  // the last code
static_assert(sizeof k_code_names / sizeof k_code_names[0] == k_code_max + 1, "one name per code");

bool id_char_ok(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && c == '-';
}

bool id_valid(const char *id) {
  if (!id || !*id) return false;
  size_t n = strlen(id);
  if (n > k_id_max) return false;
  for (size_t i = 0; i < n; ++i)
    if (!id_char_ok(id[i], i == 0)) return false;
  return true;
}

}  // namespace

int find_index(twffa_state &S, const char *id) {
  if (!id) return -1;
  for (int i = 0; i < S.reg_n; ++i)
    if (strcmp(S.reg[i].id, id) == 0) return i;
  return -1;
}

// seq is the value of S.fail_seq from before the backend call. With seq 7, a backend that records
// code 3 in S moves the counter to 8, so its text stays; if it just returns 3, the counter is
// still 7 and a generic "not_found" text is written.
int map_rc(twffa_state &S, int rc, const char *op, const char *what, unsigned long seq) {
  int code = rc;
  // The unsigned cast turns negative codes into huge values, so one comparison rejects both -1 and
  // 12.
  if ((unsigned)rc > (unsigned)k_code_max) {
    code = fail(S, TWFFA_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, rc);
    return code;
  }
  if (code == 0) return 0;
  // Keep the backend's own wording only when it recorded this very code
  // during this call; a code left over from an earlier failure must not
  // lend its stale message to this one.
  if (!(S.err_code == code && S.fail_seq != seq))
    fail(S, code, "%s '%s': %s", op, what ? what : "(null)", twffa_strerror(code));
  return code;
}

void free_results(twffa_state &S) {
  free(S.res_owned);
  S.res_owned = nullptr;
  free(S.res_built);
  S.res_built = nullptr;
}

namespace {

int vfail(twffa_state &S, int code, const char *fmt, va_list ap) {
  // Formatting goes to a local buffer first because an argument may point into S.err itself, and
  // vsnprintf must not read and write overlapping memory.
  char tmp[k_err_cap];
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (n < 0) tmp[0] = 0;
  memcpy(S.err, tmp, sizeof tmp);
  S.err[k_err_cap - 1] = 0;
  S.err_code = code;
  S.fail_seq++;
  return code;
}

}  // namespace

int fail(twffa_state &S, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfail(S, code, fmt, ap);
  va_end(ap);
  return code;
}

// fail_seq is left alone, since clearing is not a new failure.
void clear_error(twffa_state &S) {
  S.err[0] = 0;
  S.err_code = 0;
}

twffa_state *state_new() { return new (std::nothrow) twffa_state(); }

void state_free(twffa_state *st) {
  if (!st) return;
  state_reset(*st);
  delete st;
}

twffa_state &default_state() { return tw_default_instance<twffa_state>(); }

void state_reset(twffa_state &S) {
  // What the record owns on the heap is released first; then every member
  // takes its fresh value, so no member can be forgotten here.
  state_close(S);
  for (int i = 0; i < S.reg_n; ++i) free(S.reg[i].id);
  free_results(S);
  tw_reset(S);
}

}  // namespace twffa_internal

using namespace twffa_internal;

extern "C" {

int twffa__fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfail(default_state(), code, fmt, ap);
  va_end(ap);
  return code;
}

void twffa__clear_error(void) { clear_error(default_state()); }

// Points at the live slot, so a later failure or clear changes the text the caller holds.
const char *twffa_last_error(void) { return default_state().err; }
int twffa_last_code(void) { return default_state().err_code; }

const char *twffa_strerror(int code) {
  // Widened before negation so that the smallest int does not overflow; -3 and 3 both name
  // "not_found".
  long long a = code < 0 ? -(long long)code : (long long)code;
  if (a > k_code_max) return "unknown";
  return k_code_names[a];
}

const char *twffa_version(void) { return "1.0.0"; }

char *twffa__strdup(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}

// The records' layout on 64-bit platforms is part of the interface: hosts
// built against it pass these sizes.
static_assert(sizeof(void *) != 8 || (TWFFA_BACKEND_V1_SIZE == 72 && TWFFA_PAGE_V1_SIZE == 64 &&
                                      TWFFA_ITEM_V1_SIZE == 72),
              "the version-1 records changed their 64-bit layout");

int twffa_register(const twffa_backend *b) {
  twffa_state &S = default_state();
  if (!b) return fail(S, TWFFA_INVALID_ARG, "register: NULL backend");
  // Tested before the other fields are read, because a shorter record may not contain them.
  if (b->struct_size < TWFFA_BACKEND_V1_SIZE)
    return fail(S, TWFFA_INVALID_ARG, "register: struct_size %u < v1 size %u",
                       (unsigned)b->struct_size, (unsigned)TWFFA_BACKEND_V1_SIZE);
  if (!id_valid(b->id))
    return fail(S, TWFFA_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!b->open || !b->list || !b->locator || !b->close)
    return fail(S, TWFFA_INVALID_ARG, "register '%s': open/list/locator/close required", b->id);
  if (b->capabilities & ~(uint32_t)CAP_MASK)
    return fail(S, TWFFA_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       (unsigned)(b->capabilities & ~(uint32_t)CAP_MASK));
  if ((b->capabilities & CAP_STAT) && !b->stat)
    return fail(S, TWFFA_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  if (find_index(S, b->id) >= 0)
    return fail(S, TWFFA_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (S.reg_n >= k_reg_max)
    return fail(S, TWFFA_OOM, "register: registry full (%d)", k_reg_max);

  reg_entry e;
  // Only the version-1 part is known to the framework; a longer record is cut
  // (struct_size was checked to cover it).
  memcpy(&e.b, b, sizeof e.b);
  e.b.struct_size = TWFFA_BACKEND_V1_SIZE;
  // The table keeps its own copy, so the caller's id string need not outlive this call. Nothing
  // has been added yet if the allocation fails.
  e.id = twffa__strdup(b->id);
  if (!e.id) return fail(S, TWFFA_OOM, "out of memory");
  e.b.id = e.id;
  // After this, a non-null stat in the table implies CAP_STAT.
  if (!(e.b.capabilities & CAP_STAT)) e.b.stat = nullptr;
  S.reg[S.reg_n++] = e;
  clear_error(S);
  return 0;
}

int twffa__unregister(const char *id) {
  twffa_state &S = default_state();
  int i = find_index(S, id);
  if (i < 0) return 1;
  // Closed while the entry is still in place, before its id is freed and its slot overwritten.
  if (i == S.open) state_close(S);
  // Entries above i move down by one: with entry 3 open, removing entry 1 makes it entry 2.
  if (S.open > i) S.open--;
  free(S.reg[i].id);
  for (int j = i; j + 1 < S.reg_n; ++j) S.reg[j] = S.reg[j + 1];
  S.reg_n--;
  // The vacated slot still holds a stale id pointer, shared with the entry that moved down or
  // already freed.
  memset(&S.reg[S.reg_n], 0, sizeof S.reg[S.reg_n]);
  return 0;
}

void twffa_reset(void) { state_reset(default_state()); }

// The result points into the table, so unregistering can free its id or shift another backend into
// its place.
const twffa_backend *twffa__find(const char *id) {
  twffa_state &S = default_state();
  int i = find_index(S, id);
  return i < 0 ? nullptr : &S.reg[i].b;
}

int twffa_backend_count(void) { return default_state().reg_n; }

const char *twffa_backend_id(int i) {
  twffa_state &S = default_state();
  if (i < 0 || i >= S.reg_n) return "";
  return S.reg[i].id;
}

int twffa_backend_caps(int i) {
  twffa_state &S = default_state();
  if (i < 0 || i >= S.reg_n) return -1;
  return (int)S.reg[i].b.capabilities;
}

}  // extern "C"
