// Internal interface of the SFTP client units (sftpc_util, sftpc_client*,
// sftpc_io); the host adapters use it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/limits.h"
#include "base/record.h"
#include "base/text.h"
#include "base/tw_json.h"
#include "base/wipe.h"
#include "sftp/fake/sftp_fake.h"
#include "sftp/proto/sftp_proto.h"
#include "ssh/twsshc.h"
#include "twsftpc.h"

struct sf_session;

// ---- error slot (sftpc_util) ---------------------------------------------
// Each session keeps its own last message and code.

void sf_set_error(sf_session &s, const char *fmt, ...) SF_PRINTF(2, 3);
// Records the message and `code` as the session's last failure; returns code.
int sf_fail(sf_session &s, int code, const char *fmt, ...) SF_PRINTF(3, 4);
const char *sf_error(const sf_session &s);
int sf_code(const sf_session &s);
void sf_set_code(sf_session &s, int code);  // "last code set to 0" and friends; message kept

// Keeps the code and message in the session's error slot across a call that
// may overwrite them: they are put back when the keeper leaves scope.
struct keep_error {
  sf_session &s;
  int code;
  char msg[SF_ERR_CAP];
  explicit keep_error(sf_session &s);
  ~keep_error();
  keep_error(const keep_error &) = delete;
  keep_error &operator=(const keep_error &) = delete;
};

// ---- text helpers (sftpc_util) ------------------------------------------

void sf_sha256_hex(const void *d, size_t n, char *out, int cap);

// ---- keyed digests of what the adapters keep (sftpc_util) ------------------
// What is kept to be recognised later is named by a keyed digest, never kept
// as text: a fresh random key (0, or -1 when the random source failed); the
// HMAC-SHA-256 under it of two texts, each with its length (NULL reads as
// ""); equality of two digests in constant time; the monotonic clock.
int sf_random_key(unsigned char key[32]);
void sf_texts_tag(const unsigned char key[32], const char *a, const char *b, unsigned char out[32]);
bool sf_tag_eq(const unsigned char a[32], const unsigned char b[32]);
unsigned long long sf_now_ms();

// ---- limits and defaults of the client --------------------------------------

constexpr int SF_DEFAULT_PORT = 22;
constexpr int SF_DEFAULT_TIMEOUT_MS = 15000;  // connect and reply time-out when none is given
constexpr int SF_DEFAULT_PIPELINE = 16;       // READ requests in flight by default
constexpr int SF_DEFAULT_IDLE_KEEP_MS = 10000;  // how long a host operation's connection is kept
// How long a read whose connection was lost may spend getting it back.
constexpr int SF_DEFAULT_RESUME_MS = 30000;
// Read-ahead of a handle read sequentially: bytes asked for beyond the
// current call. What is in flight grows with the measured bandwidth x round
// trip up to this bound (16 MiB fills a 50 ms link at 300 MB/s; the bytes
// wait in the kernel's socket buffers and the channel's receive buffer, so
// the process stays far below 32 MiB while streaming).
constexpr int SF_READ_AHEAD_MAX = 16 << 20;
// The least a stream keeps in flight (the setting permitting): what a fixed
// pipeline of 64 READs of 32 KiB keeps, so no pattern of calls leaves less
// on the wire than a plain pipelined client does. A stream also starts here,
// or from the window an earlier stream on the connection reached.
constexpr int SF_READ_AHEAD_MIN = 64 * SF_READ_CHUNK;
// A file no larger than this (and than the first window) is asked for whole
// as soon as it is opened; a larger one gets one READ at its start.
constexpr int SF_OPEN_WHOLE_MAX = 256 << 10;
constexpr int SF_STREAM_REQS = 512;           // READs of one stream in flight at most
constexpr int SF_OWED_MAX = 1024;             // abandoned READs whose answers are awaited
// Largest READ asked for when the server's limits allow more than 32 KiB.
constexpr int SF_READ_BIG = 262144 - 1024;

// ---- session record (sftpc_client) ---------------------------------------

enum class sf_mode : int { ssh = 0, fake = 1 };

struct sf_handle {
  int used;
  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn;
  char path[SF_PATH_CAP];
  long long size;
  long long mtime;
  int past_size;  // reads go on to the server's EOF whatever the size at open
};

// One READ of the read stream in flight or answered and not yet delivered.
struct sf_req {
  unsigned id = 0;
  long long off = 0;
  int len = 0;
  int state = 0;    // sf_req_wait, sf_req_data or sf_req_status (sftpc_io)
  int n = 0;        // data bytes of a DATA answer
  int taken = 0;    // of them handed to callers
  unsigned st = 0;  // code of a STATUS answer
  int direct = 0;   // the data went straight into the current call's buffer
  long long sent_us = 0;
  secret_buf data;  // the answer's bytes when they could not go straight to a caller
};

