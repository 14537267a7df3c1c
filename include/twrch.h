/* Remote-content handler contract: the record a host calls to validate a
 * source's settings, list a folder, get a stream address for a file and
 * download, plus the handler result codes.
 *
 * Every operation takes the host's I/O record, texts that the host owns and
 * an output buffer `out` of `cap` bytes that the host owns. A document is
 * copied into `out` with its NUL only when it fits whole; otherwise `out` is
 * left untouched. */
#ifndef TWRCH_H
#define TWRCH_H

#include <stdint.h>

#include "quorvel-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handler result codes. */
enum {
  TWRCH_OK = 0,
  TWRCH_E_AUTH = -1,
  TWRCH_E_NOTFOUND = -2,
  TWRCH_E_RATE = -3,
  TWRCH_E_NETWORK = -4,
  TWRCH_E_PROTOCOL = -5,
  TWRCH_E_NOTSUPPORTED = -6,
  TWRCH_E_REFUSED_WRITE = -7,
  TWRCH_E_CONFIG = -8,
  TWRCH_E_BUFFER = -9,
  /* The server's host key was refused: it did not match the settings'
   * "HostFingerprint", or the host-key callback turned it down. Told apart
   * from TWRCH_E_NETWORK so that a host can warn of a changed key rather
   * than retry as for a link that failed. */
  TWRCH_E_HOSTKEY = -10
};

/* twrch_handler is one handler record. The four operations return a TWRCH_
 * code; on failure they write an error document {"error":"..."} into `out`
 * when it fits. */
typedef struct twrch_handler {
  /* The runtime type the handler serves ("SFTP" for this library). */
  const char *runtime_type;
  /* Capability bits advertised to the host. */
  uint32_t caps;
  /* validate(io, settings, out, cap) checks the settings by connecting and
   * writes {"RuntimeType":...[,"ID":...]}. */
  int (*validate)(const quorvel_io *io, const char *settings, char *out, int cap);
  /* list(io, settings, folder, out, cap) writes the listing JSON of one
   * folder. */
  int (*list)(const quorvel_io *io, const char *settings, const char *folder,
              char *out, int cap);
  /* stream_url(io, settings, entry, out, cap) writes {"url":...,"size":...}
   * for one file entry of a listing. The url is
   * "sftp://USER@HOST[:PORT]/PATH" (RFC 3986): USER the settings'
   * "UserName", PATH the entry's exact bytes, every byte of either outside
   * the unreserved set (and '/' in the path) percent-encoded; an IPv6 HOST in
   * brackets; the port only when not 22. It never holds the password: the
   * host gives its player the credentials. */
  int (*stream_url)(const quorvel_io *io, const char *settings, const char *entry,
                    char *out, int cap);
  /* download(io, settings, config, out, cap) downloads, where supported. */
  int (*download)(const quorvel_io *io, const char *settings, const char *config,
                  char *out, int cap);
} twrch_handler;

/* twrch_get returns the library's handler record for the runtime type
 * "SFTP". The record is static and owned by the library; it never fails. */
const twrch_handler *twrch_get(void);

/* twsftpc_twrch_handler returns the same record as twrch_get, untyped. */
const void *twsftpc_twrch_handler(void);

#ifdef __cplusplus
}
#endif

#endif /* TWRCH_H */
