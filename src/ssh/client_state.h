// The SSH transport client's record `client_state`, one per connection a
// caller makes (twsshc_new / twsshc_free), and the functions its units share:
// the frame (lock, error text, socket reader, fatal-error path, keepalive),
// the binary packet layer, connection set-up and negotiation, key exchange,
// dispatch, user authentication, channels and exec.  Every one of them works
// on the record it is given; nothing mutable lives outside a record.
//
// The record has one part per lifetime: the texts it hands out, settings,
// the remembered login, the results of the latest connection, the live
// connection and the test switches.  Everything runs on the caller's thread
// under the record's lock.
// The packet reader and the dispatcher never block and never write to the
// socket: what they send is queued in the connection and written by the wait
// loop, or by the next send, ahead of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ssh/client_algs.h"
#include "ssh/twsshc.h"
#include "wire/buf.h"
#include "crypto/crypto.h"
#include "platform/plat.h"
#include "base/limits.h"
#include "base/record.h"
#include "base/wipe.h"

// ---- wire values (RFC 4250 section 4.1, RFC 4252, 4254, 4256, 8308) ----

enum : uint8_t {
  MSG_DISCONNECT = 1,
  MSG_IGNORE = 2,
  MSG_UNIMPLEMENTED = 3,
  MSG_DEBUG = 4,
  MSG_SERVICE_REQUEST = 5,
  MSG_SERVICE_ACCEPT = 6,
  MSG_EXT_INFO = 7,
  MSG_KEXINIT = 20,
  MSG_NEWKEYS = 21,
  MSG_KEX_INIT = 30,
  MSG_KEX_REPLY = 31,
  // RFC 4419 section 5: the group exchange reuses 30 to 34 with its own meanings.
  MSG_KEX_GEX_GROUP = 31,
  MSG_KEX_GEX_INIT = 32,
  MSG_KEX_GEX_REPLY = 33,
  MSG_KEX_GEX_REQUEST = 34,
  MSG_USERAUTH_REQUEST = 50,
  MSG_USERAUTH_FAILURE = 51,
  MSG_USERAUTH_SUCCESS = 52,
  MSG_USERAUTH_BANNER = 53,
  MSG_USERAUTH_PK_OK = 60,
  MSG_USERAUTH_INFO_REQUEST = 60,
  MSG_USERAUTH_INFO_RESPONSE = 61,
  MSG_GLOBAL_REQUEST = 80,
  MSG_REQUEST_SUCCESS = 81,
  MSG_REQUEST_FAILURE = 82,
  MSG_CHANNEL_OPEN = 90,
  MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  MSG_CHANNEL_OPEN_FAILURE = 92,
  MSG_CHANNEL_WINDOW_ADJUST = 93,
  MSG_CHANNEL_DATA = 94,
  MSG_CHANNEL_EXTENDED_DATA = 95,
  MSG_CHANNEL_EOF = 96,
  MSG_CHANNEL_CLOSE = 97,
  MSG_CHANNEL_REQUEST = 98,
  MSG_CHANNEL_SUCCESS = 99,
  MSG_CHANNEL_FAILURE = 100,
};

// Message-number ranges (RFC 4250 section 4.1.2).
inline constexpr uint8_t MSG_KEX_METHOD_FIRST = 30;        // 30..49: the kex method's own
inline constexpr uint8_t MSG_KEX_METHOD_LAST = 49;
inline constexpr uint8_t MSG_USERAUTH_FIRST = 50;          // 50..79: user authentication
inline constexpr uint8_t MSG_USERAUTH_LAST = 79;
inline constexpr uint8_t MSG_CONNECTION_FIRST = 80;        // 80..127: connection protocol
inline constexpr uint8_t MSG_CONNECTION_LAST = 127;

// Disconnect reasons the client sends (RFC 4253 section 11.1).
enum : uint32_t {
  DC_HOSTKEY = 1,
  DC_PROTOCOL = 2,
  DC_KEX = 3,
  DC_MAC = 5,
  DC_SERVICE = 7,
  DC_VERSION = 8,
  DC_BYAPP = 11,
};

// ---- limits ----

