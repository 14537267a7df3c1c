// The in-process fake SFTP server: a responder over a tree described in JSON,
// with fault switches and per-packet-type counters. It answers whole request
// packets with reply bytes and uses only the SFTP wire helpers and the JSON
// reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sftp/proto/sftp_proto.h"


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

constexpr int SF_FAKE_MAX_HANDLES = 64;   // open handles before the oldest is evicted
constexpr int SF_FAKE_SEGMENT_MAX = 256;  // longest path segment that can match
constexpr int SF_FAKE_LINK_BUDGET = 40;   // links followed per path resolution (Linux's MAXSYMLINKS)
// Largest file the tree may state, and where a file without a stated size
// ends (4 TiB): long enough for any stream a test interrupts, never endless.
constexpr long long SF_FAKE_SIZE_MAX = 1LL << 42;
constexpr long long SF_FAKE_DEFAULT_MTIME = 1600000000;  // a node's time when the tree gives none


// One open handle of the responder: a file or a folder being listed.
struct sf_fake_handle {
  unsigned long long hv;
  fnode *n;
  char path[SF_PATH_CAP + 1];
  int is_dir;
  size_t next;  // a folder's next child to list
};

// One fake server: its tree, fault switches, counters and open handles. A
// plain record (all zero: nothing loaded) that can exist many times; every
// function of the fake server takes the one it works on. It owns the tree.
struct sf_fake_server {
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
  sf_fake_handle h[SF_FAKE_MAX_HANDLES];
  int nh;
};

// Answers every whole request packet in `in` (n bytes) with its reply bytes
// appended to `out`: 0, or -1 when no tree is loaded.
int sf_fake_feed(sf_fake_server &f, const unsigned char *in, size_t n, sf_buf *out);
// Loads the tree document, replacing any tree: 0, or -1 (nothing loaded)
// when it is not a valid tree.
int sf_fake_start(sf_fake_server &f, const char *tree_json);
// Releases the tree and the handles; the record is all zero again.
void sf_fake_stop(sf_fake_server &f);
// Sets a fault switch ("page", "no_such", "short_read") or resets the
// counters ("reset_counts"): 0, or -1 for an unknown name.
int sf_fake_fault(sf_fake_server &f, const char *what, int value);
// Requests of packet type `pkt` seen since the load or the last reset.
long long sf_fake_count(const sf_fake_server &f, unsigned int pkt);
int sf_fake_loaded(const sf_fake_server &f);
long long sf_fake_unsupported(const sf_fake_server &f);
// Resolves `path` (normalised first), following every link met on the way as
// a file system does (a relative target counts from the link's folder), at
// most SF_FAKE_LINK_BUDGET links in all; NULL when not found, for a dangling
// or empty target and for a loop or a chain longer than the budget. The node
// is owned by the tree.
fnode *walk(const sf_fake_server &f, const char *path);
// The same walk without following a link in the last segment (lstat): such
// a link is itself the result; links before it are followed.
fnode *walk_nofollow(const sf_fake_server &f, const char *path);
// Copies up to `cap` content bytes from offset `off`; returns the count
// (0 at or past the end, and for a negative offset). A file without a stated
// size ends at SF_FAKE_SIZE_MAX.
size_t file_bytes(fnode *n, long long off, unsigned char *out, size_t cap);
// Frees a node, its whole subtree and its strings.
void node_free(fnode *n);
// Empties the responder's handle table (every tree load does).
void fake_handles_clear(sf_fake_server &f);
