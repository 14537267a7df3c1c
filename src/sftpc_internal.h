// Internal interface of the SFTP client units (sftpc_util, sftpc_client*,
// sftpc_io), the fake server (sftpc_fake*) and the host adapters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twsftpc.h"

#if defined(__GNUC__)
#define SF_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define SF_PRINTF(a, b)
#endif

// ---- limits ----------------------------------------------------------------

constexpr size_t SF_MAX_PACKET = 262144;     // largest reply length field accepted
constexpr int SF_MAX_HANDLE = 64;            // server handle bytes
constexpr int SF_MAX_HANDLES = 64;           // open-file table entries
constexpr int SF_PATH_CAP = 2048;            // normalised paths, resolved folders
constexpr int SF_MAX_ENTRIES = 50000;        // listed entries per folder
constexpr int SF_MAX_NAME = 257;             // file name in a NAME entry
constexpr int SF_LONGNAME_CAP = 1024;        // long name in a NAME entry (below)
constexpr int SF_READ_CHUNK = 32768;         // bytes per READ request
constexpr int SF_MAX_PIPELINE = 64;          // READ requests in flight
constexpr int SF_ERR_CAP = 512;              // error slot

// SFTP packet types (filexfer-02).
enum : unsigned char {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_READLINK = 19,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
};

// ---- error slot (sftpc_util) ---------------------------------------------

void sf_set_error(const char *fmt, ...) SF_PRINTF(1, 2);
int sf_fail(int code, const char *fmt, ...) SF_PRINTF(2, 3);
const char *sf_error();
int sf_code();
void sf_set_code(int code);  // "last code set to 0" and friends; message kept

// ---- growable byte buffer (sftpc_util) -----------------------------------

struct sf_buf {
  unsigned char *p;
  size_t n;
  size_t cap;
  int oom;
};

int sf_buf_reserve(sf_buf *b, size_t extra);
void sf_buf_put(sf_buf *b, const void *s, size_t len);
void sf_buf_u8(sf_buf *b, unsigned v);
void sf_buf_u32(sf_buf *b, unsigned v);
void sf_buf_u64(sf_buf *b, unsigned long long v);
void sf_buf_str(sf_buf *b, const void *d, size_t len);
void sf_buf_cstr(sf_buf *b, const char *s);
void sf_buf_free(sf_buf *b);

unsigned sf_r32(const unsigned char *p);
unsigned long long sf_r64(const unsigned char *p);

int sf_hex_encode(const uint8_t *in, size_t n, char *out, int cap);
void sf_sha256_hex(const void *d, size_t n, char *out, int cap);
int sf_is_hidden_name(const char *name);
int sf_norm_path(const char *in, char *out, int cap);
const char *sf_basename(const char *path);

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

// Scope owners: release their buffer or reply on every way out of a scope.
struct sf_buf_scope {
  sf_buf b{};
  sf_buf_scope() = default;
  ~sf_buf_scope() { sf_buf_free(&b); }
  sf_buf_scope(const sf_buf_scope &) = delete;
  sf_buf_scope &operator=(const sf_buf_scope &) = delete;
};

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

// ---- fake server (sftpc_fake, owned by the fake server) ------------------

int sf_fake_feed(const unsigned char *in, size_t n, sf_buf *out);
int sf_fake_start(const char *tree_json);
void sf_fake_stop();
int sf_fake_fault(const char *what, int value);
long long sf_fake_count(unsigned int pkt);

// ---- fake server: further declarations (section owned by the fake server) --

// One entry of the fake server's remote tree. The tree owns every node, its
// strings and its child array; a node is reachable only from its parent.
struct fnode {
  char *name;                  // "" for the root
  int type;                    // FN_FILE, FN_FOLDER or FN_LINK
  long long size;              // -1 = unknown
  long long mtime;             // seconds since the epoch
  unsigned long long fileid;   // creation order; the root is 0
  char *text;                  // literal content, or NULL (generated content)
  size_t textn;
  char *target;                // link target as written, or NULL
  fnode **kids;
  int nkids;
  int kcap;
  fnode *parent;
  const void *build_src;       // while loading: the JSON array still to build
};

enum : int { FN_FILE = 1, FN_FOLDER = 2, FN_LINK = 3 };

// The fake server's single state record.
struct sf_fake_state {
  int loaded;
  fnode *root;
  unsigned long long next_id;
  fnode **byid;
  size_t nbyid;
  size_t byid_cap;
  int page;
  int no_such;
  int short_read;
  long long unsupported_seen;
  long long counts[256];
  uint32_t version;
  unsigned long long sess_handle;
};
extern sf_fake_state F;

constexpr int SF_FAKE_MAX_HANDLES = 64;   // open handles before the oldest is evicted
constexpr int SF_FAKE_SEGMENT_MAX = 256;  // longest path segment that can match
constexpr int SF_FAKE_LINK_BUDGET = 40;   // links followed per path resolution

int sf_fake_loaded();
long long sf_fake_unsupported();
// Resolves `path` (normalised first), following every link met on the way;
// NULL when not found. The node is owned by the tree.
fnode *walk(const char *path);
// The same walk without following links: a link is itself the result.
fnode *walk_nofollow(const char *path);
// Copies up to `cap` content bytes from offset `off`; returns the count
// (0 at or past the end, and for a negative offset).
size_t file_bytes(fnode *n, long long off, unsigned char *out, size_t cap);
// Frees a node, its whole subtree and its strings.
void node_free(fnode *n);
// Empties the responder's handle table (every tree load does).
void fake_handles_clear();
