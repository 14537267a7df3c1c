/* twsftpc.h - SFTP version 3 client of the quorvel tidewell file client.
 *
 * SFTP sessions over an SSH channel on the "sftp" subsystem or over the
 * in-process fake server. The classic calls below act on one default session;
 * the twsftpc_s_ calls at the end act on a session the caller made with
 * twsftpc_session_new. All calls run on the caller's thread.
 *
 * Threads: different sessions may be used from different threads at the same
 * time; they share nothing but read-only tables. One session is driven by one
 * thread at a time: a call entering a session that another thread is inside
 * is refused with TWSFTPC_E_BUSY (see "sessions as handles" below), never let
 * in to race it. A callback the library calls may call back into the session
 * it was called from, on the same thread.
 *
 * Result codes: 0 or a non-negative count on success; on failure one of the
 * TWSFTPC_E_ codes below, with a message in the error slot that
 * twsftpc_last_error() returns ("operation: detail"). Texts returned as
 * const char* point into library buffers that stay valid until the next call
 * of the same kind; the caller never frees them. Output written into caller
 * buffers is copied with its NUL only when it fits whole.
 */
#ifndef TWSFTPC_H
#define TWSFTPC_H

/* TWSFTPC_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER. */
#include "twsftpc_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TWSFTPC_API __attribute__((visibility("default")))
#else
#define TWSFTPC_API
#endif

/* Result codes of every twsftpc_ function. */
#define TWSFTPC_OK 0
#define TWSFTPC_E_NETWORK (-1)     /* SSH connection, login, subsystem or channel failure */
#define TWSFTPC_E_HOSTKEY (-2)     /* the server's host key was rejected */
#define TWSFTPC_E_AUTH (-3)        /* authentication refused */
#define TWSFTPC_E_PROTOCOL (-4)    /* malformed or unexpected reply, FAILURE-class status */
#define TWSFTPC_E_NOTFOUND (-5)    /* status NO_SUCH_FILE */
#define TWSFTPC_E_PERM (-6)        /* status PERMISSION_DENIED, or a folder opened as a file */
#define TWSFTPC_E_NO_SESSION (-7)  /* no open session */
#define TWSFTPC_E_INVALID_ARG (-8) /* bad arguments or settings */
#define TWSFTPC_E_LIMIT (-9)       /* a fixed limit was reached */
#define TWSFTPC_E_UNSUPPORTED (-10) /* OP_UNSUPPORTED, old server, sftp subsystem refused */
#define TWSFTPC_E_BUFFER (-11)     /* the caller's output buffer is missing or too small */
#define TWSFTPC_E_EOF (-12)        /* status EOF where an answer was required */
#define TWSFTPC_E_OOM (-13)        /* out of memory */
#define TWSFTPC_E_BUSY (-14)       /* the session is in use by another thread */

/* ---- errors, names, version ------------------------------------------- */

/* Message of the last recorded failure of the default session ("" before
 * any). The text is a copy kept for the calling thread, so another thread's
 * failure never changes it while it is read; it changes at this thread's
 * next twsftpc_last_error or twsftpc_s_last_error. Never NULL. */
TWSFTPC_API const char *twsftpc_last_error(void);

/* Code of the last recorded failure, or 0 after an operation that clears it. */
TWSFTPC_API int twsftpc_last_code(void);

/* The last SFTP status code received from the server (0 until one arrived;
 * kept across sessions). */
TWSFTPC_API unsigned twsftpc_last_status(void);

/* Name of a result code ("OK", "NETWORK", ... "OOM", "BUSY"); "UNKNOWN" for
 * any code outside 0 to -14. Static text, never NULL. */
TWSFTPC_API const char *twsftpc_strerror(int code);

/* Name of an SFTP status code ("OK", "EOF", "NO_SUCH_FILE", ...); "UNKNOWN"
 * above 8. Static text, never NULL. */
TWSFTPC_API const char *twsftpc_status_name(unsigned st);

/* The loaded library's version text, "MAJOR.MINOR.PATCH": the same as
 * TWSFTPC_VERSION_STRING of the headers it was built with. Static text. */
TWSFTPC_API const char *twsftpc_version(void);

/* ---- utilities --------------------------------------------------------- */

/* 1 when a directory entry name is hidden (first byte '$', '.' or '@'),
 * else 0 (also for NULL and the empty name). */
