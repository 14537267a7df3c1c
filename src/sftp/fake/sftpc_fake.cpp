// Fake SFTP server: the SFTP version 3 responder (filexfer-02 packet format),
// its open-handle table, fault switches and per-packet-type counters.
// Read-only: every request that would change the tree is refused.
#include <cstdio>
#include <cstring>

#include "sftp/fake/sftp_fake.h"

namespace {

constexpr size_t k_path_max = SF_PATH_CAP;  // longest path string a request may carry
constexpr size_t k_handle_len = 8;          // handle strings are 8 bytes, little-endian
constexpr size_t k_read_max = 262144;       // largest READ answered
constexpr size_t k_longname_cap = 320;      // longname text including its NUL

using fh = sf_fake_handle;
static_assert(sizeof(fh{}.path) == k_path_max + 1);

// A request as the framing loop hands it over: type, id and a reader over
// the bytes after the id (INIT: after the type byte).
struct req {
  sf_fake_server *f;
  unsigned char type;
  unsigned id;
  sf_reader body;
};

// ---- reply writers --------------------------------------------------------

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
  if (out->n < at + 4) return;
  sf_buf_patch_u32(out, at, static_cast<unsigned>(out->n - at - 4));
}

void emit_status(sf_buf *out, unsigned id, unsigned code, const char *msg) {
  size_t at = reply_begin(out, SSH_FXP_STATUS, id);
  sf_buf_u32(out, code);
  sf_buf_cstr(out, msg ? msg : "error");
  sf_buf_cstr(out, "en");
  reply_end(out, at);
}

void short_packet(sf_buf *out, unsigned id) { emit_status(out, id, SSH_FX_BAD_MESSAGE, "short packet"); }
void bad_packet(sf_buf *out, unsigned id) { emit_status(out, id, SSH_FX_BAD_MESSAGE, "bad packet"); }

unsigned perms_of(const fnode *n) {
  switch (n->type) {
    case FN_FOLDER: return SF_S_IFDIR | 0755;
    case FN_LINK: return SF_S_IFLNK | 0777;
    default: return SF_S_IFREG | 0644;
  }
}

void put_attrs(const fnode *n, sf_buf *b) {
  unsigned flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  if (n->size >= 0) flags |= SSH_FILEXFER_ATTR_SIZE;
  sf_buf_u32(b, flags);
  if (n->size >= 0) sf_buf_u64(b, static_cast<unsigned long long>(n->size));
  sf_buf_u32(b, perms_of(n));
  unsigned t = n->mtime < 0 ? static_cast<unsigned>(SF_FAKE_DEFAULT_MTIME) : static_cast<unsigned>(n->mtime);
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

// Reads a path string: at most k_path_max bytes, wholly inside the body
// with `after` more bytes behind it. Copies it NUL-terminated into `out`.
bool take_path(sf_reader &rd, size_t after, char (&out)[k_path_max + 1], size_t *len) {
  size_t l = 0;
  const unsigned char *d = rd.str(&l, k_path_max);
  if (!d || rd.left() < after) return false;
  std::memcpy(out, d, l);
  out[l] = '\0';
  *len = l;
  return true;
}

// Reads the handle string (the caller has checked that 12 bytes are left).
bool take_handle(sf_reader &rd, unsigned long long *hv) {
  unsigned len = rd.u32();
  const unsigned char *le = rd.bytes(k_handle_len);
  if (len != k_handle_len || !le) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < k_handle_len; ++i) v |= static_cast<unsigned long long>(le[i]) << (8 * i);
  *hv = v;
  return true;
}

// The path argument at the start of a request of at least `need` body
// bytes, as take_path reads it from `rd`; answers "short packet" or "bad
// packet" and returns false when it is not there.
bool path_arg(const req &r, size_t need, size_t after, sf_buf *out, sf_reader &rd,
              char (&path)[k_path_max + 1], size_t *len) {
  if (r.body.left() < need) {
    short_packet(out, r.id);
    return false;
  }
  if (!take_path(rd, after, path, len)) {
    bad_packet(out, r.id);
    return false;
  }
  return true;
}

