// Helpers shared by the host adapters (the remote-content handler and the
// SFTP folder backend), and their test hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/tw_json.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace sftpc_adapters {

// Longest host kept for an sftp:// address (longer ones are cut).
constexpr size_t k_address_host_max = 255;
// Longest root folder ("Path") kept from the settings.
constexpr size_t k_root_max = 1023;

// Checks the members of a handler or backend settings object: the client's
// (settings_members_ok), "HostName" of at most `host_max` bytes, "Path" and
// "ID" strings. True, or false with the message naming the member in `msg`
// (`host_too_long`, when given, for a "HostName" over `host_max`).
bool adapter_settings_ok(const tw_json::Value &d, size_t host_max, const char *host_too_long, char *msg,
                         size_t cap);

// Copies the login members of a settings object that adapter_settings_ok
// accepted into *out: "HostName", "ServerPort" (read_port, 0 when absent),
// "UserName", "Password", "HostFingerprint" and "PrivateKey". The caller
// holds *out in a wiped<sf_settings>.
void read_login(const tw_json::Value &d, sf_settings *out);

// Connects the client with a login read by read_login: the client's code.
int connect_login(const sf_settings &c, int timeout_ms);

// How long a finished operation's connection is kept for the next operation
// with the same settings, from "IdleKeepMs": an integer's low 32 bits (0 or
// less: not kept), SF_DEFAULT_IDLE_KEEP_MS when absent or of another type.
int read_idle_keep(const tw_json::Value &obj);

// Runs op(), which returns a negative value on failure with the client's
// code set. When the session came from a kept connection and op failed for
// the network, that connection was dead: connects afresh once with the same
// settings and runs op() again, so that the caller never sees the failure.
template <class Op>
int on_session(Op op) {
  bool reused = sftpc_take_reused();
  int rc = op();
  if (rc >= 0 || !reused || twsftpc_last_code() != TWSFTPC_E_NETWORK) return rc;
  if (twsftpc_reconnect() != 0) return -1;
  return op();
}

// The port a settings or configuration object names in "ServerPort"
// (settings_port): an integer or a string of digits; `dflt` when absent or
// ""; -1 (refused as out of range) for anything outside 0 to 65535 and for
// any other type.
int read_port(const tw_json::Value &obj, int dflt);

// The string value of the first member `name` of `obj`, or nullptr.
const char *member_string(const tw_json::Value &obj, const char *name);

// Writes "sftp://HOST[:PORT]PATH" into `out` (n bytes, NUL included, longer
// text cut). A host holding ':' (an IPv6 literal) is written in brackets
// (RFC 3986 section 3.2.2); the port is written only when it is neither 0
// nor the default port. Returns the full length the address needs without its NUL.
size_t format_address(char *out, size_t n, const char *host, int port, const char *path);

// The identifier a validation hands out for clock reading `now` and counter
// value `c`: 36 lowercase characters of a version-4 UUID form, plus NUL.
void make_id(uint64_t now, uint64_t c, char out[37]);

// Client result code (0 to -13) to handler code; anything else is a
// configuration fault.
int to_twrch(int c);

// Client result code to framework code for open and list, and for stat
// (where a reply too long for the stat buffer is an invalid argument).
int to_ffa(int c);
int to_ffa_stat(int c);

// The configuration text the SFTP backend keeps for its locators.
const char *backend_cfg_cache();

}  // namespace sftpc_adapters
