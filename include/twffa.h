/* Folder-adapter contract: the backend record a source type fills in, the
 * page and item records a listing is exchanged in, the capability and field
 * bits and the result codes, which this library's SFTP backend
 * (twsftpc_twffa_backend) is built on.
 *
 * The framework's own calls (registry, open, paged listing, get, locator,
 * result JSON and decode) are the host's: they are declared in twffa_host.h,
 * and this library neither exports nor defines them for a host. */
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
  TWFFA_OOM = 10,
  /* The server's host key was refused (it did not match the configured
   * fingerprint, or the host's host-key decision turned it down); told apart
   * from TWFFA_TRANSPORT, which a host may retry. */
  TWFFA_HOSTKEY = 11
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

/* --- Registry and error slots library --- */

/* twsftpc_twffa_backend returns the library's SFTP backend record
 * (a const twffa_backend *), static and owned by the library, for the host
 * to register with its own framework. */
const void *twsftpc_twffa_backend(void);

#ifdef __cplusplus
}
#endif

#endif /* TWFFA_H */
