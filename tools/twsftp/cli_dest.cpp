// Destinations on the command line; see cli_dest.h.
#include "cli_dest.h"

#include <cstring>

#include "base/text.h"

namespace {

constexpr int k_port_max = 65535;

// Undoes the URL's %XX escapes (RFC 3986 section 2.1); false on a broken
// escape or one that makes a NUL, which no name or path may hold.
bool percent_decode(const std::string &in, std::string &out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    int hi = i + 2 < in.size() ? tw_hex_digit(in[i + 1]) : -1;
    int lo = hi >= 0 ? tw_hex_digit(in[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool parse_port(const std::string &s, int &port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > k_port_max) return false;
  port = v;
  return true;
}

bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address (more than
// one colon, no brackets) is a host without a port, as sftp reads it.
const char *parse_host_port(const std::string &hp, cli_destination &out) {
  std::string port;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return "an IPv6 address needs its closing ']'";
    out.host = hp.substr(1, close - 1);
    if (out.host.find(':') == std::string::npos) return "only an IPv6 address goes in brackets";
    std::string rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "after ']' only ':PORT' may follow";
      port = rest.substr(1);
      if (port.empty()) return "the port after ':' is missing";
    }
  } else {
    size_t colon = hp.find(':');
    if (colon != std::string::npos && hp.find(':', colon + 1) == std::string::npos) {
      out.host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (port.empty()) return "the port after ':' is missing";
    } else {
      out.host = hp;
    }
  }
  if (out.host.empty()) return "the host name is missing";
  if (has_control(out.host) || out.host.find_first_of("[]/@ ") != std::string::npos)
    return "the host name holds a character no host name has";
  if (!port.empty() && !parse_port(port, out.port)) return "the port must be a number from 1 to 65535";
  return nullptr;
}

}  // namespace

const char *cli_parse_destination(const char *text, cli_destination &out) {
  out = {};
  std::string s = text ? text : "";
  static const char k_scheme[] = "sftp://";
  std::string authority = s;
  if (s.compare(0, sizeof k_scheme - 1, k_scheme) == 0) {
    out.url = true;
    std::string rest = s.substr(sizeof k_scheme - 1);
    if (rest.find_first_of("?#") != std::string::npos) return "an sftp:// URL takes no query or fragment";
    size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    if (slash != std::string::npos && !percent_decode(rest.substr(slash), out.path))
      return "the URL's path has a broken %-escape";
  } else if (s.find("://") != std::string::npos) {
    return "only sftp:// URLs are understood";
  }
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string user = authority.substr(0, at);
    if (out.url) {
      // A user "name;fingerprint=..." carries connection parameters no
      // other part of the command line reads: refuse rather than ignore.
      if (user.find(';') != std::string::npos) return "URL connection parameters (;...) are not supported";
      // "user:password@" (RFC 3986 section 3.2.1): a password on the
      // command line is visible to every user of the machine, so it is
      // refused rather than taken, and never sent as part of the name.
      if (user.find(':') != std::string::npos)
        return "the URL holds a password (user:password@): secrets are not taken from the command line; "
               "use --password-file, --password-stdin or a key";
      if (!percent_decode(user, out.user)) return "the URL's user name has a broken %-escape";
    } else {
      out.user = user;
    }
    if (out.user.empty()) return "the user name before '@' is missing";
    if (has_control(out.user)) return "the user name holds a control character";
    authority = authority.substr(at + 1);
  }
  return parse_host_port(authority, out);
}

std::string cli_destination_shown(const char *text) {
  std::string s = text ? text : "";
  static const char k_scheme[] = "sftp://";
  if (s.compare(0, sizeof k_scheme - 1, k_scheme) != 0) return s;
  const size_t start = sizeof k_scheme - 1;
  const size_t end = s.find('/', start);
  const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return s;
  const size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + "***" + s.substr(at);
}
