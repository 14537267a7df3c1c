// Fake SFTP server: the SFTP version 3 responder (filexfer-02 packet format),
// its open-handle table, fault switches and per-packet-type counters.
// Read-only: every request that would change the tree is refused.
#include <cstdio>
#include <cstring>

#include "sftp/fake/sftp_fake.h"

namespace {

// Status codes of filexfer-02 section 7.
enum : unsigned {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_OP_UNSUPPORTED = 8,
};

constexpr size_t k_path_max = 2048;      // longest path string a request may carry
constexpr size_t k_handle_len = 8;       // handle strings are 8 bytes, little-endian
constexpr size_t k_read_max = 262144;    // largest READ answered
constexpr size_t k_longname_cap = 320;   // longname text including its NUL

struct fh {
  unsigned long long hv;
  fnode *n;
  char path[k_path_max + 1];
  int is_dir;
  size_t next;
};

fh H[SF_FAKE_MAX_HANDLES];
int nh;

// A request as the framing loop hands it over: type, id and the bytes after
// the id (INIT: after the type byte).
struct req {
  unsigned char type;
  unsigned id;
  const unsigned char *b;
  size_t n;
};

// ---- reply writers --------------------------------------------------------

// Writes `v` as a big-endian uint32 over the four bytes at `q`.
void put_be32(unsigned char *q, size_t v) {
  q[0] = static_cast<unsigned char>(v >> 24);
  q[1] = static_cast<unsigned char>(v >> 16);
  q[2] = static_cast<unsigned char>(v >> 8);
  q[3] = static_cast<unsigned char>(v);
}

// Starts a reply packet; returns the offset of its length field.
size_t reply_begin(sf_buf *out, unsigned char type, unsigned id) {
  size_t at = out->n;
  sf_buf_u32(out, 0);
  sf_buf_u8(out, type);
  sf_buf_u32(out, id);
  return at;
}

// Patches the length field of the reply that starts at `at`.
void reply_end(sf_buf *out, size_t at) {
  if (out->oom || !out->p || out->n < at + 4) return;
  put_be32(out->p + at, out->n - at - 4);
}

void emit_status(sf_buf *out, unsigned id, unsigned code, const char *msg) {
  size_t at = reply_begin(out, SSH_FXP_STATUS, id);
  sf_buf_u32(out, code);
  sf_buf_cstr(out, msg ? msg : "error");
  sf_buf_cstr(out, "en");
  reply_end(out, at);
}

void short_packet(sf_buf *out, unsigned id) { emit_status(out, id, FX_BAD_MESSAGE, "short packet"); }
void bad_packet(sf_buf *out, unsigned id) { emit_status(out, id, FX_BAD_MESSAGE, "bad packet"); }

unsigned perms_of(const fnode *n) {
  switch (n->type) {
    case FN_FOLDER: return 040755;
    case FN_LINK: return 0120777;
    default: return 0100644;
  }
}

void put_attrs(const fnode *n, sf_buf *b) {
  unsigned flags = 0x0C;
  if (n->size >= 0) flags |= 0x01;
  sf_buf_u32(b, flags);
  if (n->size >= 0) sf_buf_u64(b, static_cast<unsigned long long>(n->size));
  sf_buf_u32(b, perms_of(n));
  unsigned t = n->mtime < 0 ? 1600000000u : static_cast<unsigned>(n->mtime);
  sf_buf_u32(b, t);  // access time
  sf_buf_u32(b, t);  // modification time
}

void put_name(const fnode *n, const char *display, size_t displen, sf_buf *b) {
  char longname[k_longname_cap];
  char kind = n->type == FN_FOLDER ? 'd' : n->type == FN_LINK ? 'l' : '-';
  long long sz = n->size > 0 ? n->size : 0;
  int ln = std::snprintf(longname, sizeof longname, "%c %8lld %s", kind, sz, n->name);
  size_t lnn = ln < 0 ? 0 : static_cast<size_t>(ln);
  if (lnn >= sizeof longname) lnn = sizeof longname - 1;
  sf_buf_str(b, display, displen);
  sf_buf_str(b, longname, lnn);
  put_attrs(n, b);
}

// ---- request field readers ------------------------------------------------

// Reads a path string at `at`: at most 2048 bytes, wholly inside the body
// with `after` more bytes behind it. Copies it NUL-terminated into `out`.
bool take_path(const req &r, size_t at, size_t after, char (&out)[k_path_max + 1], size_t *len) {
  if (r.n < at + 4) return false;
  size_t l = sf_r32(r.b + at);
  if (l > k_path_max || l > r.n - at - 4 || after > r.n - at - 4 - l) return false;
  std::memcpy(out, r.b + at + 4, l);
  out[l] = '\0';
  *len = l;
  return true;
}

// Reads the handle string at the start of the body (the caller has checked
// that 12 bytes are present).
bool take_handle(const req &r, unsigned long long *hv) {
  if (sf_r32(r.b) != k_handle_len) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < k_handle_len; ++i) v |= static_cast<unsigned long long>(r.b[4 + i]) << (8 * i);
  *hv = v;
  return true;
}