// The READs of the handle being read: in flight in offset order, with what
// the read-ahead learnt of the link. A call that does not start where the
// last one ended abandons them.
struct sf_stream {
  int hidx = 0;             // handle index 1..64 the READs belong to; 0 none
  long long next_off = -1;  // where a sequential call starts
  long long req_off = 0;    // offset of the next READ to send
  int head = 0;             // ring of requests in flight
  int count = 0;
  sf_req q[SF_STREAM_REQS];
  int sequential = 0;       // read-ahead allowed: the handle is read in order
  int grown = 0;            // data came from beyond the size saved at open
  int at_eof = 0;           // the last call ended at the EOF
  long long unit = 0;       // length of the caller's calls, read-ahead requests fit them
  long long unit_base = 0;
  long long window = 0;     // read-ahead bytes allowed beyond the current call
  long long rtt_us = -1;    // least answer latency seen
  long long mark_us = 0;    // start of the current rate measurement
  long long mark_bytes = 0;
  long long bytes = 0;      // data bytes answered on this stream
  long long start_off = 0;  // where the stream's run of calls began
  int calls = 0;            // calls served since the stream started
  int declared = 0;         // the caller said it reads the handle in order
  // Length of the last run given up with read-ahead unused (0: none): a
  // handle read in runs like it is not read ahead far beyond where that run
  // stopped until it goes past it.
  long long run_hint = 0;
};

// Ids of READs abandoned while in flight: their answers are consumed where
// they arrive and never taken for another request's.
struct sf_owed {
  unsigned id[SF_OWED_MAX] = {};
  int n = 0;
};

// What a connect saved and a reconnect reuses. It holds the password and the
// key text, so every copy lives in a wiped<sf_settings> (a temporary one on
// the heap: sf_settings_new); replacing it overwrites every byte of the old one.
struct sf_settings {
  char host[TW_HOST_MAX + 1];
  int port;
  char user[TW_USER_MAX + 1];
  char pass[TW_SECRET_MAX + 1];
  char keypem[TW_KEY_TEXT_MAX + 1];
  char keypass[TW_SECRET_MAX + 1];  // passphrase of an encrypted keypem
  char pin[TW_PIN_MAX + 1];
  int timeout_ms = SF_DEFAULT_TIMEOUT_MS;
  // Budget of a read's resume after its connection was lost; 0: none. Not
  // part of the connection: a kept connection serves any value.
  int resume_ms = SF_DEFAULT_RESUME_MS;
};

// A wiped copy of settings on the heap, so that no call stacks the key text;
// nullptr when memory ran out.
using sf_settings_ptr = std::unique_ptr<wiped<sf_settings>>;
sf_settings_ptr sf_settings_new();

// Connects session `s` with every login field of `st`, the key's passphrase
// included (the exported connect has no argument for it); used by the
// adapters. `st` may not be the session's own saved settings.
int sftpc_connect_settings(sf_session &s, const sf_settings &st);

// The live session: from a connect to the session's end.
struct sf_live {
  int connected = 0;
  int chan = -1;
  unsigned version = 0;
  unsigned next_id = 1;
  sf_handle h[SF_MAX_HANDLES] = {};
  int nh = 0;
  long long frames = 0;  // SFTP packets sent in this session
  int last_depth = 0;    // READ requests of the last batch
  int has_limits = 0;    // the server offers "limits@openssh.com"
  int max_read = 0;      // largest READ it serves (0: not asked yet, 32768 without limits)
  unsigned limits_id = 0;  // id of the limits request whose answer is awaited
  sf_stream rs;
  sf_owed owed;
  char lost[SF_ERR_CAP] = {};  // why the channel timed out mid-exchange ("" while usable)
  const char *auth = nullptr;  // the login method that succeeded (static text)
};

// One received reply; `body` holds the whole packet (length, type, rest) and
// `rd` reads it from behind the id.
struct sf_rep {
  unsigned id;
  unsigned char type;
  sf_buf body;
  sf_reader rd;
};

// One listed entry, typed: everything the listing JSON shows of it. Its
// name and path (the exact bytes the server sent, NUL-terminated) are in the
// listing's text.
struct sf_list_item {
  size_t name_at;      // offset of the name in the listing's text
  size_t path_at;      // offset of the full path
  long long size;      // -1: not shown (not given, or a dangling link)
  long long mtime_ms;  // -1: not given
  bool is_dir;
  bool dangling;       // a link whose target cannot be reached
  bool is_link;        // a symbolic link (shown with its target's attributes unless dangling)
  // A link whose target's STAT is not answered yet (1: still to be sent,
  // 2: sent); 0 once the item is final.
  unsigned char link;
};

// Bounds of a listing's requests in flight: READDIRs on the folder's handle
// grow from SF_DIR_START while the answers come back full, up to
// SF_DIR_REQS; the STATs of its links go out in bursts of at most
// SF_LINK_REQS. Each READDIR answer is at most one packet, so what waits in
// memory stays below SF_DIR_REQS packets.
constexpr int SF_DIR_START = 3;
constexpr int SF_DIR_REQS = 32;
constexpr int SF_LINK_REQS = 256;
// What a listing cut short by its caller's cancel returns.
constexpr int SF_LIST_CANCELLED = -100;

// One READDIR sent on the folder's handle, and its answer once it came
// (answers are taken in the order the requests were sent).
struct sf_dir_req {
  unsigned id = 0;
  bool answered = false;
  sf_rep rep{};
};

// One link STAT in flight: its id and the item it resolves.
struct sf_link_req {
  unsigned id = 0;
  int item = 0;
};