TWSFTPC_API int twsftpc_is_hidden_name(const char *name);

/* Normalises `path` into `out` (cap bytes, NUL included): absolute, runs of
 * slashes collapsed, trailing slashes removed; NULL or "" gives "/".
 * Returns 0, or -8 for NULL arguments, cap <= 0 or a result that does not fit
 * (no message is recorded; the last code becomes 0). */
TWSFTPC_API int twsftpc_split_path(const char *path, char *out, int cap);

/* Runs the codec self-test (packet writers, readers, SHA-256, hidden names,
 * path helpers). Returns 0 when all checks pass, else -4 with the message
 * "selftest: N codec checks failed". Needs no session. */
TWSFTPC_API int twsftpc_selftest(void);

/* ---- transport selection and the fake server --------------------------- */

/* Ends any session and selects the SSH transport. Always returns 0. */
TWSFTPC_API int twsftpc_use_ssh(void);

/* Ends any session, loads the fake server's tree from `tree_json` and selects
 * the fake transport. Returns 0, or -8 "fake tree JSON is invalid" (the mode is
 * then left as it was). */
TWSFTPC_API int twsftpc_use_fake(const char *tree_json);

/* Sets a fake-server fault ("page", "no_such", "short_read", "reset_counts").
 * Returns 0, or -8 (no message) for an unknown name. Works in either mode. */
TWSFTPC_API int twsftpc_fake_set_fault(const char *what, int value);

/* Requests of packet type `pkt` the fake server received since its tree was
 * loaded or its counters were reset; 0 outside 0 to 255. */
TWSFTPC_API long long twsftpc_fake_calls(int pkt);

/* ---- connecting and session state -------------------------------------- */

/* Opens a session. `host` (up to 1023 bytes) and `user` (up to 128 bytes) are
 * required; `port` 0 means 22; `pass` (up to 256 bytes) and/or `keypem` (a
 * private key text, not encrypted: OpenSSH, PEM RSA or PKCS#8) or a signer
 * or prompt callback must be given; the key is tried first and the password
 * after it (a key that can never be used is skipped when a password, signer
 * or prompt callback remains); `pinned` NULL or "" means no pin, else
 * "SHA256:..." (the base64 padding '=' may be written); `timeout_ms` <= 0 means
 * 15000. Ends any previous session first. Returns 0 or a negative code. The
 * strings are copied; the caller keeps ownership. */
TWSFTPC_API int twsftpc_connect(const char *host, int port, const char *user, const char *pass,
                                const char *pinned, const char *keypem, int timeout_ms);

/* Opens a session from a settings JSON object (keys "HostName", "ServerPort",
 * "UserName", "Password", "PrivateKey", "PrivateKeyPassphrase",
 * "HostFingerprint", "TimeoutMs", "ResumeMs").
 * "ResumeMs" (an integer, 30000 when absent; 0 or less switches it off) is
 * the budget of a read whose connection is lost (see twsftpc_read_at);
 * twsftpc_connect uses the default.
 * A member that is absent takes its default; a present member must be of its
 * type (strings for the texts, an integer or a string of digits for
 * "ServerPort", an integer for "TimeoutMs") and a string must hold no NUL
 * byte and fit its cap (the limits of twsftpc_connect), else -8 with
 * "settings: <member> must be ..." / "... contains a NUL byte" / "... longer
 * than N bytes": nothing is cut or silently replaced by a default.
 * "PrivateKeyPassphrase" decrypts an encrypted "PrivateKey"; it is kept for
 * a reconnect like the key, wiped with the settings and never shown.
 * Returns 0 or a negative code (-8 for unusable settings; -3 with "wrong
 * passphrase" in the message for a passphrase that does not open the key).
 *
 * Login order, on one connection: the private key, then the keys of the
 * signer (twsftpc_set_signer), then the password (a refused password is tried
 * once more as keyboard-interactive), then, with no password but a prompt
 * callback, keyboard-interactive alone. The host key is settled before the
 * first of them: the pin when there is one, else the host-key callback. */
TWSFTPC_API int twsftpc_connect_json(const char *settings);

/* Ends the session (closes the SSH connection; in fake mode the tree stays
 * loaded). Open file handles are forgotten. The saved settings stay. */
TWSFTPC_API void twsftpc_disconnect(void);

/* 1 while a session is open, else 0. */
TWSFTPC_API int twsftpc_is_connected(void);

