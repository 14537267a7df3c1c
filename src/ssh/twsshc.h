/* twsshc.h - the SSH-2 transport client's internal interface.
 *
 * One record per connection: twsshc_new makes a client record, every call
 * that touches a connection takes it as its first argument, and twsshc_free
 * ends it.  Records share no mutable state, so several connections can run
 * side by side.  Every function that can fail returns an int: 0 or more is
 * success (a channel number, a byte count or an exit status, as the function
 * says); a negative value is one of the TWSSHC_E_ failure codes below, with a
 * message in twsshc_last_error() of the same record.  Returned texts point
 * into the record and stay valid until the next call of the same function on
 * it, or until the record is freed.
 *
 * Threads: any call may come from any thread.  Each call on a record (all but
 * twsshc_last_error) holds that record's own recursive lock from entry to
 * return, waits included, so calls on one record from several threads run
 * one after another: a twsshc_is_connected made while another thread waits in
 * twsshc_channel_read on the same record returns when that read does; calls
 * on different records do not wait for each other.  The error text belongs
 * to the record; read it on the thread whose call failed, before another call
 * is made on that record.  Nothing runs on a thread of its own: keepalives go
 * out from the login waits, and packets the server's messages call for go out
 * from the wait of whichever call is running on the record. */
#ifndef TWSSHC_H
#define TWSSHC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes: what a negative return means. */
enum {
  /* A bad argument, or a failure before anything was sent. */
  TWSSHC_E_ARG = -1,
  /* Wrong state: not connected, already connected or authenticated, channel
   * closed or refused, no previous connection. */
  TWSSHC_E_STATE = -2,
  /* The connection is gone. */
  TWSSHC_E_GONE = -3,
  /* The server's host key does not match the pinned fingerprint. */
  TWSSHC_E_HOSTKEY = -4,
  /* The server refused the login. */
  TWSSHC_E_AUTH = -5,
  /* A protocol error while waiting, or the server refused the subsystem. */
  TWSSHC_E_PROTOCOL = -6,
  /* The channel table is full. */
  TWSSHC_E_CHAN_FULL = -7,
  /* The private key could not be loaded. */
  TWSSHC_E_KEY = -8,
  /* The cryptographic self-test failed. */
  TWSSHC_E_SELFTEST = -9,
  /* The wait timed out. */
  TWSSHC_E_TIMEOUT = -10
};

/* Packet protections (cipher per direction). */
enum {
  CI_NONE = 0,
  CI_CHACHA = 1,  /* chacha20-poly1305@openssh.com */
  CI_GCM128 = 2,  /* aes128-gcm@openssh.com */
  CI_GCM256 = 3,  /* aes256-gcm@openssh.com */
  CI_CTR128 = 4,  /* aes128-ctr */
  CI_CTR256 = 5,  /* aes256-ctr */
  CI_CTR192 = 6   /* aes192-ctr */
};

/* MACs, used with the CTR ciphers only. */
enum {
  MAC_NONE = 0,
  MAC_HMAC256 = 1,      /* hmac-sha2-256 */
  MAC_HMAC256_ETM = 2,  /* hmac-sha2-256-etm@openssh.com */
  MAC_HMAC512 = 3,      /* hmac-sha2-512 */
  MAC_HMAC512_ETM = 4,  /* hmac-sha2-512-etm@openssh.com */
  MAC_HMAC1 = 5,        /* hmac-sha1 */
  MAC_HMAC1_ETM = 6     /* hmac-sha1-etm@openssh.com */
};

/* Longest password, key passphrase or keyboard-interactive answer taken, in
 * bytes without the terminating zero: the library's one secret limit
 * (TW_SECRET_MAX), stated here for C callers. */
enum { TWSSHC_SECRET_MAX = 256 };

/* Login methods. */
enum { AUTH_NONE = 0, AUTH_PASSWORD = 1, AUTH_KEY = 2, AUTH_KBDINT = 3, AUTH_SIGNER = 4 };

/* Longest public-key blob a caller's signer may hold, in bytes. */
enum { TWSSHC_SIGNER_BLOB_MAX = 2048 };

/* ---- the record ---- */

/* One SSH client: settings, remembered login, results and live connection. */
struct client_state;

/* A new client record with default settings and no connection, on the heap;
 * NULL when memory ran out.  The caller owns it and ends it with
 * twsshc_free. */
struct client_state* twsshc_new(void);

/* Disconnects (as twsshc_disconnect), wipes every secret the record holds and
 * frees it.  NULL is fine. */
void twsshc_free(struct client_state* c);

