// Helpers shared by the host adapters (the remote-content handler and the
// SFTP folder backend), and their test hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/tw_json.h"

namespace sftpc_adapters {

// Default SFTP port: an address names no port when it uses this one.
constexpr int k_default_port = 22;
// Connect time-out when the settings give none.
constexpr int k_default_timeout_ms = 15000;

// Settings values longer than these are cut.
constexpr size_t k_user_max = 128;
constexpr size_t k_pass_max = 256;
constexpr size_t k_pin_max = 79;
constexpr size_t k_key_max = 16383;

// Bounded copies of the connection settings an operation connects with.
// Held in a wiped<login> so the password and key are zeroed on every path.
struct login {
  char host[1024];
  char user[k_user_max + 1];
  char pass[k_pass_max + 1];
  char pin[k_pin_max + 1];
  char key[k_key_max + 1];
};

// Overwrites the "Password" and "PrivateKey" strings a parsed settings
// document holds, so that no copy of them stays behind in freed memory.
void wipe_secrets(tw_json::Value &doc);

// Wipes a parsed settings document's secrets when it leaves scope.
struct secrets_guard {
  tw_json::Value &doc;
  ~secrets_guard() { wipe_secrets(doc); }
};

// Copies at most `max` bytes of `src` into `dst` (which has room for max + 1)
// and terminates it.
void copy_cut(char *dst, size_t max, const char *src);

// The port a settings or configuration object names in "ServerPort": an
// integer's low 32 bits, or a non-empty string read as a leading decimal
// number; `dflt` when absent or of another type. A string whose number does
// not fit an int gives -1 (out of range) rather than a wrapped value.
int read_port(const tw_json::Value &obj, int dflt);

// The string value of the first member `name` of `obj`, or nullptr.
const char *member_string(const tw_json::Value &obj, const char *name);

// Writes "sftp://HOST[:PORT]PATH" into `out` (n bytes, NUL included, longer
// text cut). A host holding ':' (an IPv6 literal) is written in brackets
// (RFC 3986 section 3.2.2); the port is written only when it is neither 0
// nor 22. Returns the full length the address needs without its NUL.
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