/* Ends the session and connects again with the saved settings. Returns 0, -7
 * when nothing was ever saved, or the code of the failed connect. */
TWSFTPC_API int twsftpc_reconnect(void);

/* Host-key fingerprint of the current or last connection ("SHA256:...";
 * "SHA256:fake" in fake mode; "" when none). Library-owned text. */
TWSFTPC_API const char *twsftpc_host_fingerprint(void);

/* Negotiated algorithms of the current or last connection ("kex=...,
 * hostkey=...,c2s=...,s2c=..."); "" when none. Library-owned text. */
TWSFTPC_API const char *twsftpc_negotiated(void);

/* The session described as compact JSON (connected, host, port, user,
 * sftp_version, auth, negotiated, fingerprint, frames); "auth" names the
 * method that logged in ("publickey", "password", "keyboard-interactive")
 * while connected. Never contains the password, key or passphrase. Library-owned text, overwritten by the next call; "" when
 * it cannot be written. */
TWSFTPC_API const char *twsftpc_session_json(void);

/* ---- trust and login decisions of the caller ---------------------------- */

/* Decides on the server's host key when the settings hold no pin. Called
 * during a connect after the key exchange and before any login is sent, with
 * the destination, the key type ("ssh-ed25519", "ssh-rsa" or
 * "ecdsa-sha2-nistp256/384/521"), its "SHA256:"
 * fingerprint and its public-key blob (bloblen bytes). Returns 0 to trust the
 * key; anything else refuses it and the connect fails with -2. The texts and
 * the blob are valid during the call only. */
typedef int (*twsftpc_hostkey_cb)(void *ctx, const char *host, int port, const char *key_type,
                                  const char *fingerprint, const unsigned char *blob, int bloblen);

/* Installs the host-key callback (NULL removes it: with no pin every key is
 * then taken, as before). Kept until replaced. */
TWSFTPC_API void twsftpc_set_hostkey_callback(twsftpc_hostkey_cb cb, void *ctx);

/* Key types of the host keys the caller knows for the next destination, as a
 * comma-separated list of "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
 * "ecdsa-sha2-nistp384" and "ecdsa-sha2-nistp521", best first: their
 * host-key algorithms are asked for first, so that a server with several
 * keys presents the known one. NULL or "" restores the default order
 * (Ed25519, then ECDSA, then RSA). With a pin and no list, a key that does not match is
 * asked for once in each other type the server offers. Returns 0, or -8 for
 * an unknown type (the order is then unchanged). Kept until replaced. */
TWSFTPC_API int twsftpc_set_hostkey_types(const char *key_types);

/* Answers one keyboard-interactive prompt: the request's name and
 * instruction, the prompt text (server text: neutralise before showing it)
 * and whether the answer may be echoed. Writes the answer, NUL-terminated,
 * into `answer` (cap bytes) and returns 0; returns 1 to answer this prompt
 * with the settings' password; a negative value gives up (empty answers are
 * sent and the server refuses). */
typedef int (*twsftpc_prompt_cb)(void *ctx, const char *name, const char *instruction,
                                 const char *prompt, int echo, char *answer, int cap);

/* Installs the prompt callback (NULL removes it: every prompt is answered
 * with the password). Kept until replaced. */
TWSFTPC_API void twsftpc_set_prompt_callback(twsftpc_prompt_cb cb, void *ctx);

/* Lists the caller's keys: writes key `i`'s public-key blob pointer and
 * length and returns 0, or returns -1 when there is no key `i`. The blob
 * stays valid until the connect returns. */
typedef int (*twsftpc_key_cb)(void *ctx, int i, const unsigned char **blob, int *bloblen);

/* Signs `data` (len bytes) with key `i` under `alg` ("ssh-ed25519",
 * "rsa-sha2-256", "rsa-sha2-512", or an ECDSA key's own type), writing the SSH signature blob (string
 * algorithm, string signature) into sig (cap bytes). Returns its length, or a
 * negative value when the key cannot sign. */
typedef int (*twsftpc_sign_cb)(void *ctx, int i, const char *alg, const unsigned char *data, int len,
                               unsigned char *sig, int cap);

/* Installs a signer: keys held by the caller (an ssh-agent) tried in order
 * after the settings' private key and before the password. Both NULL removes
 * it. Kept until replaced. */
TWSFTPC_API void twsftpc_set_signer(twsftpc_key_cb keys, twsftpc_sign_cb sign, void *ctx);