/* ---- frame and queries ---- */

/* Text of the record's last failure; never null, empty before the first
 * failure (and for a null record). */
const char* twsshc_last_error(const struct client_state* c);

/* Writes 1, 0, 0; returns 0, or TWSSHC_E_ARG ("version: bad argument", in
 * c's error text) when a pointer is null. */
int twsshc_version(struct client_state* c, int* major, int* minor, int* patch);

/* "1.0.0" (static text). */
const char* twsshc_version_string(void);

/* 1 while a connection is up (connected and not dead), else 0. */
int twsshc_is_connected(struct client_state* c);

/* Wipes the secrets remembered for a reconnect (password, key text, key
 * passphrase, keyboard-interactive answer), for a caller that keeps its own
 * copy and wants no second one: a later twsshc_reconnect then has none to
 * log in with.  Destination, user and method stay. */
void twsshc_forget_secrets(struct client_state* c);

/* How the latest connection ended, so that a caller can name the direction
 * that failed whichever call met the end: 0 while it is up or when none
 * ended, 1 when a write to the server failed, 2 for anything met while
 * receiving or handling what came (a MAC error, the server's close, a
 * protocol error). */
int twsshc_end_side(struct client_state* c);

/* Always 1: the client never changes anything on the server by itself. */
int twsshc_read_only(void);

/* "SHA256:..." fingerprint of the host key of the latest key exchange;
 * empty before the first one.  Stays readable after a disconnect. */
const char* twsshc_host_fingerprint(struct client_state* c);

/* "kex=%s,hostkey=%s,c2s=%s,s2c=%s" of the latest key exchange, each name
 * exactly as negotiated; when a cipher of either direction takes a MAC,
 * ",mac_c2s=%s,mac_s2c=%s" follows ("none" for a direction without). */
const char* twsshc_negotiated(struct client_state* c);

/* Nonzero connect_ms / read_ms replace the connect and read time-outs;
 * rekey_ms / 1000 becomes the rekey interval.  0, or TWSSHC_E_ARG
 * ("set_timeouts: negative") when any argument is negative. */
int twsshc_set_timeouts(struct client_state* c, int connect_ms, int read_ms, int rekey_ms);

/* Keepalive interval in seconds (0 off, at most 3600); 0, or TWSSHC_E_ARG
 * ("keepalive: bad interval"). */
int twsshc_keepalive(struct client_state* c, int interval_s);

/* Closes the connection (sending DISCONNECT "bye" when one is up).  Keeps
 * settings, the remembered login and destination, fingerprint and
 * negotiated text.  Safe at any time. */
void twsshc_disconnect(struct client_state* c);

/* ---- connection ---- */

/* Resolves host (1..1023 bytes), connects TCP, exchanges versions, runs the
 * first key exchange and checks the host key against pinned_fp ("SHA256:...",
 * kept to 79 bytes; null or empty for none).  timeout_ms <= 0 uses the connect time-out.  A
 * timeout_ms > 0 also bounds each later wait of this connection that takes
 * no time-out argument (every login step, channel open, subsystem request,
 * waiting for window room or for room in the socket to send); without one
 * those waits use the read time-out.
 * 0 when connected, else a negative code (TWSSHC_E_HOSTKEY on a host-key
 * mismatch). */
int twsshc_connect(struct client_state* c, const char* host, int port, const char* pinned_fp, int timeout_ms);

/* ---- the caller's decisions ---- */

/* Asked once per connection, after the first key exchange and before any
 * login, when no pin was given: the destination, the key type ("ssh-ed25519",
 * "ssh-rsa", "ecdsa-sha2-nistp256/384/521"), its "SHA256:" fingerprint and its public-key blob.  Returns 0
 * to accept the key; anything else refuses it and twsshc_connect fails with
 * TWSSHC_E_HOSTKEY.  The texts and the blob are valid during the call only. */
typedef int (*twsshc_hostkey_fn)(void* ctx, const char* host, int port, const char* key_type,
                                 const char* fingerprint, const uint8_t* blob, size_t bloblen);

/* Installs the host-key decision (null: every key is accepted, as without a
 * pin before).  Kept for the life of the record. */
void twsshc_set_hostkey_check(struct client_state* c, twsshc_hostkey_fn fn, void* ctx);

/* The key types whose host-key algorithms are offered first, in order, as a
 * comma-separated list of "ssh-ed25519", "ssh-rsa" and the
 * "ecdsa-sha2-nistp256/384/521" types (null or empty: the default order,
 * Ed25519, then ECDSA, then RSA).  0, or TWSSHC_E_ARG ("hostkey_order:
 * unknown key type") for any other name, the order then unchanged. */
