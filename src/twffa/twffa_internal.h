// Framework internals shared by the framework's units and by backends built
// with the framework (double-underscore names). Not part of the host
// interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twffa_host.h"

extern "C" {

// Formats a message into the error slot, stores `code`, returns `code`.
int twffa__fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Empties the message and sets the code to 0.
void twffa__clear_error(void);
// Removes backend `id` (closing it first when it is the open one); 0, or 1
// when `id` is NULL or not registered.
int twffa__unregister(const char *id);
// The framework's registered copy of backend `id`, or NULL.
const twffa_backend *twffa__find(const char *id);
// A heap copy of `s` (free with free()), or NULL for NULL or out of memory.
char *twffa__strdup(const char *s);
// 1 when `s` is well-formed UTF-8 (RFC 3629), else 0 (also for NULL).
int twffa__utf8_valid(const char *s);
// 1 when `it` is an acceptable entry; else 0 and the static reason in *why.
int twffa__validate(const twffa_item *it, const char *listed_path, int stat_mode, const char **why);
// Hands the framework a heap text (released with free()) to return as the
// result JSON; the framework owns it from then on.
void twffa__set_result_owned(char *json);

}  // extern "C"

namespace twffa_internal {

constexpr int k_reg_max = 64;
constexpr size_t k_id_max = 32;  // backend ids: [a-z0-9][a-z0-9-]{0,31}
constexpr int k_year_min = 1800;  // F_YEAR range
constexpr int k_year_max = 9999;
constexpr int k_err_cap = 1024;
constexpr int k_page_default = 256;
constexpr int k_page_max = 65536;
constexpr int k_path_max = 4096;
constexpr int k_guard_items = 16;
constexpr size_t k_locator_cap = 8192;
constexpr size_t k_listing_initial = 64;
constexpr uint32_t k_known_fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;

enum result_kind { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

struct reg_entry {
  twffa_backend b;  // the framework's copy (version-1 part, struct_size TWFFA_BACKEND_V1_SIZE)
  char *id;         // owned copy of the id; b.id points at it
};

// All framework state in one record: the registry, the error slot, the open
// backend, the listing, the stat result, the locator and the result texts.
// A record is not locked: the host calls one operation at a time on it; only
// `cancel` may change while a call is under way. The exported twffa_ calls
// and twffa__fail act on the default record (default_state()); any other
// record is made with state_new and driven through the same internals.
struct twffa_state {
  reg_entry reg[k_reg_max] = {};
  int reg_n = 0;
  char err[k_err_cap] = {};
  int err_code = 0;
  unsigned long fail_seq = 0;  // bumped by every failure recorded
  int open = -1;
  int page_size = k_page_default;
  volatile int cancel = 0;
  char *list_path = nullptr;
  int listing = 0;
  char listing_backend[k_id_max + 8] = {};  // the listing's backend id or "decoded"
  char *cursor = nullptr;
  int more = 0;
  twffa_item *items = nullptr;
  size_t cap = 0;
  size_t count = 0;
  int rejected = 0;
  twffa_item got = {};
  int have_got = 0;
  char locator[k_locator_cap] = {};
  char join[k_path_max + 1] = {};  // twffa_path_join's result
  int res_kind = RES_LISTING;
  char *res_owned = nullptr;
  char *res_built = nullptr;
};

// The default record, built in static storage on first use (thread-safely)
// and kept for the life of the process (tw_default_instance).
twffa_state &default_state();
// A fresh record on the heap, or NULL when out of memory; state_free closes
// its backend, releases everything it owns and the record itself.
twffa_state *state_new();
void state_free(twffa_state *st);
// Clears the registry, results, page size and error of `S` in place, closing
// its backend first (twffa_reset on the default record).
void state_reset(twffa_state &S);

// Formats a message into the record's error slot, stores `code`, returns it.
int fail(twffa_state &S, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Empties the record's message and sets its code to 0.
void clear_error(twffa_state &S);
// Closes the record's open backend (if any) and drops its listing and stat
// result (twffa_close on the default record).
void state_close(twffa_state &S);

// Shared by the units.
void item_init(twffa_item *it);
void item_free(twffa_item *it);
int item_copy(twffa_item *dst, const twffa_item *src);
void listing_clear(twffa_state &S);
void got_clear(twffa_state &S);
int listing_take(twffa_state &S, const twffa_item *src, const char *listed_path);
int path_eq(const char *a, const char *b);
// The registry index of backend `id` in `S`, or -1.
int find_index(twffa_state &S, const char *id);
// Maps a backend result into the taxonomy and words the failure; `seq` is
// S.fail_seq before the backend was called.
int map_rc(twffa_state &S, int rc, const char *op, const char *what, unsigned long seq);
void free_results(twffa_state &S);

}  // namespace twffa_internal