inline constexpr uint32_t PACKET_MAX = 262144;       // largest packet_length accepted
inline constexpr size_t HOLD_UNIT_MAX = 262080;      // largest held payload flushed
inline constexpr size_t NAMELIST_MAX = 4096;         // longest KEXINIT name-list
inline constexpr int CHAN_MAX = 8;                   // channel table size
inline constexpr uint32_t CHAN_WINDOW = 2097152;     // initial and refill window
inline constexpr size_t SERVER_STDERR_MAX = 8192;    // extended data kept of channels that run no command
inline constexpr uint32_t CHAN_REFILL_AT = 1048575;  // refill when lwin <= this
inline constexpr uint32_t CHAN_WINDOW_MAX = 64u << 20;  // largest window a reader may ask for
inline constexpr uint32_t CHAN_MAXPKT = 32768;       // maximum packet announced
inline constexpr size_t CHAN_DATA_MAX = 32704;       // data per CHANNEL_DATA sent
inline constexpr int SOCK_POLL_MS = 50;              // wait-loop granularity
// The destination, user, pin and secret limits are the ones every layer
// checks (base/limits.h); the C interface states the secret's for callers.
static_assert(TWSSHC_SECRET_MAX == TW_SECRET_MAX);

inline constexpr size_t SUBSYSTEM_NAME_MAX = 60;    // longest subsystem name
// CHANNEL_OPEN_FAILURE reason of channels the server asks us to open
// (RFC 4254 section 5.1).
inline constexpr uint32_t OPEN_ADMINISTRATIVELY_PROHIBITED = 1;

// Shell-style statuses of an exec besides the command's own exit code.
inline constexpr int EXEC_TIMED_OUT = 124;
inline constexpr int EXEC_OVER_LIMIT = 125;
inline constexpr int EXEC_SIGNALLED = 127;
// Longest text the exec output getters return.
inline constexpr size_t EXEC_TEXT_MAX = 65535;
// Size of the error text, its terminating zero included.
inline constexpr size_t ERR_TEXT_SIZE = 512;

// Our version line, without CR LF (RFC 4253 section 4.2).
inline constexpr char CLIENT_VERSION[] = "SSH-2.0-twsshc_1.0";

// ---- kinds ----

// Longest host-key blob kept for the re-exchange check.
inline constexpr size_t HK_BLOB_MAX = 2048;

// What a session channel carries.
enum chan_kind : int {
  CHAN_PLAIN = 0,      // opened, nothing started on it
  CHAN_SUBSYSTEM = 1,  // a subsystem (sftp) runs on it
  CHAN_EXEC = 2,       // a command runs on it
};

// ---- key-exchange state ----

// Where the key exchange of a connection stands (RFC 4253 section 7).  The
// client starts the first exchange; after it a server KEXINIT, or our own
// once a rekey limit is passed (kex_start_if_due), moves `done` on to
// another exchange.
enum class kex_phase : uint8_t {
  idle,         // nothing sent or received yet
  ours_sent,    // our KEXINIT is out, the server's not yet in
  wrong_guess,  // both KEXINITs; the server's wrongly guessed first packet is still to be dropped
  exchanging,   // both KEXINITs, our method's first message out: waiting for the reply
  reply_taken,  // the reply checked and our NEWKEYS out: waiting for the server's
  done,         // NEWKEYS both ways: the new keys are in use, no exchange runs
};

// What a phase means for the rest of the client; one row per phase, in
// enum order.
struct kex_phase_info {
  kex_phase phase;
  bool ours_sent;     // our KEXINIT of this exchange is out
  bool theirs_in;     // the server's KEXINIT of this exchange is in: an exchange runs
  bool newkeys_sent;  // the reply was taken and our NEWKEYS is out
  bool newkeys_in;    // the server's NEWKEYS is in: the exchange is over
  bool holds_output;  // between our KEXINIT and our NEWKEYS: only transport messages go out
};
inline constexpr kex_phase_info KEX_PHASES[] = {
    {kex_phase::idle, false, false, false, false, false},
    {kex_phase::ours_sent, true, false, false, false, true},
    {kex_phase::wrong_guess, true, true, false, false, true},
    {kex_phase::exchanging, true, true, false, false, true},
    {kex_phase::reply_taken, true, true, true, false, false},
    {kex_phase::done, false, false, false, true, false},
};
static_assert([] {
  int i = 0;
  for (const kex_phase_info& r : KEX_PHASES)
    if (static_cast<int>(r.phase) != i++) return false;
  return true;
}());