// A listing under way: the folder's handle, the READDIRs in flight or
// answered and not yet taken, the link STATs in flight. Between the calls
// that continue it nothing of it is in flight (answers that came are kept),
// so other requests on the session meet no answer of the listing.
struct sf_dir_walk {
  bool open = false;  // the folder's handle is open and its end not reached
  bool eof = false;   // an answer said EOF: no more READDIRs
  unsigned char hv[SF_MAX_HANDLE] = {};
  unsigned hvn = 0;
  char dir[SF_PATH_CAP] = {};
  sf_dir_req q[SF_DIR_REQS];  // ring, in the order sent
  int head = 0;
  int count = 0;
  int window = SF_DIR_START;  // READDIRs to keep in flight
  unsigned best = 0;          // most entries one answer carried
  int base = 0;               // items listed when the current call began
  sf_link_req links[SF_LINK_REQS];
  int nlinks = 0;
  int link_scan = 0;   // items before it have had their STAT sent
  int ready = 0;       // leading items that are final
  int link_fail = -1;  // item of the last failed link recorded
  // A failure met in an answer, reported once the items before it are
  // final (as a request at a time would have resolved their links first).
  int fail_code = 0;
  char fail_msg[SF_ERR_CAP] = {};
  sf_dir_walk() = default;
  ~sf_dir_walk();
  sf_dir_walk(const sf_dir_walk &) = delete;
  sf_dir_walk &operator=(const sf_dir_walk &) = delete;
};

// The last listing: from twsftpc_list to the next one or the session's end.
struct sf_listing {
  char path[SF_PATH_CAP] = {};  // the folder as the server resolved it
  sf_buf items = {};            // nitems sf_list_item records
  sf_buf text = {};             // the items' names and paths
  // {"path":...,"items":[...]}: written when the listing completes, or on
  // request for one that failed part-way (then without its closing "]}").
  sf_buf json = {};
  int nitems = 0;
  bool started = false;  // the folder was opened: items are being added
  bool complete = false;  // the end of the folder was reached
  unsigned gen = 0;       // which listing of the session this is (counts up)
  sf_dir_walk walk;

  sf_listing() = default;
  ~sf_listing() {
    sf_buf_free(&items);
    sf_buf_free(&text);
    sf_buf_free(&json);
  }
  sf_listing(const sf_listing &) = delete;
  sf_listing &operator=(const sf_listing &) = delete;
};

// Lists folder `path` on session `s` (the work of twsftpc_list): the entry
// count, or the failure code recorded.
int sftpc_list(sf_session &s, const char *path);
// The two halves of sftpc_list, for a caller that takes a folder a page at a
// time. sftpc_list_open resolves and opens folder `path` and starts the
// listing: 0, or the failure code recorded. sftpc_list_more goes on until at
// least `want` items are final (want <= 0: to the end of the folder), the
// end of the folder, or *cancel (when given) becomes non-zero, checked
// between answers: the number of final items (the entry count once the
// listing is complete), SF_LIST_CANCELLED with the listing given up, or the
// failure code recorded. Nothing of the listing is in flight when it returns.
int sftpc_list_open(sf_session &s, const char *path);
int sftpc_list_more(sf_session &s, int want, volatile int *cancel);
// Gives up a listing under way: its handle is closed, answers still owed are
// consumed where they arrive. The items already final stay.
void sftpc_list_abandon(sf_session &s);
// Item `i` of a listing, or nullptr when there is none.
const sf_list_item *sftpc_list_item(const sf_listing &l, int i);
// The name and the full path of an item (exact bytes, owned by the listing).
const char *sftpc_item_name(const sf_listing &l, const sf_list_item &it);
const char *sftpc_item_path(const sf_listing &l, const sf_list_item &it);
// Appends the item's JSON object to `b` (the form it has in the listing JSON).
void sftpc_item_put_json(const sf_listing &l, const sf_list_item &it, sf_buf *b);

// What is remembered of the last listing once its session has ended: the
// folder and the hidden entries left out. From one listing's OPENDIR to the
// next; the end of a session does not end it.
struct sf_list_memo {
  char path[SF_PATH_CAP];
  int nhidden;
};

// A finished session kept open for the next connect with the same settings
// until `until_ms` (steady clock, milliseconds): the live session as it
// ended, looking closed meanwhile. Only a digest of those settings under a
// key of its own is kept, never the secrets themselves; the key and digest
// are wiped when the record ends, its live part cleans itself.
struct sf_kept {
  int active = 0;
  unsigned long long until_ms = 0;
  unsigned char key[32] = {};
  unsigned char tag[32] = {};
  sf_live live;
  sf_kept() = default;
  ~sf_kept() {
    tw_wipe(key, sizeof key);
    tw_wipe(tag, sizeof tag);
  }
  sf_kept(const sf_kept &) = delete;
  sf_kept &operator=(const sf_kept &) = delete;
};

// The caller's callbacks for trust and login, kept until replaced.
struct sf_trust_hooks {
  twsftpc_hostkey_cb hostkey = nullptr;
  void *hostkey_ctx = nullptr;
  twsftpc_prompt_cb prompt = nullptr;
  void *prompt_ctx = nullptr;
  twsftpc_key_cb keys = nullptr;
  twsftpc_sign_cb sign = nullptr;
  void *sign_ctx = nullptr;
};

