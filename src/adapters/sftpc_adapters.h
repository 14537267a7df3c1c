// Helpers shared by the host adapters (the remote-content handler and the
// SFTP folder backend), and their test hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>
#include <mutex>

#include "adapters/sftpc_adapters_pool.h"
#include "base/tw_json.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace sftpc_adapters {

// Longest host kept for an sftp:// address (longer ones are cut): the
// address formats keep a host name of at most 255 bytes, below TW_HOST_MAX.
constexpr size_t k_address_host_max = 255;
// Entries of one backend page at most.
constexpr int k_page_entries = 256;
// Longest configuration text the backend takes, NUL excluded.
constexpr size_t k_cfg_cap = 8192;
constexpr size_t k_name_max = SF_MAX_NAME;
constexpr size_t k_path_max = 1025;
constexpr size_t k_stat_path_max = 2055;
// An sftp:// address of a user and a host whose every byte is
// percent-encoded, a port and a path whose every byte is percent-encoded.
constexpr size_t k_page_locator_max = 7 + 3 * TW_USER_MAX + 1 + 2 + 3 * k_address_host_max + 6 + 1 + 3 * k_path_max;

// The texts of one page item, valid until the next page.
struct page_strings {
  char name[k_name_max + 1];
  char path[k_path_max + 1];
  char locator[k_page_locator_max + 1];
};

// The listing the backend's pages of one folder come from: started at the
// folder's first page (or when a page names another folder) and taken on
// as later pages ask for more, a copy of the client listing's final items.
// Heap memory in proportion to what was listed; released at the next
// listing or the close.
struct list_cache {
  unsigned char *items = nullptr;  // nitems sf_list_item records
  char *text = nullptr;            // their names and paths
  long nitems = 0;
  size_t textn = 0;
  unsigned gen = 0;       // the client listing it copies (sf_listing::gen)
  bool complete = false;  // the end of the folder was reached
  char path[SF_PATH_CAP] = "";
};

// The handler's last listing document that did not fit its caller's
// buffer, kept for an immediate retry with the same settings and folder
// until `until_ms` (the monotonic clock); it is named by a keyed digest of
// the settings text and the folder, never by the settings themselves.
struct doc_memo {
  char *doc = nullptr;
  size_t len = 0;  // without its NUL
  unsigned long long until_ms = 0;
  unsigned char key[32] = {};
  unsigned char tag[32] = {};
};

// Everything the two host records keep between calls: the identifiers
// handed out, the handler's document awaiting a bigger buffer, and the
// backend's session, address configuration, listing cache and returned
// texts. Large (the page texts): never on a stack. The host's calls work on
// one default instance. Of the handler's state only the identifiers and the
// kept document are here (each of its operations has its own lease), both
// safe from any thread, so it may run on any thread beside the backend.
struct adapter_state {
  std::atomic<uint64_t> ids{0};                // identifiers handed out
  std::mutex memo_lock;                        // guards memo: handler calls may overlap
  doc_memo memo;                               // the handler's document awaiting a bigger buffer
  pool_lease b_src;                            // the backend's open source
  char b_err[SF_ERR_CAP] = {};                 // the client's message of its last failure
  // What b_locator needs of the last configuration given to b_open. Only
  // the members that name the address are kept; the password and key are
  // never stored.
  char cfg_cache[k_cfg_cap] = {};
  list_cache list;
  page_strings pg[k_page_entries] = {};
  char cur[32] = {};
  char stat_path[k_stat_path_max + 1] = {};
  char stat_name[k_name_max + 1] = {};
  ~adapter_state();
};

// The default instance, built in static storage by the first call
// (thread-safely; tw_default_instance).
adapter_state &adapters_default();

// Reads a handler or backend settings text through the client's one reader:
// the client's members, "HostName" of at most `host_max` bytes (`host_too_long`,
// when given, is the message for a longer one), "Path" and "ID" strings and
// "IdleKeepMs". 0, or -1 with the message naming the member in `msg`.
int adapter_login_read(const char *json, size_t host_max, const char *host_too_long, sf_login *out, char *msg,
                       size_t cap);
// adapter_login_read of a document already parsed.
int adapter_login_from(const tw_json::Value &doc, size_t host_max, const char *host_too_long, sf_login *out,
                       char *msg, size_t cap);

// Takes a session of the adapters' pool for a login read by
// adapter_login_read into `lease` (its connection kept for the login's
// "IdleKeepMs" when the lease ends) and connects it with the time-out
// `timeout_ms`: the client's code, recorded on the leased session; -13 with
// no session leased when memory ran out.
int connect_login(pool_lease &lease, sf_login &l, int timeout_ms);

// Runs op(), which returns a negative value on failure with the client's
// code set. When the session came from a kept connection and op failed for
// the network, that connection was dead: connects afresh once with the same
// settings and runs op() again, so that the caller never sees the failure.
template <class Op>
int on_session(sf_session &s, Op op) {
  bool reused = sftpc_take_reused(s);
  int rc = op();
  if (rc >= 0 || !reused || sf_code(s) != TWSFTPC_E_NETWORK) return rc;
  if (sftpc_reconnect(s) != 0) return -1;
  return op();
}

// The port a settings or configuration object names in "ServerPort"
// (settings_port): an integer or a string of digits; `dflt` when absent or
// ""; -1 (refused as out of range) for anything outside 0 to 65535 and for
// any other type.
int read_port(const tw_json::Value &obj, int dflt);

// The string value of the first member `name` of `obj`, or nullptr.
const char *member_string(const tw_json::Value &obj, const char *name);

// Writes the address "sftp://[USER@]HOST[:PORT]/PATH" into `out` (n bytes,
// NUL included) when it fits whole; otherwise `out` holds "" (never a cut
// address). RFC 3986: every byte of the user and path outside the
// unreserved set (and '/' in the path) is percent-encoded, so '#', '?', '%',
// spaces and non-ASCII bytes decode back to the exact name; a host holding
// ':' (an IPv6 literal) is written in brackets; the port only when it is
// neither 0 nor the default; no password ever. Returns the address's length
// without its NUL: it fitted when that is below n.
size_t format_address(char *out, size_t n, const char *host, int port, const char *path,
                      const char *user = nullptr);

// The identifier a validation hands out for random `seed` (its first eight
// bytes) and counter value `c` (the last eight): 36 lowercase characters of
// a version-4 UUID form, plus NUL.
void make_id(uint64_t seed, uint64_t c, char out[37]);

// Client result code (0 to -13) to handler code; anything else is a
// configuration fault.
int to_twrch(int c);

// Client result code to framework code for open and list, and for stat
// (where a reply too long for the stat buffer is an invalid argument).
int to_ffa(int c);
int to_ffa_stat(int c);

// The configuration text the SFTP backend keeps for its locators.
const char *backend_cfg_cache();

// The client's message of the backend's last failed open or listing ("" when
// there was none): the framework's codes are coarser, and its session is the
// backend's own. Owned by the backend, valid until its next operation.
const char *backend_last_error();

// The sftp:// address fields of a configuration: `host` (cut to
// k_address_host_max bytes), `user`, `port` (read_port, 0 when absent), `root`
// ("/" by default).
struct sfcfg {
  char host[k_address_host_max + 1];
  char user[TW_USER_MAX + 1];  // "UserName" ("" when absent), cut to TW_USER_MAX bytes
  int port;
  char root[SF_ROOT_MAX + 1];
};

}  // namespace sftpc_adapters