// What moves the key exchange on.
enum class kex_event : uint8_t {
  kexinit_sent,   // our KEXINIT went out
  kexinit_in,     // the server's KEXINIT was taken (ours is out)
  guess_wrong,    // that KEXINIT announced a guessed packet, and the guess was wrong
  guess_dropped,  // the guessed packet came and was dropped
  reply_in,       // the server's reply was checked and our NEWKEYS went out
  newkeys_in,     // the server's NEWKEYS was taken
};

// The transitions: from a phase, on an event, to a phase.  Any other pair is
// refused by the handlers before it gets here.
struct kex_transition {
  kex_phase from;
  kex_event event;
  kex_phase to;
};
inline constexpr kex_transition KEX_TRANSITIONS[] = {
    {kex_phase::idle, kex_event::kexinit_sent, kex_phase::ours_sent},
    {kex_phase::done, kex_event::kexinit_sent, kex_phase::ours_sent},
    {kex_phase::ours_sent, kex_event::kexinit_in, kex_phase::exchanging},
    {kex_phase::exchanging, kex_event::guess_wrong, kex_phase::wrong_guess},
    {kex_phase::wrong_guess, kex_event::guess_dropped, kex_phase::exchanging},
    {kex_phase::exchanging, kex_event::reply_in, kex_phase::reply_taken},
    {kex_phase::reply_taken, kex_event::newkeys_in, kex_phase::done},
};

// ---- records ----

// Parts are given fresh values in place (tw_reset, base/record.h): client_conn
// alone is tens of kilobytes, too large for a temporary on the caller's stack.

// A wbuf that starts empty with the default limit, so that a record holding
// it is reset by building a fresh value (tw_reset).  The record's release
// function frees the storage first.
struct conn_buf : wbuf {
  constexpr conn_buf() : wbuf{nullptr, 0, 0, 0, WB_DEFAULT_MAX} {}
};

// Protection of one direction (zeroed: no protection).
struct dirkeys {
  int cipher;           // CI_ value
  int mac;              // MAC_ value; MAC_NONE with CI_NONE and the AEAD ciphers
  uint8_t k1[32];       // chacha20-poly1305: header (length) key
  uint8_t k2[32];       // chacha20-poly1305: main key
  tw_gcm_ctx gcm;       // AES-GCM state with its running nonce
  tw_aesctr_ctx ctr;    // AES-CTR keystream state
  uint8_t mackey[MAC_KEY_MAX];  // the MAC's key, mac_of(mac).key_len bytes of it
};

// One slot of the channel table.
struct chan_state {
  int used = 0;
  uint32_t lid = 0;    // our channel number: the slot index
  uint32_t rid = 0;    // the server's channel number
  uint32_t lwin = 0;   // bytes the server may still send us
  uint32_t lwin_size = CHAN_WINDOW;  // the window refills to this
  uint32_t rwin = 0;   // bytes we may still send
  int open = 0;        // the server confirmed the channel
  int eof_sent = 0;
  int close_sent = 0;
  int want_close = 0;  // writes refused while set
  int peer_eof = 0;    // the server sent EOF or CLOSE
  chan_kind kind = CHAN_PLAIN;
  int sub_pending = 0; // a subsystem request waits for its reply
  int sub_ok = 0;      // 0 none yet, 1 success, -1 failure
  conn_buf pend;       // data received and not yet read
  size_t pend_off = 0; // bytes at the front of pend already read (compacted lazily)
  int peer_closed = 0; // the server's CLOSE came while unread data was pending
};

// The texts the record hands out: the error text of its last failure and the
// copies the exec output getters return.  They live as long as the record.
struct client_texts {
  char err[ERR_TEXT_SIZE] = {};
  // The last key login failed on a key that can never be used as given (a
  // type or format not read, or encrypted and no passphrase given).
  int key_unusable = 0;
  char exec_stdout[EXEC_TEXT_MAX + 1] = {};
  char exec_stderr[EXEC_TEXT_MAX + 1] = {};
};

