// The SFTP version 3 wire as both ends of this library speak it: packet
// types, limits, the growable packet buffer `sf_buf` with SFTP's big-endian
// encodings, and the path helpers. Used by the SFTP client and by the fake
// server; it uses nothing of the library but the C library.
#pragma once

#include <cstddef>
#include <cstdint>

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

