// The SSH transport client's connection record `C` and the functions its
// units share: the frame (lock, error text, socket reader, fatal-error path,
// keepalive), the binary packet layer, connection set-up and negotiation, key
// exchange, dispatch, user authentication, channels and exec.
//
// Everything here runs on the caller's thread; the packet reader and the
// dispatcher never block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/twsshc.h"
#include "wire/buf.h"
#include "crypto/crypto.h"
#include "platform/plat.h"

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
inline constexpr uint32_t CHAN_REFILL_AT = 1048575;  // refill when lwin <= this
inline constexpr uint32_t CHAN_MAXPKT = 32768;       // maximum packet announced
inline constexpr size_t CHAN_DATA_MAX = 32704;       // data per CHANNEL_DATA sent
inline constexpr int SOCK_POLL_MS = 50;              // wait-loop granularity

// Our version line, without CR LF (RFC 4253 section 4.2).
inline constexpr char CLIENT_VERSION[] = "SSH-2.0-twsshc_1.0";

// ---- records ----

// Protection of one direction (zeroed: no protection).
struct dirkeys {
  int cipher;           // CI_ value
  int mac;              // MAC_ value; MAC_NONE with CI_NONE and the AEAD ciphers
  uint8_t k1[32];       // chacha20-poly1305: header (length) key
  uint8_t k2[32];       // chacha20-poly1305: main key
  tw_gcm_ctx gcm;       // AES-GCM state with its running nonce
  tw_aesctr_ctx ctr;    // AES-CTR keystream state
  uint8_t mackey[32];   // HMAC-SHA-256 key
  int block;            // slot only; the packet layer derives it from cipher
  int taglen;           // slot only; the packet layer derives it from cipher
};

// One slot of the channel table.
struct chan_state {
  int used;
  uint32_t lid;    // our channel number: the slot index
  uint32_t rid;    // the server's channel number
  uint32_t lwin;   // bytes the server may still send us
  uint32_t rwin;   // bytes we may still send
  int open;        // the server confirmed the channel
  int eof_sent;
  int close_sent;
  int want_close;  // writes refused while set
  int peer_eof;    // the server sent EOF or CLOSE
  int kind;        // 0 plain session, 1 subsystem, 2 exec
  int sub_pending; // a subsystem request waits for its reply
  int sub_ok;      // 0 none yet, 1 success, -1 failure
  wbuf pend;       // data received and not yet read
  size_t pend_off; // bytes at the front of pend already read (compacted lazily)
  int peer_closed; // the server's CLOSE came while unread data was pending
};

struct client_state {
  int inited;
  plat_mutex mu;
  char host[256];
  int port;
  int connected;
  char pin[65];
  char fp[80];
  char neg[384];
  char vc[256];
  char banner[512];
  wbuf in;
  size_t in_off;  // bytes at the front of `in` already dispatched (compacted lazily)
  wbuf out;
  int got_version;
  int prelines;
  int svc_userauth;
  int auth_partial;
  int pk_ok;
  int have_exec;
  char auth_methods[192];
  char kbd_answer[257];
  sock_t s;
  dirkeys rx;
  dirkeys tx;
  dirkeys nrx;
  dirkeys ntx;
  int kex_count;
  int strict;
  int ext_info_s;
  size_t rx_dec;
  uint32_t rseq;
  uint32_t sseq;
  int our_kexinit_sent;
  int their_kexinit;
  int newkeys_sent;
  int newkeys_rcvd;
  int kex_reply_rcvd;
  int ignore_next_kex;
  wbuf i_c;
  wbuf i_s;
  wbuf hold;
  int kex_alg;  // 1 curve25519-sha256, 2 dh group14-sha256, 3 dh group16-sha512
  char hk_alg[32];
  int neg_cipher[2];  // index 0 client to server, 1 server to client
  int neg_mac[2];
  uint8_t session_id[64];
  size_t sidlen;
  uint8_t H[64];
  size_t hlen;
  wbuf K;  // shared secret of the latest exchange, mpint-encoded
  uint8_t sec[32];
  uint8_t qc[32];
  int authed;
  char user[65];
  int auth_method;  // AUTH_ value
  char pass[257];
  char* pem;  // heap copy of the last key text used for a login (wiped on release)
  size_t pemlen;
  char pem_pass[257];
  chan_state ch[CHAN_MAX];
  wbuf exec_out;
  wbuf exec_err;
  int exec_status;
  int conn_timeout_ms;
  int read_timeout_ms;
  int rekey_s;
  int64_t rekey_bytes;
  int64_t kex_bytes;
  uint64_t last_rx_ms;
  uint64_t last_keepalive_ms;
  int keepalive_s;
  int dead;
  char why[160];
  int fuzz;
  int test_skip_kex;
  tw_bn dh_x;
  wbuf dh_e;
  // Method of our latest USERAUTH_REQUEST (an AUTH_ value): message 60 is
  // PK_OK after "publickey" and INFO_REQUEST after "keyboard-interactive"
  // (RFC 4252 section 7, RFC 4256 section 3.2).
  int last_auth_req;
};

