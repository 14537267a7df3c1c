// Known host keys in OpenSSH's known_hosts format: plain and hashed ("|1|")
// host patterns, "[host]:port" for ports other than 22, several key types per
// host, the @cert-authority and @revoked markers, CRLF lines; recording a new
// key by appending to the file in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How the file judges the key a server presented.
enum class kh_verdict {
  known,    // a plain entry for this host holds this key
  changed,  // entries of this key's type hold other keys for this host
  revoked,  // a @revoked entry holds this key
  unknown,  // nothing for this host (or only keys of other types)
};

// The entry behind a verdict: where it is and what it holds.
struct kh_entry {
  int line = 0;           // 1-based line number
  std::string key_type;   // "ssh-ed25519", "ssh-rsa", ...
  std::string fingerprint;  // "SHA256:..."
};

struct kh_result {
  kh_verdict verdict = kh_verdict::unknown;
  kh_entry entry;                       // the matching or conflicting entry
  std::vector<std::string> known_types;  // key types of plain entries for the host, file order
  std::vector<kh_entry> other_entries;   // the first plain entry of each other type, file order
};

// The name a host is written under: "host" for port 22, else "[host]:port".
std::string kh_host_name(const std::string &host, int port);

// Judges key (type, blob) of host:port against the file at path. A missing
// file is an empty one. False with the reason in *err when the file cannot
// be read or is larger than the limit.
bool kh_check(const std::string &path, const std::string &host, int port, const std::string &key_type,
              const uint8_t *blob, size_t bloblen, kh_result *out, std::string *err);

// The key types of plain entries for host:port (for the host-key algorithms
// asked for first); empty when the file is missing or unreadable.
std::vector<std::string> kh_known_types(const std::string &path, const std::string &host, int port);

// Appends "name type base64" for the key to the file in place (after a
// newline when the last line has none), following a symbolic link to its
// target. Creates the folder (mode 0700) and the file (mode 0600) when
// missing; a path that is not a regular file is never written to or
// replaced. False with the reason in *err.
bool kh_append(const std::string &path, const std::string &host, int port, const std::string &key_type,
               const uint8_t *blob, size_t bloblen, std::string *err);

// "~/.ssh/known_hosts" under $HOME (else the password database's home).
std::string kh_default_path();