// The path argument of a request of at least `need` body bytes, as
// take_path reads it; answers "short packet" or "bad packet" and returns
// false when it is not there.
bool path_arg(const req &r, size_t need, size_t after, sf_buf *out, char (&path)[k_path_max + 1], size_t *len) {
  if (r.n < need) {
    short_packet(out, r.id);
    return false;
  }
  if (!take_path(r, 0, after, path, len)) {
    bad_packet(out, r.id);
    return false;
  }
  return true;
}

// The handle argument of a request of at least `need` body bytes (12 or
// more), with the same answers as path_arg when it is not there.
bool handle_arg(const req &r, size_t need, sf_buf *out, unsigned long long *hv) {
  if (r.n < need) {
    short_packet(out, r.id);
    return false;
  }
  if (!take_handle(r, hv)) {
    bad_packet(out, r.id);
    return false;
  }
  return true;
}

void emit_handle(sf_buf *out, unsigned id, unsigned long long hv) {
  unsigned char le[k_handle_len];
  for (size_t i = 0; i < k_handle_len; ++i) le[i] = static_cast<unsigned char>(hv >> (8 * i));
  size_t at = reply_begin(out, SSH_FXP_HANDLE, id);
  sf_buf_str(out, le, sizeof le);
  reply_end(out, at);
}

// ---- handle table -----------------------------------------------------------

fh *fake_handle(unsigned long long hv) {
  for (int i = 0; i < nh; ++i)
    if (H[i].hv == hv) return &H[i];
  return nullptr;
}

void fake_handle_close(unsigned long long hv) {
  fh *e = fake_handle(hv);
  if (!e) return;
  fh *last = &H[nh - 1];
  if (e != last) *e = *last;
  --nh;
}

fh *fake_file_open(unsigned long long hv, fnode *n, const char *path) {
  if (nh == SF_FAKE_MAX_HANDLES) fake_handle_close(H[0].hv);
  fh *e = &H[nh++];
  e->hv = hv;
  e->n = n;
  std::snprintf(e->path, sizeof e->path, "%s", path);
  e->is_dir = 0;
  e->next = 0;
  return e;
}

fnode *fake_file_of(unsigned long long hv) {
  fh *e = fake_handle(hv);
  return e && !e->is_dir ? e->n : nullptr;
}

fh *fake_dir_of(unsigned long long hv) {
  fh *e = fake_handle(hv);
  return e && e->is_dir ? e : nullptr;
}

size_t fake_dir_next(const fh *e) { return e->next; }

// ---- requests -------------------------------------------------------------------

void on_init(const req &r, sf_buf *out) {
  if (r.n < 4) {
    emit_status(out, 0, FX_BAD_MESSAGE, "short INIT");
    return;
  }
  F.version = sf_r32(r.b);
  // VERSION carries the version where other replies carry the id.
  size_t at = reply_begin(out, SSH_FXP_VERSION, 3);
  reply_end(out, at);
}

void on_open(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!path_arg(r, 8, 4, out, path, &pl)) return;
  unsigned pflags = sf_r32(r.b + 4 + pl);
  if (pflags != 0 && pflags != 1) {
    ++F.unsupported_seen;
    return emit_status(out, r.id, FX_PERMISSION_DENIED, "read-only");
  }
  fnode *n = walk(path);
  if (!n || n->type == FN_FOLDER) return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such file");
  unsigned long long hv = ++F.sess_handle;
  fake_file_open(hv, n, path);
  emit_handle(out, r.id, hv);
}

void on_close(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  if (!handle_arg(r, 12, out, &hv)) return;
  fake_handle_close(hv);
  emit_status(out, r.id, FX_OK, "");
}