// The one connection record of the process.
extern client_state C;

// ---- frame (client.cpp) ----

// Prepares the record on first use (defaults, lock, buffers).
void c_init(client_state* c);
void ensure_init();
void client_lock();
void client_unlock();

// Holds the client's lock for a scope.
class client_guard {
 public:
  client_guard() { client_lock(); }
  ~client_guard() { client_unlock(); }
  client_guard(const client_guard&) = delete;
  client_guard& operator=(const client_guard&) = delete;
};

// Formats the error text (vsnprintf rules, cut to 511 bytes).
void set_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `why` when set, else `dflt` ("protocol error", "connection lost").
const char* c_why(const client_state* c, const char* dflt);

// Waits at most 50 ms for the socket and appends what arrived to `in`.
// The count received, 0 when nothing came (or EINTR/EAGAIN), -1 when the
// connection failed or the peer closed.
int sock_read_some(client_state* c);

// One pass of a wait loop: sock_read_some, then conn_feed.  0 to go on;
// -3 with "<op>: connection closed by peer" when the socket failed; -6 with
// "<op>: <why or protocol error>" when the packet step failed.
int wait_pump(client_state* c, const char* op);

// The one path for fatal protocol errors: sends DISCONNECT (when versions
// were exchanged), records msg in `why`, marks the connection dead.  Only the
// first call per connection has an effect.
void conn_disconnect(client_state* c, uint32_t reason, const char* msg);

// Sends a keepalive when one is due (called from the login waits).
void client_tick(client_state* c);

// Clears all connection state (everything but settings, the remembered login
// and destination, and the test switches), releasing buffers.
void c_clear_connection(client_state* c);

// ---- binary packet protocol (client_packet.cpp) ----

// Frames, protects and sends one payload (or holds it during a key
// exchange, or collects it in `out` when `fuzz` is set).  Failures mark the
// connection dead.
void send_raw_packet(client_state* c, const uint8_t* payload, size_t n);
// send_raw_packet of a built message; a failed build marks the connection dead.
void send_wbuf(client_state* c, const wbuf* b);

// Appends n bytes to `in` and processes every complete packet.  0 when more
// bytes are needed, -1 when the connection is dead.
int conn_feed(client_state* c, const uint8_t* d, size_t n);
// Moves the bytes of `in` not yet dispatched to its front (in_off becomes 0).
void in_compact(client_state* c);

// Builds the protection of direction dir (0 c2s, 1 s2c) from the latest
// exchange's keys.
void setup_dir(client_state* c, dirkeys* k, int dir);
// Sends the payloads held during the key exchange, in order, then empties
// the hold queue.
void flush_held(client_state* c);
// 1 for message numbers that may pass during a key exchange.
int is_kex_msg(uint8_t t);
// Block size and tag length of a protection.
int dk_blocksize(const dirkeys* k);
int dk_taglen(const dirkeys* k);

// ---- connection set-up and negotiation (client_connect.cpp) ----

// Version phase of conn_feed: 0 needs more bytes, 1 version line consumed
// (packets follow), -1 fatal.
int feed_version(client_state* c);
void send_kexinit(client_state* c);
int handle_kexinit(client_state* c, const uint8_t* pl, size_t n);
// CI_ value of a cipher name (CI_NONE when unknown).
int cipher_id(const char* name);
// Name of a CI_ value ("none" for CI_NONE).
const char* cipher_name(int ci);

// ---- key exchange (client_kex.cpp) ----

void send_kex_init(client_state* c);
int handle_kex_reply(client_state* c, rbuf* r);
void kex_done(client_state* c);
void derive(client_state* c, char letter, uint8_t* out, size_t need);
void hash_str(tw_hash_ctx* h, const void* d, size_t n);
void record_fingerprint(client_state* c, const uint8_t* blob, size_t n);
// Moduli of the MODP groups 14 (2048-bit, RFC 3526 section 3) and 16
// (4096-bit, RFC 3526 section 5) as upper-case hex, 512 and 1024 digits.
extern const char modp_group14_hex[];
extern const char modp_group16_hex[];

// ---- dispatch (client_dispatch.cpp) ----

int dispatch(client_state* c, const uint8_t* pl, size_t n, uint32_t pseq);

// ---- user authentication (client_auth.cpp) ----

int handle_userauth_reply(client_state* c, uint8_t t, rbuf* r);

// ---- channels (client_channel.cpp) ----

int handle_connection_msg(client_state* c, uint8_t t, rbuf* r);
int find_free_chan(client_state* c);
int chan_open_session(client_state* c, int timeout_ms);
// Sends a CHANNEL_REQUEST of `type` ("subsystem", "exec") with one string
// argument, asking for a reply.
void chan_send_request(client_state* c, const chan_state* h, const char* type, const char* arg);
chan_state* chan_get(client_state* c, int id);
void chan_close_local(client_state* c, chan_state* h);