// Used by the unit tests only: copy every packet handed to the transport into
// `capture`, and (with `swallow`) answer nothing in fake mode, so that a test
// can queue exact reply bytes with sftpc_test_inject().
struct sftpc_test_hooks {
  sf_buf *capture = nullptr;
  int swallow = 0;
  // With `swallow`: called with each packet sent, so a scripted server can
  // queue its answer (sftpc_test_inject) as the request goes out.
  void (*on_send)(void *ctx, const unsigned char *pkt, size_t n) = nullptr;
  void *on_send_ctx = nullptr;
};

// Longest texts the SSH client hands out for the session JSON.
constexpr size_t SF_NEG_TEXT_MAX = 383;
constexpr size_t SF_FP_TEXT_MAX = 79;
// Every byte of a string may be written as a six-byte \u00XX escape; the rest
// is the fixed keys, punctuation and numbers. The buffer holds the largest
// session JSON whole, so the text handed out is always complete JSON.
constexpr size_t SF_SESSION_JSON_CAP = 6 * (TW_HOST_MAX + TW_USER_MAX + SF_NEG_TEXT_MAX + SF_FP_TEXT_MAX) + 512;
// A listing item holds at most a 257-byte name and a path of 1000 + 1 + 250
// bytes, every byte of which may be re-written as a six-byte escape, and the
// path once more as hex; the buffer is sized for the largest item so an item
// is never handed out cut.
constexpr size_t SF_ITEM_JSON_CAP = 6 * (SF_MAX_NAME + 1000 + 1 + 250) + 2 * (1000 + 1 + 250) + 256;
// The banner kept by the SSH client is at most TW_BANNER_MAX bytes, and its
// neutralised copy is never longer.
constexpr size_t SF_BANNER_CAP = TW_BANNER_MAX + 1;
// The server's stderr kept by the SSH client is at most 8192 bytes
// (twsshc_server_stderr), each one character here; a note of what was not
// kept may follow.
constexpr size_t SF_STDERR_TEXT_CAP = 8192 + 1;
constexpr size_t SF_STDERR_CAP = SF_STDERR_TEXT_CAP + 64;

// Everything one connection owns: the SSH side, the SFTP session and its
// handles and read stream, the listing, the error slot, the kept
// connection, the fake server with its reply queue, the caller's callbacks
// and the buffers the exported calls hand text out of. Each part ends at its
// own time and is reset in place (tw_reset); the values below the parts
// outlive sessions. Large: never on a stack (sftpc_session_new makes one on
// the heap; the default lives in static storage).
// Frees an SSH client record (twsshc_free).
struct sf_ssh_free {
  void operator()(client_state *c) const { twsshc_free(c); }
};
using sf_ssh_ptr = std::unique_ptr<client_state, sf_ssh_free>;

struct sf_session {
  // The SSH client record of this session's connections, made with the
  // session and freed with it; NULL when memory ran out, which every twsshc_
  // call answers with a failure.
  sf_ssh_ptr ssh{twsshc_new()};
  int inited = 0;
  wiped<sf_settings> settings;
  sf_live sess;
  sf_listing listing;
  sf_list_memo last_list = {};
  bool show_hidden = false;  // listings keep the names a media host hides (twsftp ls -a)
  sf_kept kept;  // the connection kept after a host operation
  sf_mode mode = sf_mode::ssh;
  int pipeline = SF_DEFAULT_PIPELINE;  // READ requests kept in flight
  int read_ahead = SF_READ_AHEAD_MAX;  // read-ahead bound in bytes, 0: off
  int list_depth = SF_DIR_REQS;        // READDIRs in flight at most (1: one at a time)
  unsigned last_status = 0;            // last SFTP status received
  bool reused = false;                 // the last connect took up the kept connection

  // The error slot: the last failure's message and code.
  char err[SF_ERR_CAP] = {};
  int code = 0;

  // The in-process server of fake mode and the reply bytes it produced that
  // the client has not read yet, consumed from `fake_off` (the consumed
  // front is dropped only when it has grown large).
  sf_fake_server fake = {};
  sf_buf fake_reply = {};
  size_t fake_off = 0;
  sftpc_test_hooks hooks;

  sf_trust_hooks trust;
  int signer_index = 0;  // the signer's key a login is trying

  // The thread inside the session (a token of its own, nullptr when none):
  // one thread drives a session at a time, and a second one entering is
  // refused (sftpc_api.cpp) rather than let in to race the first.
  std::atomic<const void *> owner{nullptr};

  // Texts handed out by the exported calls, valid until the next such call.
  char session_json[SF_SESSION_JSON_CAP] = {};
  char item_json[SF_ITEM_JSON_CAP] = {};
  char banner[SF_BANNER_CAP] = {};
  char server_stderr[SF_STDERR_CAP] = {};

  sf_session() = default;
  ~sf_session();
  sf_session(const sf_session &) = delete;
  sf_session &operator=(const sf_session &) = delete;
};

// A new session on the heap (nullptr when memory ran out), and its end: the
// transport is closed and everything it owns released and wiped.
struct sf_session_free {
  void operator()(sf_session *s) const;
};
using sf_session_ptr = std::unique_ptr<sf_session, sf_session_free>;
sf_session_ptr sftpc_session_new();

// Switches session `s` to its own fake server over the tree `tree_json`
// (the work of twsftpc_use_fake): 0, or -8 recorded.
int sftpc_use_fake(sf_session &s, const char *tree_json);

// The session the exported twsftpc_ calls work on, built in static storage
// by the first call (thread-safely; tw_default_instance) and kept for the
// life of the process.
sf_session &sftpc_default();