// The handle argument at the start of a request of at least `need` body
// bytes (12 or more), with the same answers as path_arg when it is not there.
bool handle_arg(const req &r, size_t need, sf_buf *out, sf_reader &rd, unsigned long long *hv) {
  if (r.body.left() < need) {
    short_packet(out, r.id);
    return false;
  }
  if (!take_handle(rd, hv)) {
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

fh *fake_handle(sf_fake_server &f, unsigned long long hv) {
  for (int i = 0; i < f.nh; ++i)
    if (f.h[i].hv == hv) return &f.h[i];
  return nullptr;
}

void fake_handle_close(sf_fake_server &f, unsigned long long hv) {
  fh *e = fake_handle(f, hv);
  if (!e) return;
  fh *last = &f.h[f.nh - 1];
  if (e != last) *e = *last;
  --f.nh;
}

fh *fake_file_open(sf_fake_server &f, unsigned long long hv, fnode *n, const char *path) {
  if (f.nh == SF_FAKE_MAX_HANDLES) fake_handle_close(f, f.h[0].hv);
  fh *e = &f.h[f.nh++];
  e->hv = hv;
  e->n = n;
  std::snprintf(e->path, sizeof e->path, "%s", path);
  e->is_dir = 0;
  e->next = 0;
  return e;
}

fnode *fake_file_of(sf_fake_server &f, unsigned long long hv) {
  fh *e = fake_handle(f, hv);
  return e && !e->is_dir ? e->n : nullptr;
}

fh *fake_dir_of(sf_fake_server &f, unsigned long long hv) {
  fh *e = fake_handle(f, hv);
  return e && e->is_dir ? e : nullptr;
}

size_t fake_dir_next(const fh *e) { return e->next; }

// ---- requests -------------------------------------------------------------------

void on_init(const req &r, sf_buf *out) {
  sf_reader rd = r.body;
  unsigned v = rd.u32();
  if (!rd.ok()) {
    emit_status(out, 0, SSH_FX_BAD_MESSAGE, "short INIT");
    return;
  }
  r.f->version = v;
  // VERSION carries the version where other replies carry the id.
  size_t at = reply_begin(out, SSH_FXP_VERSION, SF_VERSION);
  reply_end(out, at);
}

void on_open(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  sf_reader rd = r.body;
  if (!path_arg(r, 8, 4, out, rd, path, &pl)) return;
  unsigned pflags = rd.u32();
  if (pflags != 0 && pflags != SSH_FXF_READ) {
    ++r.f->unsupported_seen;
    return emit_status(out, r.id, SSH_FX_PERMISSION_DENIED, "read-only");
  }
  fnode *n = walk(*r.f, path);
  if (!n || n->type == FN_FOLDER) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such file");
  unsigned long long hv = ++r.f->sess_handle;
  fake_file_open(*r.f, hv, n, path);
  emit_handle(out, r.id, hv);
}

void on_close(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  sf_reader rd = r.body;
  if (!handle_arg(r, 12, out, rd, &hv)) return;
  fake_handle_close(*r.f, hv);
  emit_status(out, r.id, SSH_FX_OK, "");
}

void on_read(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  sf_reader rd = r.body;
  if (!handle_arg(r, 24, out, rd, &hv)) return;
  fnode *n = fake_file_of(*r.f, hv);
  if (!n) return emit_status(out, r.id, SSH_FX_FAILURE, "bad file handle");
  long long off = static_cast<long long>(rd.u64());
  size_t want = rd.u32();
  if (want > k_read_max) want = k_read_max;

  // The content is produced straight into the reply behind the header and
  // the string length, both patched once the count is known.
  size_t at = reply_begin(out, SSH_FXP_DATA, r.id);
  size_t dlen_at = out->n;
  sf_buf_u32(out, 0);
  unsigned char *dst = sf_buf_room(out, want);
  if (!dst) return;
  size_t got = file_bytes(n, off, dst, want);
  if (r.f->short_read > 0 && got >= 2) {
    --r.f->short_read;
    --got;
  }
  if (got == 0) {
    sf_buf_cut(out, at);
    return emit_status(out, r.id, SSH_FX_EOF, "eof");
  }
  sf_buf_commit(out, got);
  sf_buf_patch_u32(out, dlen_at, static_cast<unsigned>(got));
  reply_end(out, at);
}

void emit_attrs(sf_buf *out, unsigned id, const fnode *n) {
  size_t at = reply_begin(out, SSH_FXP_ATTRS, id);
  put_attrs(n, out);
  reply_end(out, at);
}

// STAT follows a link in the last segment, LSTAT answers with the link's own
// attributes; a dangling link or a loop answers NO_SUCH_FILE to STAT.
void stat_common(const req &r, sf_buf *out, bool follow) {
  char path[k_path_max + 1];
  size_t pl = 0;
  sf_reader rd = r.body;
  if (!path_arg(r, 4, 0, out, rd, path, &pl)) return;
  fnode *n = follow ? walk(*r.f, path) : walk_nofollow(*r.f, path);
  if (!n) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such file");
  emit_attrs(out, r.id, n);
}

void on_stat(const req &r, sf_buf *out) { stat_common(r, out, true); }
void on_lstat(const req &r, sf_buf *out) { stat_common(r, out, false); }

void on_fstat(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  sf_reader rd = r.body;
  if (!handle_arg(r, 12, out, rd, &hv)) return;
  fnode *n = fake_file_of(*r.f, hv);
  if (!n) return emit_status(out, r.id, SSH_FX_FAILURE, "bad file handle");
  emit_attrs(out, r.id, n);
}

void on_opendir(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  sf_reader rd = r.body;
  if (!path_arg(r, 4, 0, out, rd, path, &pl)) return;
  fnode *n = walk(*r.f, path);
  if (!n || n->type != FN_FOLDER) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such directory");
  unsigned long long hv = ++r.f->sess_handle;
  fake_file_open(*r.f, hv, n, path)->is_dir = 1;
  emit_handle(out, r.id, hv);
}

void on_readdir(const req &r, sf_buf *out) {
  unsigned long long hv = 0;
  sf_reader rd = r.body;
  if (!handle_arg(r, 12, out, rd, &hv)) return;
  fh *e = fake_dir_of(*r.f, hv);
  if (!e) return emit_status(out, r.id, SSH_FX_FAILURE, "bad directory handle");
  const fnode *dir = e->n;
  size_t i = fake_dir_next(e);
  if (i >= static_cast<size_t>(dir->nkids)) return emit_status(out, r.id, SSH_FX_EOF, "end of directory");

  size_t at = reply_begin(out, SSH_FXP_NAME, r.id);
  size_t count_at = out->n;
  sf_buf_u32(out, 0);
  unsigned count = 0;
  for (size_t c = i; c < static_cast<size_t>(dir->nkids); ++c) {
    if (r.f->page != 0 && static_cast<long long>(count) >= r.f->page) break;
    size_t before = out->n;
    const fnode *k = dir->kids[c];
    put_name(k, k->name, std::strlen(k->name), out);
    // Keep each reply within the packet size a client accepts (the same
    // 262144-byte bound the framing applies to requests): a large folder is
    // delivered over several READDIRs instead of one oversized NAME.
    if (count > 0 && !out->oom && out->n - at - 4 > SF_MAX_PACKET) {
      sf_buf_cut(out, before);
      break;
    }
    e->next = c + 1;
    ++count;
  }
  if (count == 0) {
    sf_buf_cut(out, at);
    return emit_status(out, r.id, SSH_FX_EOF, "end of directory");
  }
  sf_buf_patch_u32(out, count_at, count);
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

// The path argument of REALPATH and READLINK, answering "short NAME" or
// "bad NAME" (NAME the request's) when it is not there.
bool name_query_arg(const req &r, const char *what, sf_buf *out, char (&path)[k_path_max + 1], size_t *len) {
  char msg[32];
  if (r.body.left() < 4) {
    std::snprintf(msg, sizeof msg, "short %s", what);
    emit_status(out, r.id, SSH_FX_BAD_MESSAGE, msg);
    return false;
  }
  sf_reader rd = r.body;
  if (!take_path(rd, 0, path, len)) {
    std::snprintf(msg, sizeof msg, "bad %s", what);
    emit_status(out, r.id, SSH_FX_BAD_MESSAGE, msg);
    return false;
  }
  return true;
}

void on_realpath(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!name_query_arg(r, "REALPATH", out, path, &pl)) return;
  if (r.f->no_such > 0) {
    --r.f->no_such;
    return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such file");
  }
  fnode *n = walk(*r.f, path);
  if (!n) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such path");
  // The answer is the path exactly as sent (all its bytes, not the C string).
  emit_one_name(out, r.id, path, pl, n);
}

void on_readlink(const req &r, sf_buf *out) {
  char path[k_path_max + 1];
  size_t pl = 0;
  if (!name_query_arg(r, "READLINK", out, path, &pl)) return;
  fnode *n = walk_nofollow(*r.f, path);
  if (!n) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "no such path");
  if (n->type != FN_LINK) return emit_status(out, r.id, SSH_FX_NO_SUCH_FILE, "not a symlink");
  const char *t = n->target ? n->target : "";
  emit_one_name(out, r.id, t, std::strlen(t), n);
}

void on_write_class(const req &r, sf_buf *out) {
  ++r.f->unsupported_seen;
  emit_status(out, r.id, SSH_FX_OP_UNSUPPORTED, "read-only engine");
}

void on_unknown(const req &r, sf_buf *out) { emit_status(out, r.id, SSH_FX_OP_UNSUPPORTED, "unsupported packet"); }

using handler_fn = void (*)(const req &, sf_buf *);

struct handler_entry {
  unsigned char type;
  handler_fn fn;
};

// Request types of filexfer-02 section 3 and who answers them; every other
// type byte is "unsupported packet".
constexpr handler_entry k_handlers[] = {
    {SSH_FXP_INIT, on_init},           {SSH_FXP_OPEN, on_open},
    {SSH_FXP_CLOSE, on_close},         {SSH_FXP_READ, on_read},
    {SSH_FXP_WRITE, on_write_class},   {SSH_FXP_LSTAT, on_lstat},
    {SSH_FXP_FSTAT, on_fstat},         {SSH_FXP_SETSTAT, on_write_class},
    {SSH_FXP_FSETSTAT, on_write_class}, {SSH_FXP_OPENDIR, on_opendir},
    {SSH_FXP_READDIR, on_readdir},     {SSH_FXP_REMOVE, on_write_class},
    {SSH_FXP_MKDIR, on_write_class},   {SSH_FXP_RMDIR, on_write_class},
    {SSH_FXP_REALPATH, on_realpath},   {SSH_FXP_STAT, on_stat},
    {SSH_FXP_RENAME, on_write_class},  {SSH_FXP_READLINK, on_readlink},
    {SSH_FXP_SYMLINK, on_write_class},
};

void fake_packet(const req &r, sf_buf *out) {
  for (const handler_entry &h : k_handlers) {
    if (h.type == r.type) return h.fn(r, out);
  }
  on_unknown(r, out);
}

}  // namespace

