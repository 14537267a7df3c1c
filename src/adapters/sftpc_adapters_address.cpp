// The sftp:// addresses the handler and the backend hand out, for a player
// or another program to open (RFC 3986, with the user in the authority as
// the sftp URI scheme has it).
#include <cstring>

#include "adapters/sftpc_adapters.h"

namespace sftpc_adapters {

namespace {

constexpr char k_hex[] = "0123456789ABCDEF";

// RFC 3986 section 2.3: the bytes a URI never needs to encode.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes into out (n bytes) while there is room, counting every byte.
struct address_writer {
  char *out;
  size_t n;
  size_t len = 0;
  void put(char c) {
    if (len + 1 < n) out[len] = c;
    ++len;
  }
  void text(const char *s) {
    while (*s) put(*s++);
  }
  // Every byte of `s` outside the unreserved set and `keep` as %XX
  // (section 2.1, upper-case hex), so the text decodes to its exact bytes.
  void encoded(const char *s, const char *keep) {
    for (const unsigned char *u = reinterpret_cast<const unsigned char *>(s); *u; ++u) {
      if (unreserved(*u) || (*u && strchr(keep, *u))) {
        put(static_cast<char>(*u));
      } else {
        put('%');
        put(k_hex[*u >> 4]);
        put(k_hex[*u & 0xf]);
      }
    }
  }
};

}  // namespace

size_t format_address(char *out, size_t n, const char *host, int port, const char *path, const char *user) {
  const char *h = host ? host : "";
  const char *p = path ? path : "";
  address_writer w{out, n};
  w.text("sftp://");
  if (user && *user) {
    // The user name only: a password never goes into an address.
    w.encoded(user, "");
    w.put('@');
  }
  if (strchr(h, ':')) {
    // An IPv6 literal in brackets (section 3.2.2); a zone's '%' is written
    // %25 (RFC 6874).
    w.put('[');
    w.encoded(h, ":");
    w.put(']');
  } else {
    w.encoded(h, "");
  }
  if (port != 0 && port != SF_DEFAULT_PORT) {
    char digits[8];
    int k = 0;
    unsigned v = static_cast<unsigned>(port);
    do digits[k++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0 && k < 7);
    w.put(':');
    while (k > 0) w.put(digits[--k]);
  }
  // The path is absolute: without its leading '/' it would run into the
  // authority.
  if (*p != '/') w.put('/');
  w.encoded(p, "/");
  if (n > 0) out[w.len < n ? w.len : 0] = '\0';
  return w.len;
}

}  // namespace sftpc_adapters
