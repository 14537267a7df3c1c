// The SFTP version 3 wire as both ends of this library speak it: packet
// types, status codes, attribute flags, limits, the growable packet buffer
// `sf_buf` with SFTP's big-endian encodings, the bounds-checked reader
// `sf_reader` over received bytes, and the path helpers. Used by the SFTP client and by the fake
// server; it uses nothing of the library but the C library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/buf.h"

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

// SFTP packet types (filexfer-02 section 3).
enum : unsigned char {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
};

// The protocol version both ends speak (filexfer-02 section 4).
constexpr unsigned SF_VERSION = 3;

// Status codes (filexfer-02 section 7).
enum : unsigned {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
};

// Attribute flags (filexfer-02 section 5).
enum : unsigned {
  SSH_FILEXFER_ATTR_SIZE = 0x00000001u,
  SSH_FILEXFER_ATTR_UIDGID = 0x00000002u,
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004u,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008u,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000u,
};

// OPEN flags (filexfer-02 section 6.3).
enum : unsigned { SSH_FXF_READ = 0x00000001u };

// File-type bits of the permissions word, as in POSIX st_mode.
enum : unsigned {
  SF_S_IFMT = 0170000u,
  SF_S_IFDIR = 0040000u,
  SF_S_IFREG = 0100000u,
  SF_S_IFLNK = 0120000u,
};

// Bytes before the payload of a request or reply: length, type, id.
constexpr size_t SF_HEAD_LEN = 9;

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
// Writes `v` big-endian over the four bytes at offset `at` (a length field
// written as 0 before its contents were known). Nothing when out of memory or
// when the four bytes are not all inside the buffer.
void sf_buf_patch_u32(sf_buf *b, size_t at, unsigned v);
// Drops everything from offset `n` on (nothing when n is not below the size).
void sf_buf_cut(sf_buf *b, size_t n);
// Room for `len` bytes written in place behind the contents: a pointer to
// it, or nullptr when memory ran out (sticky, as for every writer). The bytes
// written there count once sf_buf_commit(b, k) adds k <= len of them.
unsigned char *sf_buf_room(sf_buf *b, size_t len);
void sf_buf_commit(sf_buf *b, size_t len);

// A bounds-checked reader over received bytes: the wire layer's sticky
// `rbuf`, with the SFTP string rules. The first read that does not fit fails
// the reader; that read and every later one yield 0 (or nullptr) and move
// nothing, so a message is read straight through and ok() is checked once at
// its end. A small value: a copy reads ahead without moving the original.
class sf_reader {
 public:
  sf_reader() { rb_init(&r_, nullptr, 0); }
  // Reads the `n` bytes at `p` from offset `from` (past the end: nothing).
  sf_reader(const void *p, size_t n, size_t from = 0) {
    rb_init(&r_, p, n);
    r_.off = from < r_.len ? from : r_.len;
  }

  unsigned u8();
  unsigned u32();
  unsigned long long u64();
  // The next `len` bytes, or nullptr when fewer are left.
  const unsigned char *bytes(size_t len);
  void skip(size_t len) { bytes(len); }
  // A string (uint32 length, then its bytes) of at most `max` bytes: its
  // bytes, with the length in *len, or nullptr. The length field is consumed
  // even when the string is refused.
  const unsigned char *str(size_t *len, size_t max = SIZE_MAX);
  // A string copied NUL-terminated into `out`, which must hold it and the NUL
  // (length below `cap`); `out` is written only when it does.
  void str_copy(char *out, size_t cap);

  bool ok() const { return !r_.err; }
  // Bytes not yet consumed.
  size_t left() const { return r_.len - r_.off; }
  // Offset of the next byte from the start of the bytes.
  size_t pos() const { return r_.off; }
  // No failure and nothing left: the check for a message whose format ends
  // with its last field.
  bool done() const { return !r_.err && r_.off == r_.len; }

 private:
  rbuf r_;
};

int sf_is_hidden_name(const char *name);
int sf_norm_path(const char *in, char *out, int cap);
const char *sf_basename(const char *path);

// A buffer owned by a scope: released on every way out of it.
struct sf_buf_scope {
  sf_buf b{};
  sf_buf_scope() = default;
  ~sf_buf_scope() { sf_buf_free(&b); }
  sf_buf_scope(const sf_buf_scope &) = delete;
  sf_buf_scope &operator=(const sf_buf_scope &) = delete;
};

