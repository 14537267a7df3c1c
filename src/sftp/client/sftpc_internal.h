// Internal interface of the SFTP client units (sftpc_util, sftpc_client*,
// sftpc_io); the host adapters use it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "sftp/fake/sftp_fake.h"
#include "sftp/proto/sftp_proto.h"
#include "twsftpc.h"

// ---- error slot (sftpc_util) ---------------------------------------------

void sf_set_error(const char *fmt, ...) SF_PRINTF(1, 2);
int sf_fail(int code, const char *fmt, ...) SF_PRINTF(2, 3);
const char *sf_error();
int sf_code();
void sf_set_code(int code);  // "last code set to 0" and friends; message kept

// ---- text helpers (sftpc_util) ------------------------------------------

void sf_sha256_hex(const void *d, size_t n, char *out, int cap);

// ---- session record (sftpc_client) ---------------------------------------

struct sf_handle {
  int used;
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn;
  char path[SF_PATH_CAP];
  long long size;
  long long mtime;
};

struct sf_session {
  int mode;  // 0 SSH, 1 fake server
  int inited;
  char host[1024];
  int port;
  char user[129];
  char pass[257];
  char keypem[16384];
  char pin[80];
  int timeout_ms;
  int pipeline;
  int connected;
  int chan;
  unsigned version;
  unsigned next_id;
  sf_buf list;
  int nitems;
  int nhidden;
  char list_path[SF_PATH_CAP];
  sf_handle h[SF_MAX_HANDLES];
  int nh;
  long long frames;
  int last_depth;
  unsigned last_status;
};

extern sf_session G;

// One received reply; `body` holds the whole packet (length, type, rest).
struct sf_rep {
  unsigned id;
  unsigned char type;
  sf_buf body;
  size_t off;
};

int fail(int code, const char *fmt, ...) SF_PRINTF(2, 3);
void g_init();
void g_session_clear();
void handles_clear();
void sftpc_session_reset();
int sftpc_read_only_q();
int sftpc_mode();
int sftpc_chan();
void sftpc_frames_inc();
long long sftpc_frames();
int sftpc_timeout();
unsigned sftpc_take_id();  // next_id, then incremented (wraps at 2^32)

// ---- transport switch and packets (sftpc_client) -------------------------

int sftpc_io_send(const sf_buf *pkt);
int sftpc_io_read(unsigned char *buf, size_t n, int timeout_ms);
void pkt_begin(sf_buf *b, unsigned char type, unsigned id);
int pkt_end_send(sf_buf *b);
int rep_read(sf_rep *r, int timeout_ms);
// Reads the rest of a reply whose first `have` bytes (at least the 5-byte
// header, length already checked) are in `head`, as rep_read does.
int rep_finish(sf_rep *r, const unsigned char *head, size_t have, int timeout_ms);
int roundtrip(unsigned char type, sf_buf *body, sf_rep *out, int timeout_ms);
// roundtrip of a request whose whole body is the string `s` (a path).
int roundtrip_str(unsigned char type, const char *s, sf_rep *out, int timeout_ms);

// Reply readers: consume from r->off; -1 without moving when the bytes are
// not all inside the body (rep_str consumes the length field even then).
int rep_u32(sf_rep *r, unsigned *v);
int rep_u64(sf_rep *r, unsigned long long *v);
int rep_skip(sf_rep *r, size_t n);
int rep_str(sf_rep *r, char *out, size_t cap);
size_t rep_left(const sf_rep *r);
void rep_free(sf_rep *r);

// Reads the handle of an OPEN or OPENDIR answer into hv (SF_MAX_HANDLE bytes)
// and its length into *hvn. 0, or the recorded failure: -4 "<op> answered %u"
// when the answer is not HANDLE, -4 "HANDLE: bad length %u" when the handle is
// empty, longer than SF_MAX_HANDLE or runs past the reply.
int rep_handle(sf_rep *r, const char *op, unsigned char *hv, unsigned *hvn);

// Closes a server handle, folder or file (CLOSE, one reply read and
// released) when a session is open; reports nothing itself.
void sf_handle_close(const unsigned char *hvs, unsigned hvn);

int attrs_parse(sf_rep *r, long long *size, long long *mtime, unsigned *perms, int *is_dir);
// Reads the first entry of a NAME answer (count, name, long name, attrs),
// copying its name into `name`: 0, or -1 when the count is 0 or the entry
// is cut short or does not fit (nothing recorded).
int rep_first_name(sf_rep *r, char *name, size_t cap);
int err_of_status(unsigned st);

// Scope owner: releases its reply on every way out of a scope.
struct sf_rep_scope {
  sf_rep r{};
  sf_rep_scope() = default;
  ~sf_rep_scope() { rep_free(&r); }
  sf_rep_scope(const sf_rep_scope &) = delete;
  sf_rep_scope &operator=(const sf_rep_scope &) = delete;
};

// ---- test hooks (sftpc_client) -------------------------------------------
// Used by the unit tests only: copy every packet handed to the transport into
// `capture`, and (with `swallow`) answer nothing in fake mode, so that a test
// can queue exact reply bytes with sftpc_test_inject().
struct sftpc_test_hooks {
  sf_buf *capture;
  int swallow;
};
extern sftpc_test_hooks sftpc_hooks;
int sftpc_test_inject(const void *bytes, size_t n);  // 0 or -13
size_t sftpc_test_pending();                          // reply bytes still queued
void sftpc_test_drop_replies();                       // empties the reply queue