void fake_handles_clear(sf_fake_server &f) {
  std::memset(f.h, 0, sizeof f.h);
  f.nh = 0;
}

int sf_fake_feed(sf_fake_server &f, const unsigned char *in, size_t n, sf_buf *out) {
  if (!f.loaded || !out) return -1;
  sf_reader stream(in, in ? n : 0);
  while (stream.left() >= 5) {
    sf_reader next = stream;
    size_t len = next.u32();
    if (len == 0 || len > SF_MAX_PACKET || next.left() < len) break;
    sf_reader pkt(next.bytes(len), len);
    stream = next;
    req r{};
    r.f = &f;
    r.type = static_cast<unsigned char>(pkt.u8());
    ++f.counts[r.type];
    if (r.type == SSH_FXP_INIT) {
      r.body = pkt;
    } else if (pkt.left() >= 4) {
      r.id = pkt.u32();
      r.body = pkt;
    }
    fake_packet(r, out);
  }
  return 0;
}

int sf_fake_fault(sf_fake_server &f, const char *what, int value) {
  if (!what) return -1;
  if (std::strcmp(what, "page") == 0) f.page = value;
  else if (std::strcmp(what, "no_such") == 0) f.no_such = value;
  else if (std::strcmp(what, "short_read") == 0) f.short_read = value;
  else if (std::strcmp(what, "reset_counts") == 0) {
    f.unsupported_seen = 0;
    std::memset(f.counts, 0, sizeof f.counts);
  } else {
    return -1;
  }
  return 0;
}

long long sf_fake_count(const sf_fake_server &f, unsigned int pkt) { return pkt > 255 ? 0 : f.counts[pkt]; }

long long sf_fake_unsupported(const sf_fake_server &f) { return f.unsupported_seen; }