// Decoded attributes: -1 for a size or time the server did not give.
struct sf_attrs {
  long long size = -1;
  long long mtime = -1;
  unsigned perms = 0;
  int is_dir = 0;
};

void g_init(sf_session &s);
// Returns every part of the record to its load-time value, releasing what
// the parts own (inited becomes 0).
void sftpc_record_reset(sf_session &s);
// Ends the live session and the listing (the transport is left alone).
void g_session_clear(sf_session &s);
// Releases the listing and starts an empty one.
void listing_clear(sf_session &s);
void sftpc_session_reset(sf_session &s);
// True while a session is open (connected, with its channel).
bool sftpc_session_open(const sf_session &s);
int sftpc_read_only_q();
sf_mode sftpc_mode(sf_session &s);
int sftpc_chan(const sf_session &s);
void sftpc_frames_inc(sf_session &s);
long long sftpc_frames(const sf_session &s);
int sftpc_timeout(sf_session &s);
unsigned sftpc_take_id(sf_session &s);  // next_id, then incremented (wraps at 2^32)

// ---- keeping a connection between host operations (sftpc_client_connect) --

// Ends a host operation's use of the session: with idle_ms > 0 an open SSH
// session without open handles is kept for idle_ms, looking closed to every
// caller, for the next connect with the same settings; otherwise (and in fake
// mode) the session is closed as twsftpc_disconnect does.
void sftpc_keep(sf_session &s, int idle_ms);
// Closes the kept connection once its time is up; called on every entry.
void sftpc_kept_expire(sf_session &s);
// Forgets the kept connection (its transport is closed by the caller).
void sftpc_kept_forget(sf_session &s);
// True once after a connect that took up a kept connection.
bool sftpc_take_reused(sf_session &s);
// The work of twsftpc_reconnect on session `s`.
int sftpc_reconnect(sf_session &s);
// True when session `s` keeps a connection made with settings `st` (port 0
// and a time-out of 0 read as a connect reads them), whether or not its time
// is up; the settings are compared by digest only.
bool sftpc_kept_for(const sf_session &s, const sf_settings &st);
// Connections kept by a layer above the client follow the same idle rule
// through one hook, installed once: called with false at every call into
// the library (close those whose time is up) and with true by
// twsftpc_disconnect (close every one not in use). It must not block on a
// call in progress elsewhere.
using sftpc_idle_fn = void (*)(bool close_all);
void sftpc_set_idle_hook(sftpc_idle_fn fn);
void sftpc_idle_run(bool close_all);

// ---- login (sftpc_client_trust) -------------------------------------------

// True when a caller's signer or prompt callback can log in without a
// password or key in the settings.
bool sftpc_has_login_callbacks(const sf_session &s);
// Logs in on the connected SSH client with the saved settings, in order: the
// key, the signer's keys, the password (with its keyboard-interactive
// retry), keyboard-interactive through the prompt callback. 0 with
// s.sess.auth set, or the failure recorded (-3 refused or a key that cannot
// be opened, -1 otherwise); the connection is left to the caller.
int sftpc_login(sf_session &s, const sf_settings &st);
// Gives session `to` the trust and login callbacks of session `from` (the
// host-key decision, the prompt and the signer), as if they had been
// installed on it; `from` is only read.
void sftpc_trust_follow(sf_session &to, const sf_session &from);

// ---- transport switch and packets (sftpc_client) -------------------------

int sftpc_io_send(sf_session &s, const sf_buf *pkt);
int sftpc_io_read(sf_session &s, unsigned char *buf, size_t n, int timeout_ms);
void pkt_begin(sf_buf *b, unsigned char type, unsigned id);
int pkt_end_send(sf_session &s, sf_buf *b);
// Reads the 5-byte header of the next reply into `head` and its length field
// into *len: 0, or the failure (-4 "reply length %u out of range" when the
// length is 0 or above SF_MAX_PACKET).
int rep_head(sf_session &s, unsigned char head[5], unsigned *len, int timeout_ms);
int rep_read(sf_session &s, sf_rep *r, int timeout_ms);
// Reads the rest of a reply whose first `have` bytes (at least the 5-byte
// header, length already checked) are in `head`, as rep_read does.
int rep_finish(sf_session &s, sf_rep *r, const unsigned char *head, size_t have, int timeout_ms);
int roundtrip(sf_session &s, unsigned char type, sf_buf *body, sf_rep *out, int timeout_ms);
// The two halves of roundtrip, for requests sent together: sends a request
// (its id into *out_id): 0 or the failure; then reads the answer to `id` the
// way roundtrip does.
int request_send(sf_session &s, unsigned char type, const sf_buf *body, unsigned *out_id);
int answer_read(sf_session &s, unsigned id, sf_rep *out, int timeout_ms);
// answer_read whose answer must be of type `want`: 0, or the failure
// recorded (-4 "<op> answered %u" for an answer of another type).
int answer_expect(sf_session &s, unsigned id, unsigned char want, const char *op, sf_rep *out, int timeout_ms);
// roundtrip of a request whose whole body is the string `s` (a path).
int roundtrip_str(sf_session &s, unsigned char type, const char *str, sf_rep *out, int timeout_ms);
// roundtrip_str whose answer must be of type `want`: 0, or the failure
// recorded (-4 "<op> answered %u" for an answer of another type).
int roundtrip_expect(sf_session &s, unsigned char type, const char *str, unsigned char want, const char *op,
                     sf_rep *out, int timeout_ms);
