// Helpers shared by the key tests: fixture files, hex, an independent base64
// decoder for .pub files, a builder for synthetic OpenSSH key files, and an
// owning key record.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/buf.h"
#include "crypto/crypto.h"
#include "keys/keys.h"
#include "test_files.h"
#include "tw_vectors.h"

namespace keys_test {

using bytes = std::vector<uint8_t>;

inline std::string fixture(const std::string &name) { return tw_test::key_fixture(name); }

inline std::string shared_file(const std::string &rel) {
  return tw_test::read_text(tw_vectors::path(rel));
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

inline bytes from_hex(const std::string &h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Plain RFC 4648 decoder kept apart from the code under test.
inline bytes b64(const std::string &s) {
  static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    size_t v = alpha.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

inline std::string b64_text(const bytes &d) {
  static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    for (int k = 3; k >= 0; --k) out += alpha[(v >> (6 * k)) & 63];
  }
  if (d.size() - i == 1) {
    uint32_t v = uint32_t{d[i]} << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += "==";
  } else if (d.size() - i == 2) {
    uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The public-key blob of an OpenSSH .pub line ("type base64 comment").
inline bytes pub_blob(const std::string &pubtext) {
  std::istringstream in(pubtext);
  std::string type, body;
  in >> type >> body;
  return b64(body);
}

// Armours a decoded key file the way ssh-keygen does (70-column lines).
inline std::string armour(const bytes &file, size_t width = 70) {
  std::string t = b64_text(file);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < t.size(); i += width) out += t.substr(i, width) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

inline bytes decoded(const std::string &pem) {
  const std::string b = "-----BEGIN OPENSSH PRIVATE KEY-----", e = "-----END OPENSSH PRIVATE KEY-----";
  size_t p = pem.find(b), q = pem.find(e);
  return b64(pem.substr(p + b.size(), q - p - b.size()));
}

// Appends SSH wire items to a byte string.
struct wire {
  bytes d;
  wire &u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  wire &raw(const bytes &b) {
    d.insert(d.end(), b.begin(), b.end());
    return *this;
  }
  wire &raw(const std::string &s) { return raw(bytes(s.begin(), s.end())); }
  wire &str(const bytes &b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
  wire &str(const std::string &s) { return str(bytes(s.begin(), s.end())); }
};

// Parts of a synthetic openssh-key-v1 file; the defaults make a valid
// unencrypted Ed25519 key.
struct key_parts {
  std::string cipher = "none";
  std::string kdf = "none";
  bytes kdfopts;
  uint32_t nkeys = 1;
  bool has_count = true;
  bool has_pub = true;
  bool has_priv = true;
  bytes priv;                // plain private section (before padding/encryption)
  std::string passphrase;    // encrypt with bcrypt + AES-256-CTR when not empty
  bytes trailer;             // bytes after the private section
  bool pad = true;           // pad the private section to 16 bytes
};

// bcrypt KDF options: string salt, uint32 rounds.
inline bytes bcrypt_opts(const bytes &salt, uint32_t rounds) { return wire().str(salt).u32(rounds).d; }

// A valid Ed25519 private section from a 32-byte seed.
inline bytes ed25519_priv(uint8_t seed_byte = 7, uint32_t check = 0x12345678) {
  uint8_t seed[32], pk[32], sk[64];
  std::memset(seed, seed_byte, sizeof seed);
  crypto_sign_ed25519_seed_keypair(pk, sk, seed);
  wire w;
  w.u32(check).u32(check).str("ssh-ed25519").str(bytes(pk, pk + 32)).str(bytes(sk, sk + 64)).str("comment");
  return w.d;
}

inline bytes build_file(const key_parts &s) {
  wire w;
  w.raw(bytes{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0});
  w.str(s.cipher).str(s.kdf).str(s.kdfopts);
  if (s.has_count) w.u32(s.nkeys);
  if (s.has_pub) w.str("public key not read");
  if (s.has_priv) {
    bytes priv = s.priv;
    for (uint8_t pad = 1; s.pad && priv.size() % 16; ++pad) priv.push_back(pad);
    if (!s.passphrase.empty()) {
      rbuf r;
      rb_init(&r, s.kdfopts.data(), s.kdfopts.size());
      size_t sl = 0;
      const uint8_t *salt = rb_str(&r, &sl);
      uint32_t rounds = rb_u32(&r);
      uint8_t km[48];
      EXPECT_EQ(bcrypt_pbkdf(s.passphrase.data(), s.passphrase.size(), salt, sl, km, 48, rounds), 0);
      tw_aesctr_ctx c;
      tw_aesctr_init(&c, km, 256, km + 32);
      tw_aesctr_xor(&c, priv.data(), priv.size());
    }
    w.str(priv);
  }
  w.raw(s.trailer);
  return w.d;
}

// A hostkey released on scope exit.
struct loaded_key {
  hostkey k{};
  char err[160] = {};
  int rc = -1;
  loaded_key() = default;
  loaded_key(const std::string &pem, const char *want, const char *pass) { load(pem.c_str(), want, pass); }
  int load(const char *pem, const char *want, const char *pass) {
    key_free(&k);
    rc = key_parse_private(pem, want, pass, &k, err, sizeof err);
    return rc;
  }
  ~loaded_key() { key_free(&k); }
  bytes blob() const { return bytes(k.blob, k.blob + k.bloblen); }
};

inline std::string fingerprint(const bytes &blob) {
  char fp[80];
  key_fingerprint(blob.data(), blob.size(), fp, sizeof fp);
  return fp;
}

}  // namespace keys_test