int twsshc_set_hostkey_order(struct client_state* c, const char* key_types);

/* Answers one keyboard-interactive prompt: the request's name and
 * instruction, the prompt text and whether the answer may be shown (echo).
 * Writes the answer (a text of at most cap - 1 bytes) into `answer` and
 * returns 0; returns 1 to answer with the login's fixed answer instead (the
 * password); a negative value gives up the login (the answers sent are
 * empty and the server refuses). */
typedef int (*twsshc_prompt_fn)(void* ctx, const char* name, const char* instruction,
                                const char* prompt, int echo, char* answer, size_t cap);

/* Installs the prompt answerer (null: every prompt gets the fixed answer).
 * Kept for the life of the record. */
void twsshc_set_prompt(struct client_state* c, twsshc_prompt_fn fn, void* ctx);

/* Signs `data` (len bytes) with the caller's key under algorithm `alg`
 * ("ssh-ed25519", "rsa-sha2-256", an ECDSA key's own type), writing the signature blob (string
 * algorithm, string signature) into sig (cap bytes).  Its length, or a
 * negative value when it cannot sign. */
typedef int (*twsshc_sign_fn)(void* ctx, const char* alg, const uint8_t* data, size_t len,
                              uint8_t* sig, size_t cap);

/* The server's last USERAUTH_BANNER as received (it may hold control
 * characters: neutralise before showing it); empty when none came.  Kept
 * like the fingerprint. */
const char* twsshc_banner(struct client_state* c);

/* The AUTH_ method that logged in last: the one called, except that a
 * password login the server took through keyboard-interactive (as servers
 * checking passwords through PAM do) gives AUTH_KBDINT.  AUTH_NONE before
 * any login. */
int twsshc_auth_used(struct client_state* c);

/* The extended data (RFC 4254 section 5.2: stderr) the server sent since the
 * connect on channels that run no command (a subsystem's channel: a login
 * shell's start-up output), which never enters the channel's data: the
 * first 8192 bytes in *out_len bytes at the returned pointer (any bytes, not
 * terminated; neutralise before showing them), and in *out_dropped the
 * number of bytes beyond those that were discarded.  A command's stderr is
 * twsshc_exec_stderr's.  Kept like the banner: readable after a disconnect,
 * cleared by the next connect.  Record-owned. */
const uint8_t* twsshc_server_stderr(struct client_state* c, size_t* out_len, uint64_t* out_dropped);

/* ---- user authentication ---- */

/* Password login (user 1..128 bytes, password at most 256); a refused
 * password is retried once as keyboard-interactive with the password as
 * the answer.  0 or a negative code (TWSSHC_E_AUTH refused). */
int twsshc_auth_password(struct client_state* c, const char* user, const char* password);

/* Keyboard-interactive login answering every prompt with `answer`. */
int twsshc_auth_keyboard_interactive(struct client_state* c, const char* user, const char* answer);

/* Public-key login with a private key text (Ed25519, RSA or ECDSA; OpenSSH,
 * PEM RSA or PKCS#8, plain or encrypted); passphrase may be null.  0 or a
 * negative code (TWSSHC_E_AUTH refused, TWSSHC_E_KEY key not loadable). */
int twsshc_auth_key(struct client_state* c, const char* user, const char* privkey_pem, const char* passphrase);

/* 1 when the last twsshc_auth_key failed with TWSSHC_E_KEY on a key that can
 * never be used as given (a key type or file format not read, or an
 * encrypted key and no passphrase), so that a caller may go on to its next
 * method as ssh does; 0 otherwise (a corrupt file, a wrong passphrase). */
int twsshc_key_unusable(struct client_state* c);

/* Public-key login with a key held by the caller (an agent): its public-key
 * blob (Ed25519, RSA or ECDSA, at most TWSSHC_SIGNER_BLOB_MAX bytes) and a function
 * that signs with it.  0 or a negative code (TWSSHC_E_AUTH refused,
 * TWSSHC_E_KEY the signer failed). */
int twsshc_auth_signer(struct client_state* c, const char* user, const uint8_t* blob, size_t bloblen,
                       twsshc_sign_fn sign, void* ctx);

/* ---- channels ---- */

/* Opens a session channel; its number 0..7, or a negative code
 * (TWSSHC_E_CHAN_FULL table full). */
int twsshc_channel_open(struct client_state* c);