// STAT of a normalised path: its attributes into *a, or the failure
// recorded (-4 "STAT answered %u", -4 "ATTRS truncated").
int stat_attrs(sf_session &s, const char *norm, int timeout_ms, sf_attrs *a);

void rep_free(sf_rep *r);
// Fails with the status a STATUS answer carries (neither OK nor EOF) and the
// first 255 bytes of its message, "status <NAME>: <message>"; the reply is
// released. Returns the client code of the status.
int rep_fail_status(sf_session &s, sf_rep *r, unsigned st);
// The status code of a STATUS reply without consuming it: 0 when the reply
// is too short to carry one.
unsigned rep_status(const sf_rep *r);
// Fills buf with n bytes of the operating system's random source (for the
// layers above, which reach no crypto of their own): 0, or -1 on failure,
// after which buf must not be used.
int sftpc_random(void *buf, size_t n);
// True when a STATUS reply is long enough to carry its code.
bool rep_status_ok(const sf_rep *r);

// Reads the handle of an OPEN or OPENDIR answer into hv (SF_MAX_HANDLE bytes)
// and its length into *hvn. 0, or the recorded failure: -4 "<op> answered %u"
// when the answer is not HANDLE, -4 "HANDLE: bad length %u" when the handle is
// empty, longer than SF_MAX_HANDLE or runs past the reply.
int rep_handle(sf_session &s, sf_rep *r, const char *op, unsigned char *hv, unsigned *hvn);

// Closes a server handle, folder or file (CLOSE, one reply read and
// released) when a session is open; reports nothing itself.
void sf_handle_close(sf_session &s, const unsigned char *hvs, unsigned hvn);
// sf_handle_close that does not wait for the answer over SSH: the answer is
// owed, and taken before the next request goes out.
void sf_handle_close_later(sf_session &s, const unsigned char *hvs, unsigned hvn);

// Reads attributes (filexfer-02 section 5) into *a: 0, or -1 when they are
// cut short (the fields read before the cut are kept; is_dir is set only on
// success). A permissions word without a type, or of a type other than a
// link or a regular file, counts as a folder.
int attrs_parse(sf_reader &rd, sf_attrs *a);
// Reads the first entry of a NAME answer (count, name, long name, attrs),
// copying its name into `name`: 0, or -1 when the count is 0 or the entry
// is cut short or does not fit (nothing recorded).
int rep_first_name(sf_rep *r, char *name, size_t cap);
// Client result code of an SFTP status (-4 for any status it does not name).
int err_of_status(unsigned st);

// A parsed settings document whose strings ("Password", "PrivateKey" among
// them) are wiped when it leaves scope, on every path.
struct settings_doc {
  tw_json::Document doc;
  tw_json::strings_wiper wiper{doc};  // destroyed before doc: wipes it first
  bool parsed;
  // Parses `text` (NULL parses as nothing); `parsed` says whether it was JSON.
  explicit settings_doc(const char *text) : parsed(text && tw_json::parse(text, doc, true)) {}
  settings_doc(const settings_doc &) = delete;
  settings_doc &operator=(const settings_doc &) = delete;
};

// STAT of `path` on session `s` (the work of twsftpc_stat): 0 with the
// normalised path in `norm` and the attributes in *a, or the failure code
// recorded (-8 for a NULL or too long path, -7 without a session).
int sftpc_stat(sf_session &s, const char *path, char (&norm)[SF_PATH_CAP], sf_attrs *a);
// Writes the stat JSON of `norm` and `a` into `out` (cap bytes): 0,
// TWSFTPC_E_BUFFER when it does not fit (or `out` is NULL), TWSFTPC_E_OOM
// (nothing recorded). The bytes it needs, NUL included, go to *needed when
// given.
int sftpc_stat_json(const char *norm, const sf_attrs &a, char *out, int cap, size_t *needed = nullptr);

// ---- server text in JSON output (sftpc_text) ------------------------------
// The rule is written at the top of sftpc_text.cpp: valid UTF-8 as it is,
// otherwise U+FFFD for each stray byte plus "path_hex" with the exact bytes.

// (utf8_seq_len and utf8_valid are in base/text.h.)
// Appends C string `s` as the inside of a JSON string: '"', '\' and control
// bytes escaped, a byte of no valid UTF-8 sequence written as �.
void json_put_text(sf_buf *b, const char *s);
// Appends ,"path_hex":"<hex of every byte of path>" when `path` is not valid
// UTF-8; nothing otherwise.
void json_put_path_hex(sf_buf *b, const char *path);
// The display form of C string `s` into `out` (cap bytes, NUL included): each
// byte of no valid sequence becomes U+FFFD; whole characters only. Returns
// its length. A cap of 3 * strlen(s) + 1 always holds it.
size_t utf8_display(const char *s, char *out, size_t cap);

// ---- settings members (sftpc_settings) ------------------------------------

// What a settings member must be: a string of at most `max` bytes without a
// NUL, a port (an integer, or a string of digits where "" counts as absent),
// or an integer.
enum class sf_member_kind { text, port, integer };
struct sf_member_rule {
  const char *name;
  sf_member_kind kind;
  size_t max;                     // longest string, for text
  const char *too_long = nullptr;  // message for a longer string; "longer than N bytes" when none
};

