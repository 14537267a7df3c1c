// Fake SFTP server: the remote tree it answers from — loading the tree
// document, path resolution and the generated-content rule.
#include <cstdlib>
#include <cstring>

#include "sftp/fake/sftp_fake.h"
#include "base/tw_json.h"

namespace {


char *str_dup_n(const char *s, size_t n) {
  char *d = static_cast<char *>(std::malloc(n + 1));
  if (!d) return nullptr;
  if (n) std::memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

// A node with a copy of `name`; NULL when either allocation fails.
fnode *node_new(const char *name, size_t namelen, int type) {
  fnode *n = static_cast<fnode *>(std::calloc(1, sizeof(fnode)));
  if (!n) return nullptr;
  n->name = str_dup_n(name, namelen);
  if (!n->name) {
    std::free(n);
    return nullptr;
  }
  n->type = type;
  n->size = -1;
  n->mtime = SF_FAKE_DEFAULT_MTIME;
  return n;
}

// Frees one node's own storage (not its children).
void node_free_one(fnode *n) {
  std::free(n->name);
  std::free(n->text);
  std::free(n->target);
  std::free(n->kids);
  std::free(n);
}

int add_kid(fnode *parent, fnode *kid) {
  if (parent->nkids == parent->kcap) {
    int ncap = parent->kcap ? parent->kcap * 2 : 4;
    if (ncap <= parent->kcap) return -1;
    void *p = std::realloc(parent->kids, sizeof(fnode *) * static_cast<size_t>(ncap));
    if (!p) return -1;
    parent->kids = static_cast<fnode **>(p);
    parent->kcap = ncap;
  }
  parent->kids[parent->nkids++] = kid;
  kid->parent = parent;
  return 0;
}

int reg(sf_fake_server &F, fnode *n) {
  if (F.nbyid == F.byid_cap) {
    size_t ncap = F.byid_cap ? F.byid_cap * 2 : 64;
    void *p = std::realloc(F.byid, sizeof(fnode *) * ncap);
    if (!p) return -1;
    F.byid = static_cast<fnode **>(p);
    F.byid_cap = ncap;
  }
  n->fileid = F.next_id++;
  F.byid[F.nbyid++] = n;
  return 0;
}

void fake_reset(sf_fake_server &F) {
  node_free(F.root);
  std::free(F.byid);
  std::memset(&F, 0, sizeof F);
}

bool nonneg_integer(const tw_json::Value *v, long long *out) {
  if (!v || !v->IsInt64()) return false;
  long long x = v->GetInt64();
  if (x < 0) return false;
  *out = x;
  return true;
}

// A "size" member, when there is one, must be an integer from 0 to
// SF_FAKE_SIZE_MAX: anything else would leave the file without an end.
bool size_member_ok(const tw_json::Value *size, long long *out, bool *sized) {
  *sized = false;
  if (!size) return true;
  if (!nonneg_integer(size, out) || *out > SF_FAKE_SIZE_MAX) return false;
  *sized = true;
  return true;
}

// Builds one element of a "children" (or "root") array under `parent`.
// Returns the new node, or NULL when the element is unusable or memory ran out.
fnode *fake_build(sf_fake_server &F, fnode *parent, const tw_json::Value &e) {
  if (!e.IsObject() || e.MemberCount() == 0) return nullptr;
  const tw_json::Value *name = tw_json::member(e, "name");
  if (!name || !name->IsString()) return nullptr;
  const tw_json::Value *children = tw_json::member(e, "children");
  const tw_json::Value *text = tw_json::member(e, "text");
  const tw_json::Value *size = tw_json::member(e, "size");
  const tw_json::Value *mtime = tw_json::member(e, "mtime");
  const tw_json::Value *target = tw_json::member(e, "target");

  int type = FN_FILE;
  if (children && children->IsArray()) type = FN_FOLDER;
  else if (target) type = FN_LINK;

  long long v = 0;
  bool sized = false;
  if (!size_member_ok(size, &v, &sized)) return nullptr;
  fnode *n = node_new(name->GetString(), name->GetStringLength(), type);
  if (!n) return nullptr;
  if (sized) n->size = v;
  if (nonneg_integer(mtime, &v)) n->mtime = v;
  if (target && target->IsString()) {
    n->target = str_dup_n(target->GetString(), target->GetStringLength());
    if (!n->target) {
      node_free_one(n);
      return nullptr;
    }
    n->type = FN_LINK;
  }
  if (text && text->IsString()) {
    n->text = str_dup_n(text->GetString(), text->GetStringLength());
    if (!n->text) {
      node_free_one(n);
      return nullptr;
    }
    n->textn = text->GetStringLength();
    if (!sized) n->size = static_cast<long long>(n->textn);
  }
  if (add_kid(parent, n) != 0) {
    node_free_one(n);
    return nullptr;
  }
  // From here on the node belongs to the tree and is freed with it.
  if (reg(F, n) != 0) return nullptr;
  if (n->type == FN_FOLDER) n->build_src = children;
  return n;
}

// Builds the whole tree below `root` depth-first in document order. Iterative
// (the pending array of each folder is kept in the node while it is built),
// so a deeply nested document cannot exhaust the stack.
int fake_build_kids(sf_fake_server &F, fnode *root, const tw_json::Value &arr) {
  root->build_src = &arr;
  fnode *cur = root;
  while (cur) {
    const tw_json::Value *src = static_cast<const tw_json::Value *>(cur->build_src);
    size_t i = static_cast<size_t>(cur->nkids);  // every built element became a kid
    if (src && src->IsArray() && i < src->Size()) {
      fnode *k = fake_build(F, cur, (*src)[static_cast<rapidjson::SizeType>(i)]);
      if (!k) return -1;
      if (k->build_src) cur = k;
      continue;
    }
    cur->build_src = nullptr;
    cur = cur == root ? nullptr : cur->parent;
  }
  return 0;
}

fnode *first_kid_named(const fnode *n, const char *seg, size_t seglen) {
  for (int i = 0; i < n->nkids; ++i) {
    const fnode *k = n->kids[i];
    if (std::strlen(k->name) == seglen && std::memcmp(k->name, seg, seglen) == 0) return n->kids[i];
  }
  return nullptr;
}

// The walk of both resolvers, from `start` (the root for an absolute path,
// a link's folder for a relative target) through the segments of `path`.
// Links met on the way are followed as a POSIX file system follows them (a
// relative target counts from the link's folder); the last segment's link
// only when `follow_last`. `budget` bounds the links followed in total, nested
// resolutions included: a walk that needs more (a loop, a long chain) fails as
// a dangling target does, the way a server's ELOOP and ENOENT both answer
// NO_SUCH_FILE.
fnode *walk_from(const sf_fake_server &F, fnode *start, const char *path, bool follow_last, int *budget) {
  if (!F.loaded || !F.root || !start) return nullptr;
  char norm[SF_PATH_CAP];
  // Normalising collapses slashes and bounds the length; a relative path
  // keeps its start folder.
  if (sf_norm_path(path, norm, sizeof norm) != 0) return nullptr;
  fnode *cur = path[0] == '/' ? F.root : start;
  const char *p = norm + 1;
  while (*p) {
    const char *slash = std::strchr(p, '/');
    size_t seglen = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (seglen > static_cast<size_t>(SF_FAKE_SEGMENT_MAX)) return nullptr;
    if (cur->type != FN_FOLDER || cur->nkids == 0) return nullptr;
    fnode *k = first_kid_named(cur, p, seglen);
    if (!k) return nullptr;
    p += seglen;
    if (*p == '/') ++p;
    if (k->type == FN_LINK && (follow_last || *p)) {
      if (!k->target || !k->target[0] || *budget <= 0) return nullptr;
      --*budget;
      k = walk_from(F, cur, k->target, true, budget);
      if (!k) return nullptr;
    }
    cur = k;
  }
  return cur;
}

}  // namespace

void node_free(fnode *n) {
  // Post-order through the parent links, detaching each child as it is
  // entered: no recursion and no extra memory.
  fnode *top = n;
  fnode *cur = n;
  while (cur) {
    if (cur->nkids > 0) {
      cur = cur->kids[--cur->nkids];
      continue;
    }
    fnode *up = cur == top ? nullptr : cur->parent;
    node_free_one(cur);
    cur = up;
  }
}

int sf_fake_loaded(const sf_fake_server &F) { return F.loaded; }

fnode *walk(const sf_fake_server &F, const char *path) {
  int budget = SF_FAKE_LINK_BUDGET;
  return walk_from(F, F.root, path, true, &budget);
}

fnode *walk_nofollow(const sf_fake_server &F, const char *path) {
  int budget = SF_FAKE_LINK_BUDGET;
  return walk_from(F, F.root, path, false, &budget);
}

size_t file_bytes(fnode *n, long long off, unsigned char *out, size_t cap) {
  if (!n || !out || off < 0) return 0;
  if (n->text) {
    if (static_cast<unsigned long long>(off) >= n->textn) return 0;
    size_t left = n->textn - static_cast<size_t>(off);
    size_t k = left < cap ? left : cap;
    std::memcpy(out, n->text + off, k);
    return k;
  }
  // A file whose size is not stated still ends: at SF_FAKE_SIZE_MAX.
  const long long end = n->size >= 0 ? n->size : SF_FAKE_SIZE_MAX;
  if (off >= end) return 0;
  size_t k = cap;
  unsigned long long left = static_cast<unsigned long long>(end - off);
  if (left < k) k = static_cast<size_t>(left);
  // byte(p) = (7p + floor(p / 256) + 31 * fileid) mod 256, produced a
  // 256-byte block at a time so the inner loop has a constant addend.
  const uint8_t idpart = static_cast<uint8_t>(31u * static_cast<unsigned>(n->fileid & 0xff));
  unsigned long long p = static_cast<unsigned long long>(off);
  size_t done = 0;
  while (done < k) {
    size_t in_block = 256 - static_cast<size_t>(p & 0xff);
    size_t m = k - done < in_block ? k - done : in_block;
    const uint8_t add = static_cast<uint8_t>((p >> 8) + idpart);
    uint8_t seven = static_cast<uint8_t>(7u * static_cast<unsigned>(p & 0xff));
    unsigned char *o = out + done;
    for (size_t j = 0; j < m; ++j) o[j] = static_cast<uint8_t>(seven + 7u * j + add);
    done += m;
    p += m;
  }
  return k;
}

int sf_fake_start(sf_fake_server &F, const char *tree_json) {
  fake_reset(F);
  if (!tree_json) return -1;
  int rc = -1;
  {
    tw_json::Document doc;
    if (!tw_json::parse(tree_json, doc, true)) return -1;
    if (!doc.IsObject() || doc.MemberCount() == 0) return -1;
    const tw_json::Value *root = tw_json::member(doc, "root");
    if (!root || !root->IsArray()) return -1;
    F.root = node_new("", 0, FN_FOLDER);
    if (!F.root) return -1;
    if (reg(F, F.root) != 0) {
      fake_reset(F);
      return -1;
    }
    fake_handles_clear(F);
    rc = fake_build_kids(F, F.root, *root);
  }
  if (rc != 0) {
    fake_reset(F);
    return -1;
  }
  F.loaded = 1;
  return 0;
}

void sf_fake_stop(sf_fake_server &F) {
  fake_reset(F);
  fake_handles_clear(F);
}