/* The server's login banner of the current or last connection with every
 * control character but newline and tab replaced by '?' (so it cannot move
 * the cursor or change a terminal); "" when none came. Library-owned text. */
TWSFTPC_API const char *twsftpc_banner(void);

/* What the server wrote on the SFTP channel's error stream during the
 * current or last connection (a login shell's start-up output, for one),
 * which is kept apart from the SFTP data: its first 8192 bytes with every
 * control character but newline and tab replaced by '?', then a line
 * "[N more bytes not kept]" when there was more; "" when none came.
 * Library-owned text, valid until the next call of this function. */
TWSFTPC_API const char *twsftpc_server_stderr(void);

/* ---- directory listing -------------------------------------------------- */

/* Lists a folder (NULL or "" means "/") and keeps the listing JSON. Returns
 * the number of listed entries (hidden entries, "." and ".." are left out) or
 * a negative code.
 *
 * Each item is {"name","path"[,"path_hex"],"folder"[,"dangling"][,"size"]
 * [,"mtime_ms"]}. A link shows its target's attributes; a link whose target
 * cannot be reached has "dangling":true and no size. Names are bytes on the
 * server, but the JSON is always valid UTF-8: a name or path that is not
 * valid UTF-8 shows each byte of no valid sequence as U+FFFD, and its item
 * carries "path_hex", the exact bytes of the path in lower-case hex, to hand
 * back (decoded) to twsftpc_open, twsftpc_stat or twsftpc_list. The listing's
 * own "path" and the stat JSON follow the same rule. */
TWSFTPC_API int twsftpc_list(const char *path);

/* Entries of the last listing. */
TWSFTPC_API int twsftpc_list_count(void);

/* Hidden entries (names starting with '$', '.' or '@') left out of the last
 * listing; "." and ".." are not counted. */
TWSFTPC_API int twsftpc_list_hidden_count(void);

/* The last listing as compact JSON {"path":...,"items":[...]}, or "{}" when
 * there is none. Library-owned; valid until the next listing or session end. */
TWSFTPC_API const char *twsftpc_list_json(void);

/* Entry `i` (from 0) of the last listing as a JSON object, or "" when there is
 * no such entry. Costs the same for every index whatever the listing's size.
 * Library-owned text, overwritten by the next call. */
TWSFTPC_API const char *twsftpc_item_json(int i);

/* ---- path queries ------------------------------------------------------- */

/* Writes the stat JSON of `path` ({"path","folder","size","mtime_ms",
 * "permissions"}) into `out` (cap bytes, NUL included). Returns 0 or a
 * negative code; -11 (no message) when `out` is missing or too small. */
TWSFTPC_API int twsftpc_stat(const char *path, char *out, int cap);

/* Writes the server's canonical form of `path` into `out`. Returns 0 or a
 * negative code; -11 (no message) when `out` is missing or too small. */
TWSFTPC_API int twsftpc_realpath(const char *path, char *out, int cap);

/* Writes the target of the symbolic link `path` into `out`. Returns 0 or a
 * negative code; -11 (no message) when `out` is missing or too small. */
TWSFTPC_API int twsftpc_readlink(const char *path, char *out, int cap);

/* ---- files -------------------------------------------------------------- */

/* Opens a remote file for reading: its STAT and OPEN go out together, and
 * over SSH the first READs follow the handle at once (a file of up to
 * 256 KiB whole, else 32 KiB at its start), taken up by a first read at
 * offset 0. Returns a handle index 1 to 64 or a negative code (-6 for a
 * folder, -9 when 64 files are open). */
TWSFTPC_API int twsftpc_open(const char *path);

/* Size of an open file as seen at open (-1 when the server gave none), or -8
 * for a bad index. */
TWSFTPC_API long long twsftpc_size(int idx);