// Checks the first member of each name the client reads ("HostName",
// "ServerPort", "UserName", "Password", "PrivateKey", "PrivateKeyPassphrase",
// "HostFingerprint", "TimeoutMs", "ResumeMs"), then those of `extra`; a rule of `extra`
// naming one of the client's members replaces the client's. True when every
// present member is of its kind; otherwise false with "settings: <member>
// must be ...", "... contains a NUL byte" or "... longer than N bytes" in
// `msg` (cap bytes). Absent members are for the caller's defaults.
bool settings_members_ok(const tw_json::Value &doc, const sf_member_rule *extra, size_t nextra, char *msg,
                         size_t cap);
// The login folder of session `s`: the server's REALPATH of "." as it is
// sent, into `out` (cap bytes). 0, or a negative TWSFTPC_E_ code.
int sftpc_login_folder(sf_session &s, char *out, int cap);
// Listings of session `s` keep (true) or leave out (false, the default) the
// names a media host hides; for twsftp's ls -a.
void sftpc_set_show_hidden(sf_session &s, bool on);
// Whether the client reads a settings member of this name (exact case).
bool sf_is_client_member(const char *name);
// The client member `name` names when case is ignored, or null.
const char *sf_client_member_like(const char *name);
// "ServerPort" of a checked document: `dflt` when absent or "", -1 when
// outside 0 to 65535 (the connect then refuses it), else the port.
int settings_port(const tw_json::Value &doc, int dflt);
// "TimeoutMs" of a checked document: the default when absent, zero or
// negative, capped at INT_MAX.
int settings_timeout(const tw_json::Value &doc);
// "ResumeMs" of a checked document: the default when absent, 0 (no resume)
// when zero or negative, capped at INT_MAX.
int settings_resume(const tw_json::Value &doc);
// Copies string member `name` of a checked document into `out` (room for
// max + 1); empty when absent. The check has bounded its length.
void settings_text(const tw_json::Value &doc, const char *name, char *out, size_t max);

// ---- the settings reader (sftpc_settings) ---------------------------------

// Longest root folder ("Path") kept from the settings.
constexpr size_t SF_ROOT_MAX = 1023;

// One settings document read: the login the client connects with and the
// members the host adapters add. The same reader serves the client, the
// handler and the backend. It holds the password and the key text: it lives
// in a wiped<> on the heap (sf_login_new).
struct sf_login {
  // "HostName", "ServerPort" (0 when absent or "", -1 outside 0 to 65535),
  // "UserName", "Password", "PrivateKey", "PrivateKeyPassphrase",
  // "HostFingerprint" ("" when absent), "TimeoutMs" (settings_timeout) and
  // "ResumeMs" (settings_resume).
  sf_settings conn;
  char root[SF_ROOT_MAX + 1];  // "Path" cut to SF_ROOT_MAX bytes ("" when absent)
  bool root_cut;               // "Path" was longer than SF_ROOT_MAX
  bool has_id;                 // "ID" is a non-empty string
  // "IdleKeepMs": an integer's low 32 bits, SF_DEFAULT_IDLE_KEEP_MS when absent.
  int idle_keep_ms;
};
using sf_login_ptr = std::unique_ptr<wiped<sf_login>>;
// An empty login on the heap; nullptr when memory ran out.
sf_login_ptr sf_login_new();

// Reads settings text `json` into *out after the member check
// (settings_members_ok with `extra`): 0, or -1 with "settings: not JSON",
// "settings: not an object" or the member check's message in `msg` (cap
// bytes). Whether "HostName" is empty is for the caller to judge. The parsed
// document's strings are wiped before it returns.
int sf_login_read(const char *json, const sf_member_rule *extra, size_t nextra, sf_login *out, char *msg,
                  size_t cap);
// sf_login_read of a document already parsed (one that holds secrets lives
// in a settings_doc): the same checks from "settings: not an object" on.
int sf_login_from(const tw_json::Value &doc, const sf_member_rule *extra, size_t nextra, sf_login *out, char *msg,
                  size_t cap);

// Scope owner: releases its reply on every way out of a scope.
struct sf_rep_scope {
  sf_rep r{};
  sf_rep_scope() = default;
  ~sf_rep_scope() { rep_free(&r); }
  sf_rep_scope(const sf_rep_scope &) = delete;
  sf_rep_scope &operator=(const sf_rep_scope &) = delete;
};

// ---- test hooks (sftpc_client) -------------------------------------------
// Used by the unit tests only (the hooks themselves are s.hooks).
int sftpc_test_inject(sf_session &s, const void *bytes, size_t n);  // 0 or -13
size_t sftpc_test_pending(const sf_session &s);                     // reply bytes still queued
void sftpc_test_drop_replies(sf_session &s);                        // empties the reply queue

// ---- remote files (sftpc_io) ------------------------------------------------
// The work of twsftpc_open, twsftpc_size, twsftpc_read_at,
// twsftpc_read_past_size and twsftpc_close on session `s`, with the same
// results.
int sftpc_open(sf_session &s, const char *path);
long long sftpc_size(sf_session &s, int idx);
int sftpc_read_at(sf_session &s, int idx, long long off, void *buf, int len);
int sftpc_read_past_size(sf_session &s, int idx);
void sftpc_close(sf_session &s, int idx);
// OPEN of normalised path `norm` for reading: the server's handle into hv
// (SF_MAX_HANDLE bytes) and its length into *hvn, or the failure recorded.
int sftpc_open_read(sf_session &s, const char *norm, int tmo, unsigned char *hv, unsigned *hvn);