/* Opens a session channel and starts subsystem `name` (1..60 bytes) on it;
 * the channel number, or a negative code (TWSSHC_E_PROTOCOL refused,
 * TWSSHC_E_GONE when the connection failed meanwhile, its cause in the
 * message). */
int twsshc_subsystem_open(struct client_state* c, const char* name);

/* twsshc_subsystem_open that also sends first_len bytes of channel data
 * (the subsystem's first message; first may be null when first_len is 0)
 * straight behind the request, without waiting for the reply, when the
 * server's window allows, else right after the reply.  The channel number,
 * or a negative code as twsshc_subsystem_open gives (TWSSHC_E_ARG
 * "subsystem_open: bad buffer" for a negative length or a null buffer). */
int twsshc_subsystem_open_with(struct client_state* c, const char* name, const void* first, int first_len);

/* 1 when the connection is up and channel ch is open on it with nothing
 * ended from either side, else 0.  Takes in, without waiting, what the
 * server sent meanwhile, so that a connection the server closed while it
 * sat idle reads as gone. */
int twsshc_session_alive(struct client_state* c, int ch);

/* 1 when this client ended the connection itself over a fault of what it
 * received (a MAC error, a malformed or unexpected message), as opposed to
 * a link that failed (closed, reset, silent), else 0. */
int twsshc_ended_by_fault(const struct client_state* c);

/* Lets the server send up to `bytes` of channel data ahead of what was read
 * (at least the default 2 MiB, at most 64 MiB): the receive window of the
 * channel grows at once and is refilled to that size. 0, or a negative code
 * for a bad channel. */
int twsshc_channel_window(struct client_state* c, int ch, unsigned bytes);

/* Sends len bytes as channel data, waiting for window space; len, or a
 * negative code. */
int twsshc_channel_write(struct client_state* c, int ch, const void* buf, int len);

/* Reads up to len bytes, waiting at most timeout_ms (<= 0: read time-out);
 * 1..len bytes, 0 at end of data or when the channel is closed, or a
 * negative code. */
int twsshc_channel_read(struct client_state* c, int ch, void* buf, int len, int timeout_ms);

/* Closes a channel from our side and frees its slot at once. */
void twsshc_channel_close(struct client_state* c, int ch);

/* ---- reconnect, self-test, test hooks ---- */

/* Rebuilds a lost connection from the remembered destination and login;
 * 0 when already connected or reconnected, else a negative code
 * (TWSSHC_E_STATE when there was no previous connection). */
int twsshc_reconnect(struct client_state* c, int timeout_ms);

/* Known-answer self-test of the cryptographic code: 0, or TWSSHC_E_SELFTEST
 * with the failing check named in the error text. */
int twsshc_selftest(struct client_state* c);

/* Test hook: puts the client into an established, unprotected state with no
 * server.  Outgoing packets are collected in the client's out buffer and
 * incoming bytes are handed in through the packet reader. */
void twsshc_test_skip_kex(struct client_state* c, int authed, const char* user);

/* Test hook: installs the given protection in both directions, keys taken
 * from the 64-byte seed (cipher key 0..31, chacha header key 32..63, IV
 * 48..63; the MAC key its first key-length bytes of the seed read from byte
 * 16 on, wrapping to byte 0 after 63). */
void twsshc_test_set_keys(struct client_state* c, int cipher, int mac, const uint8_t* seed);

/* ---- remote command execution ---- */

/* Runs cmd (1..4096 bytes) on an open channel; the exit status 0..255, 124
 * time-out, 125 output over max_out, 127 killed by a signal, or a negative
 * code.  timeout_ms <= 0: 30000; max_out <= 0: 16 MiB. */
int twsshc_exec(struct client_state* c, int ch, const char* cmd, int timeout_ms, int max_out);

/* Like twsshc_exec with a command line built from argv[0..argc-1], each
 * argument quoted for a POSIX shell; 128 for a null argument, 129 when the
 * line would pass 4095 bytes. */
int twsshc_exec_argv(struct client_state* c, int ch, const char* const* argv, int argc, int timeout_ms,
                     int max_out);

/* Single-quotes arg for a POSIX shell into out (cap bytes); 0, or
 * TWSSHC_E_ARG when arg is null, cap <= 3 or the result does not fit. */
int twsshc_exec_argv_quote(const char* arg, char* out, size_t cap);

/* Standard output / error of the last exec as text (at most 65535 bytes). */
const char* twsshc_exec_stdout(struct client_state* c);
const char* twsshc_exec_stderr(struct client_state* c);

#ifdef __cplusplus
}
#endif

#endif /* TWSSHC_H */