void on_read(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  if (!handle_arg(r, 24, out, &hv)) return;
  fnode *n = fake_file_of(hv);
  if (!n) return emit_status(out, r.id, FX_FAILURE, "bad file handle");
  long long off = static_cast<long long>(sf_r64(r.b + 12));
  size_t want = sf_r32(r.b + 20);
  if (want > k_read_max) want = k_read_max;

  // The content is produced straight into the reply: header, string length,
  // then the bytes, with both lengths patched once the count is known.
  const size_t head = 4 + 1 + 4 + 4;
  size_t at = out->n;
  if (sf_buf_reserve(out, head + want) != 0) return;
  size_t got = file_bytes(n, off, out->p + at + head, want);
  if (F.short_read > 0 && got >= 2) {
    --F.short_read;
    --got;
  }
  if (got == 0) return emit_status(out, r.id, FX_EOF, "eof");
  size_t dlen = got;
  size_t plen = 1 + 4 + 4 + dlen;
  unsigned char *q = out->p + at;
  const unsigned char hdr[head] = {
      static_cast<unsigned char>(plen >> 24), static_cast<unsigned char>(plen >> 16),
      static_cast<unsigned char>(plen >> 8),  static_cast<unsigned char>(plen),
      SSH_FXP_DATA,
      static_cast<unsigned char>(r.id >> 24), static_cast<unsigned char>(r.id >> 16),
      static_cast<unsigned char>(r.id >> 8),  static_cast<unsigned char>(r.id),
      static_cast<unsigned char>(dlen >> 24), static_cast<unsigned char>(dlen >> 16),
      static_cast<unsigned char>(dlen >> 8),  static_cast<unsigned char>(dlen)};
  std::memcpy(q, hdr, head);
  out->n = at + head + dlen;
  out->p[out->n] = '\0';
}

void emit_attrs(sf_buf *out, unsigned id, const fnode *n) {
  size_t at = reply_begin(out, SSH_FXP_ATTRS, id);
  put_attrs(n, out);
  reply_end(out, at);
}

void on_stat(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!path_arg(r, 4, 0, out, path, &pl)) return;
  fnode *n = walk(path);
  if (!n) return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such file");
  emit_attrs(out, r.id, n);
}

void on_fstat(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  if (!handle_arg(r, 12, out, &hv)) return;
  fnode *n = fake_file_of(hv);
  if (!n) return emit_status(out, r.id, FX_FAILURE, "bad file handle");
  emit_attrs(out, r.id, n);
}

void on_opendir(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!path_arg(r, 4, 0, out, path, &pl)) return;
  fnode *n = walk(path);
  if (!n || n->type != FN_FOLDER) return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such directory");
  unsigned long long hv = ++F.sess_handle;
  fake_file_open(hv, n, path)->is_dir = 1;
  emit_handle(out, r.id, hv);
}

void on_readdir(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  if (!handle_arg(r, 12, out, &hv)) return;
  fh *e = fake_dir_of(hv);
  if (!e) return emit_status(out, r.id, FX_FAILURE, "bad directory handle");
  const fnode *dir = e->n;
  size_t i = fake_dir_next(e);
  if (i >= static_cast<size_t>(dir->nkids)) return emit_status(out, r.id, FX_EOF, "end of directory");

  size_t at = reply_begin(out, SSH_FXP_NAME, r.id);
  size_t count_at = out->n;
  sf_buf_u32(out, 0);
  unsigned count = 0;
  for (size_t c = i; c < static_cast<size_t>(dir->nkids); ++c) {
    if (F.page != 0 && static_cast<long long>(count) >= F.page) break;
    size_t before = out->n;
    const fnode *k = dir->kids[c];
    put_name(k, k->name, std::strlen(k->name), out);
    // Keep each reply within the packet size a client accepts (the same
    // 262144-byte bound the framing applies to requests): a large folder is
    // delivered over several READDIRs instead of one oversized NAME.
    if (count > 0 && !out->oom && out->n - at - 4 > SF_MAX_PACKET) {
      out->n = before;
      out->p[out->n] = '\0';
      break;
    }
    e->next = c + 1;
    ++count;
  }
  if (count == 0) {
    out->n = at;
    if (out->p) out->p[out->n] = '\0';
    return emit_status(out, r.id, FX_EOF, "end of directory");
  }
  if (!out->oom && out->p) {
    put_be32(out->p + count_at, count);
  }
  reply_end(out, at);
}

void emit_one_name(sf_buf *out, unsigned id, const char *text, size_t textn, const fnode *n) {
  size_t at = reply_begin(out, SSH_FXP_NAME, id);
  sf_buf_u32(out, 1);
  sf_buf_str(out, text, textn);
  sf_buf_str(out, text, textn);
  put_attrs(n, out);
  reply_end(out, at);
}