// ---- reads that survive a lost connection (sftpc_resume) -------------------
// sftpc_stream_read that, when the connection is lost and the settings give
// a resume budget, connects again (same settings, the lost connection's host
// key), opens the session's files again (each unchanged in size and time)
// and reads on at `off`: the bytes read, 0 at the EOF, or the failure code,
// naming why a resume ended (changed host key, refused login, changed or
// vanished file, budget spent).
int sftpc_read_resuming(sf_session &s, int idx, sf_handle *h, long long off, unsigned char *buf, int len,
                        bool sequential);

// ---- the read stream (sftpc_io) ------------------------------------------
// True when `id` was an abandoned READ: its answer is consumed (the entry
// leaves the owed list) and must be dropped by the reader.
bool sftpc_owed_take(sf_session &s, unsigned id);
// True when a reply read for another request belongs to the read stream or
// its owed READs, or answers the limits request: it is taken (the stream is
// given up when one of its answers meets another request) and the reader
// must read on.
bool sftpc_reply_consumed(sf_session &s, sf_rep *r);
// READ requests kept in flight: the pipeline setting within 1..SF_MAX_PIPELINE.
int sftpc_read_depth(const sf_session &s);
// Reads [off, off + len) of handle `idx` (`h`, checked by the caller)
// through the stream: the bytes read, 0 at the EOF, or the failure code.
// `sequential` says the caller reads the handle in order from here
// (read-ahead at once).
int sftpc_stream_read(sf_session &s, int idx, sf_handle *h, long long off, unsigned char *buf, int len,
                      bool sequential);
// Gives up every request of the stream (answers in flight become owed); what
// was learnt of the link is kept.
void sftpc_stream_abandon(sf_session &s);
// The handle index the stream reads (0: none).
int sftpc_stream_handle(const sf_session &s);
// Lets the next stream's read-ahead start small again.
void sftpc_stream_reset_window(sf_session &s);
// Sends the first READs of handle `idx` just opened (`h`), over SSH only:
// the whole file when it is small, else one READ at its start; the first
// call at offset 0 takes them up. Nothing is sent with read-ahead off.
void sftpc_stream_open_ahead(sf_session &s, int idx, sf_handle *h);
// A read of handle `idx` for a caller that reads it in order from `off`
// (read-ahead from the first call): twsftpc_read_at's checks and results.
int sftpc_read_seq(sf_session &s, int idx, long long off, void *buf, int len);
// Marks request `id` as one whose answer is consumed where it arrives.
void sftpc_owe(sf_session &s, unsigned id);
// Takes `us` as a sample of the round trip (the least one seen is kept).
void sftpc_note_rtt(sf_session &s, long long us);
// Asks the server's read limits once per session when it offers them,
// without waiting for the answer.
void sftpc_limits_ask(sf_session &s);
// Reads the extension pairs of a VERSION answer behind the version number.
void sftpc_version_exts(sf_session &s, sf_reader &rd);

// ---- the work of the exported calls on one session --------------------------
// Each does what the twsftpc_ call of the same name does (sftpc_api.cpp
// makes the classic call and the twsftpc_s_ call of a session from it).
int sftpc_use_ssh(sf_session &s);
int sftpc_fake_set_fault(sf_session &s, const char *what, int value);
long long sftpc_fake_calls(sf_session &s, int pkt);
int sftpc_connect(sf_session &s, const char *host, int port, const char *user, const char *pass,
                  const char *pinned, const char *keypem, int timeout_ms);
int sftpc_connect_json(sf_session &s, const char *settings);
void sftpc_disconnect(sf_session &s);
int sftpc_is_connected(sf_session &s);
const char *sftpc_host_fingerprint(sf_session &s);
const char *sftpc_negotiated(sf_session &s);
const char *sftpc_session_json(sf_session &s);
int sftpc_list_count(sf_session &s);
int sftpc_list_hidden_count(sf_session &s);
const char *sftpc_list_json(sf_session &s);
const char *sftpc_item_json(sf_session &s, int i);
int sftpc_stat_text(sf_session &s, const char *path, char *out, int cap);
int sftpc_realpath(sf_session &s, const char *path, char *out, int cap);
int sftpc_readlink(sf_session &s, const char *path, char *out, int cap);
void sftpc_set_hostkey_callback(sf_session &s, twsftpc_hostkey_cb cb, void *ctx);
int sftpc_set_hostkey_types(sf_session &s, const char *key_types);
void sftpc_set_prompt_callback(sf_session &s, twsftpc_prompt_cb cb, void *ctx);
void sftpc_set_signer(sf_session &s, twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx);
const char *sftpc_banner(sf_session &s);
const char *sftpc_server_stderr(sf_session &s);
int sftpc_pipeline_depth(sf_session &s);
int sftpc_set_pipeline(sf_session &s, int depth);
int sftpc_set_read_ahead(sf_session &s, int max_bytes);
long long sftpc_frame_count(sf_session &s);
long long sftpc_read_file(sf_session &s, const char *path, void *out, int cap, char *out_sha, int sha_cap);