/* Reads up to `len` bytes at offset `off` into `buf` with pipelined READ
 * requests (a sliding window of the configured depth). Reads stop at the
 * size seen at open unless twsftpc_read_past_size was called. When a handle
 * is read in order (each call starting where the last one ended), READs for
 * the bytes that follow are kept in flight between calls (see
 * twsftpc_set_read_ahead); a call at any other offset, a read of another
 * handle, another request, a close or a disconnect gives them up, and their
 * late answers are consumed unseen. An error or EOF reaches the call whose
 * range it falls in. Returns the bytes read (1 to len), 0 at end of file, or
 * a negative code.
 *
 * When the connection is lost during the read (closed, reset, or silent
 * past the time-out), the session connects again with the same settings,
 * accepting only the host key of the lost connection, opens each of its
 * open files again and reads on at the same offset, for up to "ResumeMs"
 * from the loss: the call is slower, not failed, and every handle index
 * stays valid. The resume ends with an error naming why when the server
 * shows another host key (-2, "... host key changed ..."), the login is
 * refused (-3, "... login failed ..."), the file read changed in size or
 * modification time (-1, "... changed while the link was down ..."), or
 * the budget is spent (-1, "... not regained within ResumeMs ..."); another
 * open file that changed stays open but fails its reads (-1). A connection
 * this client ended over corrupt or malformed data is not resumed. */
TWSFTPC_API int twsftpc_read_at(int idx, long long off, void *buf, int len);

/* Lets reads of handle `idx` go on to the server's EOF whatever size was seen
 * at open (for files that grow while read, or that report a wrong size, such
 * as 0 for many virtual files); twsftpc_size keeps returning the size seen at
 * open. Returns 0, or -8 for a bad index. */
TWSFTPC_API int twsftpc_read_past_size(int idx);

/* Closes an open file (bad or unused indexes are ignored). Over SSH the
 * server's answer is not waited for; it is consumed before the next
 * request's. */
TWSFTPC_API void twsftpc_close(int idx);

/* READ requests of the last round of the last twsftpc_read_at that asked
 * the server: its 32 KiB requests counted in rounds of the configured depth,
 * read-ahead not counted (0 before any). */
TWSFTPC_API int twsftpc_pipeline_depth(void);

/* Sets the number of READ requests kept in flight, 1 to 64 (16 by default).
 * Returns 0 or -8. */
TWSFTPC_API int twsftpc_set_pipeline(int depth);

/* Bounds the read-ahead of handles read in order: at most `max_bytes` asked
 * for beyond the current call (0 to 16777216; 16777216 by default). What is
 * in flight is never less than 2 MiB (64 READs of 32 KiB; less only when the
 * bound or the rest of the file is smaller) and grows with the measured
 * bandwidth x round trip. A handle read in runs like the last one given up
 * with read-ahead unused is read ahead only to that run's length until it
 * reads past it. 0 switches read-ahead off: each call then sends only the READs of its
 * own range, and with a pipeline depth of 1 reads are strictly one request at
 * a time. Kept across sessions. Returns 0, or -8 outside the range. */
TWSFTPC_API int twsftpc_set_read_ahead(int max_bytes);

/* SFTP packets sent in this session. */
TWSFTPC_API long long twsftpc_frame_count(void);

/* Reads a whole file into `out` (at most `cap` bytes), or, with `out` NULL,
 * reads it only to hash it, in either case on to the server's EOF whatever
 * size was seen at open. When `out_sha` is given with sha_cap >= 65, the
 * lowercase hex SHA-256 of the bytes returned is written there. Returns the
 * byte count or a negative code. When the bytes read differ from the size
 * seen at open, twsftpc_last_error() says so ("read_file: the size changed
 * during the read (N at open, M read)") while twsftpc_last_code() is 0.
 * A lost connection is resumed as in twsftpc_read_at. */
TWSFTPC_API long long twsftpc_read_file(const char *path, void *out, int cap, char *out_sha,
                                        int sha_cap);

/* ---- sessions as handles ------------------------------------------------ */

/* A session of its own: its connection, settings, handles, listing, error
 * slot, callbacks, read settings and fake server, shared with no other
 * session and not with the default session of the classic calls. */
typedef struct twsftpc_session twsftpc_session;

/* Makes a new session (SSH transport, no connection, default settings).
 * Returns it, or NULL when memory ran out. The caller owns it and ends it
 * with twsftpc_session_free. */
TWSFTPC_API twsftpc_session *twsftpc_session_new(void);

/* Ends session `s`: its connection is closed, its handles forgotten, and
 * everything it holds (the password and key among it) wiped and released.
 * NULL is ignored; so is a session another thread is inside (it is left as it
 * is, never freed under that thread). */
TWSFTPC_API void twsftpc_session_free(twsftpc_session *s);