// Settings: set by the caller, kept for the life of the record.
struct client_settings {
  int conn_timeout_ms = 20000;
  int read_timeout_ms = 30000;
  int rekey_s = 3600;
  int64_t rekey_bytes = 1073741824;
  int keepalive_s = 0;
  // The caller's decisions: the host key when there is no pin, the answers
  // to keyboard-interactive prompts, and the key types asked for first.
  twsshc_hostkey_fn hostkey_fn = nullptr;
  void* hostkey_ctx = nullptr;
  twsshc_prompt_fn prompt_fn = nullptr;
  void* prompt_ctx = nullptr;
  int hk_order[HK_FAMILY_COUNT] = {};  // HK_ family numbers, HK_NONE ends the list
};

// The destination and the login of the latest successful calls, remembered
// for a reconnect.  They outlive every connection; a secret is wiped when it
// is replaced.
struct client_login {
  char host[TW_HOST_MAX + 1] = {};
  int port = 0;
  char pin[TW_PIN_MAX + 1] = {};
  char user[TW_USER_MAX + 1] = {};
  int auth_method = AUTH_NONE;  // AUTH_ value of the last successful login (what a reconnect repeats)
  // The method that logged in: auth_method, except that a password login
  // the server took through keyboard-interactive is AUTH_KBDINT.
  int auth_used = AUTH_NONE;
  char pass[TW_SECRET_MAX + 1] = {};
  secret_buf pem;  // the last key text used for a login
  char pem_pass[TW_SECRET_MAX + 1] = {};
  // The caller's signer of the last AUTH_SIGNER login.
  uint8_t signer_blob[TWSSHC_SIGNER_BLOB_MAX] = {};
  size_t signer_bloblen = 0;
  twsshc_sign_fn signer = nullptr;
  void* signer_ctx = nullptr;
};

// What callers read about the latest connection after it ended: kept by a
// disconnect, cleared when the next connection starts.
struct client_results {
  char fp[80] = {};       // host-key fingerprint
  char neg[384] = {};     // negotiated algorithms
  char banner[TW_BANNER_MAX + 1] = {};  // the server's last USERAUTH_BANNER
  // Extended data of the channels that run no command (a login shell's
  // stderr beside a subsystem): the first SERVER_STDERR_MAX bytes, and how
  // many more were discarded.
  uint8_t server_stderr[SERVER_STDERR_MAX] = {};
  size_t server_stderr_len = 0;
  uint64_t server_stderr_dropped = 0;
};

// The live connection: everything that ends with it.  Reset by
// conn_release, which frees and wipes what it owns and builds a fresh value
// in place.
struct client_conn {
  sock_t s = -1;
  // The caller's bound of this connection's waits that take no time-out of
  // their own (login, channel open, subsystem, window): the time-out given
  // to the connect.  0: none given, the settings' read time-out applies.
  int wait_ms = 0;
  int connected = 0;
  int dead = 0;
  int send_failed = 0;  // dead because a send failed; `why` holds the reason
  char why[400] = {};  // why the connection ended, when known (room for both lists of a failed negotiation)
  int fault = 0;       // this client ended it over a protocol fault (conn_disconnect)
  int receiving = 0;   // inside conn_feed: packets are queued, not written

  // Bytes in and out.
  conn_buf in;
  size_t in_off = 0;  // bytes at the front of `in` already dispatched (compacted lazily)
  conn_buf out;       // with the `fuzz` switch: every packet sent, collected
  conn_buf txq;       // protected packets waiting to be written to the socket
  int got_version = 0;
  int prelines = 0;
  char vc[256] = {};  // the server's version line

  // Packet protection and sequence numbers.
  dirkeys rx{};
  dirkeys tx{};
  dirkeys nrx{};
  dirkeys ntx{};
  size_t rx_dec = 0;
  uint32_t rseq = 0;
  uint32_t sseq = 0;

