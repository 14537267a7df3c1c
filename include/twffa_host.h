/* The folder-adapter framework's calls: the registry, open, paged listing,
 * get, locator, result JSON and decode over the records of twffa.h.
 *
 * These belong to the host application, whose framework implements them
 * and loads backends into it; the installed library neither exports nor
 * defines them, and a host that includes this header links its own
 * framework. (This project builds its own copy of the framework into its
 * tests and command-line client, which is where these declarations are
 * met inside it.)
 *
 * All framework state is process-wide and static; the host calls one
 * operation at a time. Texts and items the framework hands out are its own
 * copies and stay valid until the result they belong to is replaced. */
#ifndef TWFFA_HOST_H
#define TWFFA_HOST_H

#include "twffa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Registry and error slot --- */

/* twffa_register copies `b` into the registry. Returns 0, or 9 for a bad
 * record and 10 when the registry is full or memory runs out; the registry
 * is unchanged on failure. The caller's record may go away afterwards. */
int twffa_register(const twffa_backend *b);

/* twffa_reset closes the open backend, empties the registry, frees every
 * result and restores the default page size. */
void twffa_reset(void);

/* twffa_backend_count returns the number of registered backends. */
int twffa_backend_count(void);

/* twffa_backend_id returns the id of backend `i`, or "" when `i` is out of
 * range. The text is owned by the framework. */
const char *twffa_backend_id(int i);

/* twffa_backend_caps returns the capability bits of backend `i`, or -1 when
 * `i` is out of range. */
int twffa_backend_caps(int i);

/* twffa_last_error returns the message of the last failure ("" after a
 * success that clears it); owned by the framework. */
const char *twffa_last_error(void);

/* twffa_last_code returns the code of the last failure, or 0. */
int twffa_last_code(void);

/* twffa_strerror returns the static name of |code| ("ok" ... "oom",
 * "hostkey"), or "unknown" when |code| is above 11. */
const char *twffa_strerror(int code);

/* twffa_version returns the static text "1.0.0". */
const char *twffa_version(void);

/* --- Items and paths --- */

/* twffa_validate_item returns 0 when `it` is an acceptable entry of a
 * listing of `listed_path` (NULL when unknown), else 9 with "item rejected:
 * <reason>" in the error slot. */
int twffa_validate_item(const twffa_item *it, const char *listed_path);

/* Item accessors; each accepts a NULL item. Texts are "" when absent, and
 * optional fields read as unset unless their field bit is set. */
const char *twffa_item_name(const twffa_item *it);
const char *twffa_item_path(const twffa_item *it);
int twffa_item_is_folder(const twffa_item *it);
int64_t twffa_item_size(const twffa_item *it);
int64_t twffa_item_mtime_ms(const twffa_item *it);
/* twffa_item_has returns 1 when `field` is non-zero and all its bits are set. */
int twffa_item_has(const twffa_item *it, uint32_t field);
uint32_t twffa_item_fields(const twffa_item *it);
const char *twffa_item_title(const twffa_item *it);
int twffa_item_year(const twffa_item *it);
const char *twffa_item_backend_id(const twffa_item *it);
const char *twffa_item_locator(const twffa_item *it);

/* twffa_path_join joins a folder path and one name. Returns the result in a
 * static buffer valid until the next join, or NULL with code 9 in the error
 * slot. */
const char *twffa_path_join(const char *parent, const char *name);

/* --- Open, listing, get, locator --- */

/* twffa_open closes any open backend and opens backend `backend_id` with
 * the configuration object `config_json` (NULL means "{}"). Returns 0 or a
 * code. */
int twffa_open(const char *backend_id, const char *config_json);

/* twffa_close closes the open backend (if any) and clears the listing and
 * the got item. */
void twffa_close(void);

/* twffa_set_page_size sets the entries requested per page (1..65536).
 * Returns 0 or 9. */
int twffa_set_page_size(int n);

/* twffa_cancel asks the listing under way, and every later page fetch, to
 * stop with code 7 until twffa_open, twffa_list or twffa_get runs. */
void twffa_cancel(void);

/* twffa_list starts a listing of `path` and takes its first page. Returns 0
 * or a code. */
int twffa_list(const char *path);

/* twffa_list_next takes the next page. Returns 1 when a page was taken and
 * more follow, 0 when nothing more follows, or minus a code. */
int twffa_list_next(void);

/* twffa_list_all lists `path` through all its pages. Returns 0 or a code. */
int twffa_list_all(const char *path);

/* twffa_more returns 1 when another page can be taken. */
int twffa_more(void);

/* twffa_count returns the number of kept entries. */
int twffa_count(void);

/* twffa_rejected returns the number of entries refused since the listing
 * began. */
int twffa_rejected(void);

/* twffa_item_at returns kept entry `i` (owned by the framework), or NULL
 * when `i` is out of range. */
const twffa_item *twffa_item_at(int i);

/* twffa_get describes one path through the backend's stat. Returns 0 or a
 * code; on success a copy is kept (twffa_got) and, when `out` is given, it
 * receives the item (its strings are the framework's copies, not to be
 * freed). */
int twffa_get(const char *path, twffa_item *out);

/* twffa_got returns the item of the last successful get, or NULL. */
const twffa_item *twffa_got(void);

/* twffa_locator returns the backend's locator for `path` in a framework
 * buffer valid until the next call, or NULL on failure. */
const char *twffa_locator(const char *path);

/* --- Result JSON --- */

/* twffa_result_json returns the current result (listing, got item or a
 * backend's own text) as compact JSON, owned by the framework and valid
 * until the next call; never NULL ("{}" when it cannot be built). */
const char *twffa_result_json(void);

/* twffa_decode replaces the listing by the entries of a listing text (an
 * object with "items", or a bare array), validating each. Returns 0, 9 for
 * bad input or 10 when memory runs out. */
int twffa_decode(const char *json);

#ifdef __cplusplus
}
#endif

#endif /* TWFFA_HOST_H */