/* Every classic call that works on the session has a twsftpc_s_ form: the
 * same name behind "twsftpc_s_", the session first, then the classic
 * arguments, with the classic call's results, messages and rules applied to
 * `s` alone (the returned texts point into `s` and stay valid until the next
 * call of the same kind on `s` or its end). The prefix keeps both forms side
 * by side (twsftpc_session_json and twsftpc_s_session_json) with one rule to
 * go from one to the other.
 *
 * A NULL `s` gives TWSFTPC_E_INVALID_ARG (0, "" or nothing for the calls
 * without a code). A call on a session another thread is inside returns
 * TWSFTPC_E_BUSY without touching it (0 for the counts and flags, "" for the
 * texts, "{}" for the listing JSON, nothing for the void calls); on that
 * thread twsftpc_s_last_code(s) then gives TWSFTPC_E_BUSY and
 * twsftpc_s_last_error(s) "session busy: in use by another thread" until the
 * thread enters `s` again. The classic calls follow the same rule on the
 * default session. twsftpc_s_last_error returns a copy kept for the calling
 * thread, as twsftpc_last_error does. */
TWSFTPC_API const char *twsftpc_s_last_error(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_last_code(twsftpc_session *s);
TWSFTPC_API unsigned twsftpc_s_last_status(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_use_ssh(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_use_fake(twsftpc_session *s, const char *tree_json);
TWSFTPC_API int twsftpc_s_fake_set_fault(twsftpc_session *s, const char *what, int value);
TWSFTPC_API long long twsftpc_s_fake_calls(twsftpc_session *s, int pkt);
TWSFTPC_API int twsftpc_s_connect(twsftpc_session *s, const char *host, int port, const char *user,
                                  const char *pass, const char *pinned, const char *keypem, int timeout_ms);
/* Also reads "ResumeMs" (see twsftpc_connect_json). */
TWSFTPC_API int twsftpc_s_connect_json(twsftpc_session *s, const char *settings);
TWSFTPC_API void twsftpc_s_disconnect(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_is_connected(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_reconnect(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_host_fingerprint(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_negotiated(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_session_json(twsftpc_session *s);
TWSFTPC_API void twsftpc_s_set_hostkey_callback(twsftpc_session *s, twsftpc_hostkey_cb cb, void *ctx);
TWSFTPC_API int twsftpc_s_set_hostkey_types(twsftpc_session *s, const char *key_types);
TWSFTPC_API void twsftpc_s_set_prompt_callback(twsftpc_session *s, twsftpc_prompt_cb cb, void *ctx);
TWSFTPC_API void twsftpc_s_set_signer(twsftpc_session *s, twsftpc_key_cb keys, twsftpc_sign_cb sign,
                                      void *ctx);
TWSFTPC_API const char *twsftpc_s_banner(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_server_stderr(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_list(twsftpc_session *s, const char *path);
TWSFTPC_API int twsftpc_s_list_count(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_list_hidden_count(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_list_json(twsftpc_session *s);
TWSFTPC_API const char *twsftpc_s_item_json(twsftpc_session *s, int i);
TWSFTPC_API int twsftpc_s_stat(twsftpc_session *s, const char *path, char *out, int cap);
TWSFTPC_API int twsftpc_s_realpath(twsftpc_session *s, const char *path, char *out, int cap);
TWSFTPC_API int twsftpc_s_readlink(twsftpc_session *s, const char *path, char *out, int cap);
TWSFTPC_API int twsftpc_s_open(twsftpc_session *s, const char *path);
TWSFTPC_API long long twsftpc_s_size(twsftpc_session *s, int idx);
TWSFTPC_API int twsftpc_s_read_at(twsftpc_session *s, int idx, long long off, void *buf, int len);
TWSFTPC_API int twsftpc_s_read_past_size(twsftpc_session *s, int idx);
TWSFTPC_API void twsftpc_s_close(twsftpc_session *s, int idx);
TWSFTPC_API int twsftpc_s_pipeline_depth(twsftpc_session *s);
TWSFTPC_API int twsftpc_s_set_pipeline(twsftpc_session *s, int depth);
TWSFTPC_API int twsftpc_s_set_read_ahead(twsftpc_session *s, int max_bytes);
TWSFTPC_API long long twsftpc_s_frame_count(twsftpc_session *s);
TWSFTPC_API long long twsftpc_s_read_file(twsftpc_session *s, const char *path, void *out, int cap,
                                          char *out_sha, int sha_cap);

#ifdef __cplusplus
}
#endif

#endif /* TWSFTPC_H */
