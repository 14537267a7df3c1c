/* Folder-adapter contract: the backend record a source type fills in, the
 * page and item records a listing is exchanged in, the capability and field
 * bits, the result codes, and the framework's host interface (registry,
 * open, paged listing, get, locator, result JSON and decode).
 *
 * All framework state is process-wide and static; the host calls one
 * operation at a time. Texts and items the framework hands out are its own
 * copies and stay valid until the result they belong to is replaced. */
#ifndef TWFFA_H
#define TWFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the framework and of every backend operation. */
enum {
  TWFFA_OK = 0,
  TWFFA_NO_BACKEND = 1,
  TWFFA_NOT_OPEN = 2,
  TWFFA_NOT_FOUND = 3,
  TWFFA_ACCESS = 4,
  TWFFA_TRANSPORT = 5,
  TWFFA_UNSUPPORTED = 6,
  TWFFA_CANCELLED = 7,
  TWFFA_BAD_CONFIG = 8,
  TWFFA_INVALID_ARG = 9,
  TWFFA_OOM = 10
};

/* Capability bits of a backend; only the bits of CAP_MASK may be set.
 * CAP_STAT says the backend implements stat; the framework stores the other
 * bits without giving them a meaning. */
enum { CAP_STAT = 0x02, CAP_MASK = 0x1F };

/* Field bits of an item: which optional fields are valid. */
enum {
  F_SIZE = 0x01,
  F_MTIME = 0x02,
  F_TITLE = 0x04,
  F_YEAR = 0x08,
  F_ID = 0x10,
  F_LOCATOR = 0x20
};

/* twffa_item is one entry of a folder. Strings are owned by whoever filled
 * the item (the backend, or the framework for kept copies). */
typedef struct twffa_item {
  uint32_t struct_size; /* TWFFA_ITEM_V1_SIZE */
  uint32_t fields;      /* field bits of the optional fields that are valid */
  const char *name;     /* one path segment */
  const char *path;     /* full path in the backend's path space */
  int is_folder;        /* 1 for a folder, 0 otherwise */
  int year;             /* valid with F_YEAR */
  int64_t size;         /* bytes, valid with F_SIZE; -1 otherwise */
  int64_t mtime_ms;     /* ms since the Unix epoch, valid with F_MTIME; -1 otherwise */
  const char *title;    /* valid with F_TITLE */
  const char *backend_id; /* valid with F_ID */
  const char *locator;  /* valid with F_LOCATOR */
} twffa_item;

/* twffa_page is one page request, built by the framework and filled in by
 * the backend's list operation.
 *
 * The paging contract:
 * - Counts. The backend fills at most `cap` items and sets `count` to the
 *   number filled. It may fill fewer than `cap` (a backend may keep its own
 *   smaller bound per page, such as the SFTP backend's 256) and still set
 *   `more`: a short page is not the end of the folder. A page may also hold
 *   no items while `more` is set.
 * - The end of the folder. `more` is zero on the last page, and only there;
 *   while `more` is set, `next_cursor` is a non-empty text to be passed as
 *   `cursor` of the next page. A page asked for with `cursor` NULL starts the
 *   folder again.
 * - Item lifetime. The strings of the filled items (name, path, title,
 *   backend_id, locator) are owned by the backend and stay valid until its
 *   next list call or its close, whichever comes first: the next page may
 *   overwrite them. `next_cursor` lives as long. A caller that keeps entries
 *   copies them (the framework does).
 * - Cancel. A backend reads `*cancel` between the steps of its work (between
 *   the answers it waits for); once it is non-zero the backend returns
 *   TWFFA_CANCELLED with `count` 0 as soon as it can. */
typedef struct twffa_page {
  uint32_t struct_size;     /* TWFFA_PAGE_V1_SIZE */
  const char *cursor;       /* previous page's next_cursor; NULL for the first page */
  twffa_item *items;        /* `cap` empty items the backend may fill */
  size_t cap;
  size_t count;             /* set by the backend: entries filled */
  int more;                 /* set by the backend: non-zero when another page follows */
  const char *next_cursor;  /* set by the backend: required, non-empty, with `more` */
  volatile int *cancel;     /* non-zero once the caller asked to cancel */
} twffa_page;

/* twffa_backend is one source type, filled in by its author. Every
 * operation gets `ctx` first and returns a result code. */
typedef struct twffa_backend {
  uint32_t struct_size;  /* size of the record as built; at least TWFFA_BACKEND_V1_SIZE */
  const char *id;        /* [a-z0-9][a-z0-9-]{0,31} */
  uint32_t capabilities; /* capability bits */
  void *ctx;
  int (*open)(void *ctx, const char *config_json);
  int (*list)(void *ctx, const char *path, twffa_page *page);
  int (*stat)(void *ctx, const char *path, twffa_item *out);
  int (*locator)(void *ctx, const char *path, char *out, size_t n);
  void (*close)(void *ctx);
} twffa_backend;

/* Sizes of the version-1 records as this platform lays them out: 72, 64 and
 * 72 bytes on 64-bit platforms, less where pointers and size_t are 32 bits.
 * A record built with sizeof of these types always matches. */
enum {
  TWFFA_BACKEND_V1_SIZE = sizeof(twffa_backend),
  TWFFA_PAGE_V1_SIZE = sizeof(twffa_page),
  TWFFA_ITEM_V1_SIZE = sizeof(twffa_item)
};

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

/* twffa_strerror returns the static name of |code| ("ok" ... "oom"), or
 * "unknown" when |code| is above 10. */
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

/* --- The SFTP backend of this library --- */

/* twsftpc_twffa_backend returns the library's SFTP backend record
 * (a const twffa_backend *), static and owned by the library, for the host
 * to register with its own framework. */
const void *twsftpc_twffa_backend(void);

#ifdef __cplusplus
}
#endif

#endif /* TWFFA_H */