  // Key exchange.
  int kex_count = 0;
  int strict = 0;
  int ext_info_s = 0;
  // The server's server-sig-algs (RFC 8308 section 3.1) puts rsa-sha2-512
  // before rsa-sha2-256 or names it alone: RSA user keys sign with it first.
  int rsa_sha512 = 0;
  // The RSA signature algorithms server-sig-algs names: bit 0 rsa-sha2-256,
  // bit 1 rsa-sha2-512; both when no EXT_INFO came.
  int srv_rsa_algs = 3;
  int ext_info_in = 0;  // an EXT_INFO came
  kex_phase kex = kex_phase::idle;
  conn_buf i_c;
  conn_buf i_s;
  conn_buf hold;  // payloads held while our key exchange runs
  kex_kind kex_alg = KEX_NONE;
  char kex_method[64] = {};  // the method name negotiated, as the server wrote it
  char hk_alg[32] = {};
  int neg_cipher[2] = {};  // index 0 client to server, 1 server to client
  int neg_mac[2] = {};
  // The host key of the connection's first exchange: every later exchange
  // must present the same one.
  uint8_t hk_blob[HK_BLOB_MAX] = {};
  size_t hk_bloblen = 0;
  int srv_hk_mask = 0;  // bit (1 << family) for each family the server offers
  int hk_first = HK_NONE;  // family asked for first in this connection's KEXINITs
  int hostkey_changed = 0;  // a re-exchange presented another host key
  uint8_t session_id[64] = {};
  size_t sidlen = 0;
  uint8_t H[64] = {};
  size_t hlen = 0;
  conn_buf K;  // shared secret of the latest exchange, mpint-encoded
  uint8_t sec[32] = {};
  uint8_t qc[32] = {};
  // ECDH over a NIST curve: our ephemeral scalar and point (P-521 sizes).
  uint8_t ec_sec[66] = {};
  uint8_t ec_qc[133] = {};
  size_t ec_qclen = 0;
  tw_bn dh_x{};
  tw_bn dh_p{};  // the modulus of the Diffie-Hellman group in use
  tw_bn dh_g{};  // group exchange: the generator the server chose (the MODP groups use 2)
  int gex_group_in = 0;  // group exchange: the server's group was taken and our e sent
  conn_buf dh_e;
  int64_t kex_bytes = 0;
  uint64_t kex_done_ms = 0;  // when the latest exchange ended (plat_now_ms)

  // User authentication.
  int svc_userauth = 0;
  int svc_requested = 0;  // SERVICE_REQUEST sent; the accept may still be on its way
  int authed = 0;
  int auth_partial = 0;
  int pk_ok = 0;
  char auth_methods[192] = {};
  char kbd_answer[TW_SECRET_MAX + 1] = {};
  // Method of our latest USERAUTH_REQUEST (an AUTH_ value): message 60 is
  // PK_OK after "publickey" and INFO_REQUEST after "keyboard-interactive"
  // (RFC 4252 section 7, RFC 4256 section 3.2).
  int last_auth_req = AUTH_NONE;

  // Channels and exec.
  chan_state ch[CHAN_MAX];
  conn_buf exec_out;
  conn_buf exec_err;
  int exec_status = 0;
  int have_exec = 0;

  // Keepalive.
  uint64_t last_rx_ms = 0;
  uint64_t last_keepalive_ms = 0;
};

// Switches of the test hooks.
struct client_test_switches {
  int fuzz = 0;           // packets collect in `conn.out`; no socket
  int test_skip_kex = 0;  // incoming packets are read unprotected
};

// One SSH client: made by twsshc_new, ended by twsshc_free.  Each part ends
// at its own time: the texts, settings and login with the record, the
// results when the next connection starts, the connection when it closes.
struct client_state {
  int inited = 0;  // the lock is ready
  plat_mutex mu;   // recursive; held by every exported call on the record
  client_texts texts;
  client_settings settings;
  client_login login;
  client_results results;
  client_conn conn;
  client_test_switches test;
};

// ---- frame (client.cpp) ----

// Prepares a freshly built record: its lock.
void c_init(client_state* c);
void client_lock(client_state* c);
void client_unlock(client_state* c);

// Holds the record's (recursive) lock for a scope.  Every exported call holds
// it from entry to return, waits included, and the internal functions assume
// it is held.
class client_guard {
 public:
  explicit client_guard(client_state* c) : c_(c) { client_lock(c_); }
  ~client_guard() { client_unlock(c_); }
  client_guard(const client_guard&) = delete;
  client_guard& operator=(const client_guard&) = delete;

 private:
  client_state* c_;
};

// Copies msg into the record's error text, cut to 511 bytes (how a failure of
// the known-answer self-test reaches it).
void tw_selftest_set_err(client_state* c, const char* msg);