void on_realpath(const req &r, sf_buf *out) {
  if (r.n < 4) return emit_status(out, r.id, FX_BAD_MESSAGE, "short REALPATH");
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!take_path(r, 0, 0, path, &pl)) return emit_status(out, r.id, FX_BAD_MESSAGE, "bad REALPATH");
  if (F.no_such > 0) {
    --F.no_such;
    return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such file");
  }
  fnode *n = walk(path);
  if (!n) return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such path");
  // The answer is the path exactly as sent (its bytes, not the C string).
  emit_one_name(out, r.id, reinterpret_cast<const char *>(r.b + 4), pl, n);
}

void on_readlink(const req &r, sf_buf *out) {
  if (r.n < 4) return emit_status(out, r.id, FX_BAD_MESSAGE, "short READLINK");
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!take_path(r, 0, 0, path, &pl)) return emit_status(out, r.id, FX_BAD_MESSAGE, "bad READLINK");
  fnode *n = walk_nofollow(path);
  if (!n) return emit_status(out, r.id, FX_NO_SUCH_FILE, "no such path");
  if (n->type != FN_LINK) return emit_status(out, r.id, FX_NO_SUCH_FILE, "not a symlink");
  const char *t = n->target ? n->target : "";
  emit_one_name(out, r.id, t, std::strlen(t), n);
}

void on_write_class(const req &r, sf_buf *out) {
  ++F.unsupported_seen;
  emit_status(out, r.id, FX_OP_UNSUPPORTED, "read-only engine");
}

void on_unknown(const req &r, sf_buf *out) { emit_status(out, r.id, FX_OP_UNSUPPORTED, "unsupported packet"); }

using handler_fn = void (*)(const req &, sf_buf *);

struct handler_entry {
  unsigned char type;
  handler_fn fn;
};

// Request types of filexfer-02 section 3 and who answers them; every other
// type byte is "unsupported packet".
constexpr handler_entry k_handlers[] = {
    {1, on_init},         {3, on_open},         {4, on_close},        {5, on_read},
    {6, on_write_class},  {7, on_stat},         {8, on_fstat},        {9, on_write_class},
    {10, on_write_class}, {11, on_opendir},     {12, on_readdir},     {13, on_write_class},
    {14, on_write_class}, {15, on_write_class}, {16, on_realpath},    {17, on_stat},
    {18, on_write_class}, {19, on_readlink},    {20, on_write_class},
};

void fake_packet(const req &r, sf_buf *out) {
  for (const handler_entry &h : k_handlers) {
    if (h.type == r.type) return h.fn(r, out);
  }
  on_unknown(r, out);
}

}  // namespace

void fake_handles_clear() {
  std::memset(H, 0, sizeof H);
  nh = 0;
}

int sf_fake_feed(const unsigned char *in, size_t n, sf_buf *out) {
  if (!F.loaded || !out) return -1;
  size_t off = 0;
  while (in && n - off >= 5) {
    size_t len = sf_r32(in + off);
    if (len == 0 || len > SF_MAX_PACKET || n - off - 4 < len) break;
    req r{};
    r.type = in[off + 4];
    ++F.counts[r.type];
    const unsigned char *after_type = in + off + 5;
    size_t rest = len - 1;
    if (r.type == SSH_FXP_INIT) {
      r.b = after_type;
      r.n = rest;
    } else if (rest >= 4) {
      r.id = sf_r32(after_type);
      r.b = after_type + 4;
      r.n = rest - 4;
    } else {
      r.b = after_type;
      r.n = 0;
    }
    fake_packet(r, out);
    off += len + 4;
  }
  return 0;
}

int sf_fake_fault(const char *what, int value) {
  if (!what) return -1;
  if (std::strcmp(what, "page") == 0) F.page = value;
  else if (std::strcmp(what, "no_such") == 0) F.no_such = value;
  else if (std::strcmp(what, "short_read") == 0) F.short_read = value;
  else if (std::strcmp(what, "reset_counts") == 0) {
    F.unsupported_seen = 0;
    std::memset(F.counts, 0, sizeof F.counts);
  } else {
    return -1;
  }
  return 0;
}

long long sf_fake_count(unsigned int pkt) { return pkt > 255 ? 0 : F.counts[pkt]; }

long long sf_fake_unsupported() { return F.unsupported_seen; }