// Formats the record's error text (vsnprintf rules, cut to 511 bytes).
void set_err(client_state* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// `why` when set, else `dflt` ("protocol error", "connection lost").
const char* c_why(const client_state* c, const char* dflt);

// Connection up: connected and not dead.
bool conn_up(const client_state* c);

// The time-out of a wait that has none of its own: the connection's
// wait_ms when the caller gave one, else the settings' read time-out.
inline int conn_wait_ms(const client_state* c) {
  return c->conn.wait_ms > 0 ? c->conn.wait_ms : c->settings.read_timeout_ms;
}

// Waits at most 50 ms for the socket and appends what arrived to `in`.
// The count received, 0 when nothing came (or EINTR/EAGAIN), -1 when the
// connection failed or the peer closed.
int sock_read_some(client_state* c);

// One pass of a wait loop: the queued packets written, sock_read_some, then
// conn_feed and the packets it queued written.  0 to go on; TWSSHC_E_GONE
// with "<op>: connection closed by peer" when the socket failed;
// TWSSHC_E_PROTOCOL with "<op>: <why or protocol error>" when the packet step
// failed.
int wait_pump(client_state* c, const char* op);

// Sends a keepalive when one is due (called from the login waits).
void client_tick(client_state* c);

// A wait's check returns WAIT_PENDING to go on waiting, 0 when the goal is
// reached, or a negative code after setting the error text (a refusal).
inline constexpr int WAIT_PENDING = 1;

// The fixed part of one blocking operation's wait: its message prefix, its
// time-out, and how its failures read.  A failure reads "<op>: <text>".
struct wait_op {
  const char* op;
  int timeout_ms;                       // <= 0: the deadline has passed already
  bool check_before_dead = false;       // the check runs before the dead test
  const char* dead_text = nullptr;      // dead: this text, else why or dead_dflt
  const char* dead_dflt = "connection lost";
  int dead_code = TWSSHC_E_GONE;
  const char* timeout_text = "timed out";
  int timeout_code = TWSSHC_E_TIMEOUT;
  const char* closed_text = "connection closed by peer";
  int failed_code = TWSSHC_E_PROTOCOL;  // the packet step failed
  bool keepalive = false;               // login waits send keepalives when due
  bool quiet = false;                   // failures leave the error text alone
};

// Waits until check(c) returns something other than WAIT_PENDING, or a
// failure: the connection dead (dead_code), the deadline passed
// (timeout_code), the socket closed (TWSSHC_E_GONE) or the packet step failed
// (failed_code).  The order of
// each pass: the dead test, check, (the dead test for check_before_dead),
// the deadline, one pump, the keepalive, then after(c).
template <class Check, class After>
int wait_until(client_state* c, const wait_op& w, Check check, After after);
template <class Check>
int wait_until(client_state* c, const wait_op& w, Check check) {
  return wait_until(c, w, check, [](client_state*) {});
}

// The outcomes of a wait that are failures, and the one mapping of them to
// codes and texts.
enum class wait_end { dead, timed_out, closed, failed };
int wait_fail(client_state* c, const wait_op& w, wait_end e);
// One pump pass without messages: 0, or the failure.
int pump_once(client_state* c, wait_end* failure);

template <class Check, class After>
int wait_until(client_state* c, const wait_op& w, Check check, After after) {
  const uint64_t deadline = plat_now_ms() + static_cast<uint64_t>(w.timeout_ms > 0 ? w.timeout_ms : 0);
  for (;;) {
    if (!w.check_before_dead && c->conn.dead) return wait_fail(c, w, wait_end::dead);
    int v = check(c);
    if (v != WAIT_PENDING) return v;
    if (w.check_before_dead && !conn_up(c)) return wait_fail(c, w, wait_end::dead);
    if (plat_now_ms() >= deadline) return wait_fail(c, w, wait_end::timed_out);
    wait_end failure;
    if (pump_once(c, &failure) != 0) return wait_fail(c, w, failure);
    if (w.keepalive) client_tick(c);
    after(c);
  }
}

// The one path for fatal protocol errors: sends DISCONNECT (when versions
// were exchanged), records msg in `why`, marks the connection dead.  Only the
// first call per connection has an effect.
void conn_disconnect(client_state* c, uint32_t reason, const char* msg);

// Ends the live connection: writes what is still queued, closes the socket,
// frees and wipes everything the connection owns and builds a fresh `conn`
// in place.  Texts, settings, login, results and test switches stay.
void conn_release(client_state* c);

// Clears all connection state and the results of the last connection
// (everything but settings, the remembered login and destination, and the
// test switches).
void c_clear_connection(client_state* c);

// ---- binary packet protocol (client_packet.cpp) ----

// Frames and protects one payload and queues it for the socket (or holds it
// during a key exchange, or collects it in `out` when `fuzz` is set).
// Outside conn_feed the queue is written at once; packets queued while
// receiving are written by the wait loop, before anything sent later.
// Failures mark the connection dead (a failed write with its reason in `why`).
void send_raw_packet(client_state* c, const uint8_t* payload, size_t n);
// send_raw_packet of a built message; a failed build marks the connection dead.
void send_wbuf(client_state* c, const wbuf* b);
// Writes the queued packets to the socket.  A failure records
// "send failed: <reason>" in `why` (unless a reason is there already) and
// marks the connection dead.
void conn_flush(client_state* c);
// Writes all n bytes to the socket, waiting up to timeout_ms for room each
// time there is none; 0, or -1 with errno set (ETIMEDOUT when the room never
// came).
int sock_send_all(client_state* c, const uint8_t* p, size_t n, int timeout_ms);

// Appends n bytes to `in` and processes every complete packet.  0 when more
// bytes are needed, -1 when the connection is dead.  What the packets ask to
// be sent is queued, not written.
int conn_feed(client_state* c, const uint8_t* d, size_t n);
// Moves the bytes of `in` not yet dispatched to its front (in_off becomes 0).
void in_compact(client_state* c);

// Builds the protection of direction dir (0 c2s, 1 s2c) from the latest
// exchange's keys.
void setup_dir(client_state* c, dirkeys* k, int dir);
// Puts a protection into k (cleared first): the cipher's key (its row's
// key_len bytes) and IV, and for a cipher that takes a MAC the MAC key.  An
// AEAD cipher's MAC is MAC_NONE whatever `mac` says.
void dir_install(dirkeys* k, int cipher, int mac, const uint8_t* key, const uint8_t* iv, const uint8_t* mackey);
// Sends the payloads held during the key exchange, in order, then empties
// the hold queue.
void flush_held(client_state* c);
// 1 for message numbers that may pass during a key exchange.
int is_kex_msg(uint8_t t);

// ---- connection set-up and negotiation (client_connect.cpp) ----

// Resolves host and connects to one of its addresses (client_addrs.cpp):
// the socket in *out, non-blocking, or a negative code with the message set.
int tcp_connect(client_state* c, const char* host, int port, int timeout_ms, sock_t* out);

// Version phase of conn_feed: 0 needs more bytes, 1 version line consumed
// (packets follow), -1 fatal.
int feed_version(client_state* c);
// EXT_INFO (RFC 8308 section 2.3): takes what the login needs from it
// (client_auth.cpp).  Always 0: an extension we cannot read is left unused.
int handle_ext_info(client_state* c, rbuf* r);
void send_kexinit(client_state* c);
int handle_kexinit(client_state* c, const uint8_t* pl, size_t n);

// ---- key exchange (client_kex.cpp) ----

// The kind of a key-exchange method name (as negotiated from our list).
kex_kind kex_kind_of(const char* name);
// The reported name of a kind.
const char* kex_name(kex_kind kind);
// True when a Diffie-Hellman public value v (the server's f, our e) lies in
// 2..p-2 for the group of modulus p: 0, 1 and p-1 (and anything not below
// p) would give a shared secret anyone can compute.  Every finite-field
// group, fixed or exchanged, is checked by this one function.
bool dh_value_ok(const tw_bn* v, const tw_bn* p);
// Reads a public value sent as the body of an mpint into out: true when it
// is a non-negative mpint that dh_value_ok accepts for modulus p.
bool dh_value_read(tw_bn* out, const uint8_t* v, size_t vlen, const tw_bn* p);
// The reason a connection ends for a value dh_value_ok refuses (the wording
// OpenSSH's users know).
inline constexpr char DH_VALUE_INVALID[] = "invalid public DH value";
void send_kex_init(client_state* c);
int handle_kex_reply(client_state* c, rbuf* r);
// Writes the mpint of a big number into b (cleared first); -1 on memory
// failure.  The temporary bytes are wiped.
int bn_to_mpint(const tw_bn* v, wbuf* b);
// Sends the Diffie-Hellman e of the group in dh_p (and, for the group
// exchange, dh_g) under the message number `type`.
void send_dh_init(client_state* c, uint8_t type);

// ---- group exchange (client_kex_gex.cpp, RFC 4419) ----

// The sizes asked for, in bits: at least, preferred, at most.
inline constexpr uint32_t GEX_MIN_BITS = 2048;
inline constexpr uint32_t GEX_WANT_BITS = 3072;
inline constexpr uint32_t GEX_MAX_BITS = 8192;
// Sends KEX_DH_GEX_REQUEST.
void send_gex_request(client_state* c);
// KEX_DH_GEX_GROUP: checks the group, keeps it and sends our e.  0, or -1
// after conn_disconnect.
int handle_gex_group(client_state* c, rbuf* r);
// Feeds the part of the exchange hash that only the group exchange has: the
// sizes asked for, p and g.  -1 when memory ran out.
int gex_hash_group(const client_state* c, tw_hash_ctx* h);

// ---- ECDH over the NIST curves (client_kex_ecdh.cpp) ----

// Draws the ephemeral key of the negotiated curve and sends KEX_ECDH_INIT
// (RFC 5656 section 4); disconnects on failure.
void send_nist_init(client_state* c, int curve);
// Checks the server's point Q_S and sets K to the mpint of the shared
// x-coordinate; the ephemeral scalar is wiped either way. 0, or -1 after
// conn_disconnect.
int nist_secret(client_state* c, int curve, const uint8_t* qs, size_t qslen);
void kex_done(client_state* c);
// Starts a key exchange of our own (our KEXINIT; what is sent next is held
// until our NEWKEYS) when no exchange runs and the connection has carried
// rekey_bytes since the last one or rekey_s have passed (a limit of 0 or
// less is none).  Called before each packet we send and after each one we
// take.
void kex_start_if_due(client_state* c);
void derive(client_state* c, char letter, uint8_t* out, size_t need);
void hash_str(tw_hash_ctx* h, const void* d, size_t n);
void record_fingerprint(client_state* c, const uint8_t* blob, size_t n);
// The host-key algorithms of our KEXINIT: the family asked for first in this
// connection, then the caller's order, then the default.
void hostkey_offer(const client_state* c, char* out, size_t cap);
// Bit mask (1 << family) of the families a server's host-key name-list names.
int hostkey_families(const uint8_t* list, size_t n);
// The family of a key type or algorithm name; HK_NONE when unknown.
hk_family hostkey_family_of(const char* name);
// The pin, or else the caller's decision, applied to the host key of the
// first exchange: 0, or TWSSHC_E_HOSTKEY with the error text set.
int hostkey_decide(client_state* c);

// ---- dispatch (client_dispatch.cpp) ----

// What the connection's key-exchange phase means.
inline const kex_phase_info& kex_now(const client_state* c) {
  return KEX_PHASES[static_cast<int>(c->conn.kex)];
}
// True when the phase has a transition on `e`.
bool kex_can(const client_state* c, kex_event e);
// Takes the transition on `e`; a pair without one leaves the phase alone
// and gives false.
bool kex_advance(client_state* c, kex_event e);

int dispatch(client_state* c, const uint8_t* pl, size_t n, uint32_t pseq);

// ---- user authentication (client_auth.cpp) ----

int handle_userauth_reply(client_state* c, uint8_t t, rbuf* r);

// ---- channels (client_channel.cpp) ----

int handle_connection_msg(client_state* c, uint8_t t, rbuf* r);
int find_free_chan(client_state* c);
int chan_open_session(client_state* c, int timeout_ms);
// Sends a channel message whose only field is the server's channel number
// (EOF, CLOSE, FAILURE).
void chan_send_u32(client_state* c, uint8_t t, uint32_t rid);
// Gives the server back the window it used up (WINDOW_ADJUST up to the
// channel's lwin_size) once no more than half of it is left.
void chan_refill_window(client_state* c, chan_state* h);
// Sends a CHANNEL_REQUEST of `type` ("subsystem", "exec") with one string
// argument, asking for a reply.
void chan_send_request(client_state* c, const chan_state* h, const char* type, const char* arg);
chan_state* chan_get(client_state* c, int id);
void chan_close_local(client_state* c, chan_state* h);
