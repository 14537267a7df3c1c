// The algorithms the SSH client knows, one constexpr table per kind: key
// exchange, host key, cipher and MAC.  Each row holds the wire name, the id
// the rest of the client uses, the lengths and the kind of set-up; the
// name-lists of our KEXINIT, the name look-ups and every property are read
// from these rows.  Adding an algorithm is one row here plus its code.  The
// row order is the order of preference offered to the server.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "ssh/twsshc.h"

// ---- ids ----

// The negotiated key-exchange method.
enum kex_kind : int {
  KEX_NONE = 0,        // no exchange negotiated yet; also the feature markers
  KEX_CURVE25519 = 1,  // curve25519-sha256 (and its @libssh.org alias)
  KEX_DH14 = 2,        // diffie-hellman-group14-sha256
  KEX_DH16 = 3,        // diffie-hellman-group16-sha512
  KEX_DH18 = 4,        // diffie-hellman-group18-sha512
  KEX_GEX256 = 5,      // diffie-hellman-group-exchange-sha256
  KEX_ECDH_P256 = 20,  // ecdh-sha2-nistp256 (RFC 5656 section 4)
  KEX_ECDH_P384 = 21,  // ecdh-sha2-nistp384
  KEX_ECDH_P521 = 22,  // ecdh-sha2-nistp521
};

// Host-key families: a key type and the host-key algorithms that present it.
enum hk_family : int {
  HK_NONE = 0,
  HK_ED25519 = 1,  // ssh-ed25519
  HK_RSA = 2,      // rsa-sha2-512, rsa-sha2-256
  HK_ECDSA256 = 3,  // ecdsa-sha2-nistp256 (RFC 5656 section 3)
  HK_ECDSA384 = 4,  // ecdsa-sha2-nistp384
  HK_ECDSA521 = 5,  // ecdsa-sha2-nistp521
};
inline constexpr int HK_FAMILY_COUNT = 5;

// Moduli of the MODP groups 14 (2048-bit, RFC 3526 section 3), 16
// (4096-bit, RFC 3526 section 5) and 18 (8192-bit, RFC 3526 section 7) as
// upper-case hex, 512, 1024 and 2048 digits.
extern const char modp_group14_hex[];
extern const char modp_group16_hex[];
extern const char modp_group18_hex[];

// ---- rows ----

// How a key-exchange method computes its shared secret.
enum class kex_setup {
  marker,  // not a method: a feature announced in the list (RFC 8308 section 2.1)
  ecdh,    // X25519 (RFC 8731)
  dh,      // finite-field Diffie-Hellman over a MODP group, generator 2 (RFC 8268)
  gex,     // finite-field Diffie-Hellman over a group the server chooses (RFC 4419)
  nist,    // ECDH over a NIST prime curve (RFC 5656 section 4)
};

struct kex_alg {
  const char* name;
  kex_kind id;
  kex_setup setup;
  size_t hash_len;        // exchange hash and key derivation: 32 SHA-256, 64 SHA-512
  const char* modp_hex;   // dh: the group's modulus
  size_t modp_len;        // dh: modulus bytes
  size_t x_len;           // dh, gex: private exponent bytes (RFC 8268 section 4: twice the strength)
  int ec_curve = 0;       // nist: the curve (crypto's tw_ec_curve value)
};

struct hostkey_alg {
  const char* name;      // the host-key (signature) algorithm
  hk_family id;
  const char* key_type;  // the type its key blobs are written with
};

// How a cipher is keyed and applied to a packet.
enum class cipher_setup {
  none,    // no protection
  chacha,  // chacha20-poly1305@openssh.com: header key and main key, AEAD
  gcm,     // AES-GCM (RFC 5647 as OpenSSH uses it), AEAD
  ctr,     // AES-CTR (RFC 4344), with a MAC
};

struct cipher_alg {
  const char* name;
  int id;                // CI_ value
  cipher_setup setup;
  size_t key_len;        // key bytes derived (chacha: main key then header key)
  size_t iv_len;         // IV / nonce bytes derived (0: none)
  size_t block;          // the packet length aligns to this
  size_t tag_len;        // the AEAD tag; 0: the MAC supplies it
};

struct mac_alg {
  const char* name;
  int id;                // MAC_ value
  bool etm;              // encrypt-then-MAC: the length stays in the clear
  size_t key_len;
  size_t mac_len;
  int hash;              // tw_hmac_hash under the HMAC
};

// ---- tables ----

inline constexpr kex_alg KEX_ALGS[] = {
    {"curve25519-sha256", KEX_CURVE25519, kex_setup::ecdh, 32, nullptr, 0, 0},
    {"curve25519-sha256@libssh.org", KEX_CURVE25519, kex_setup::ecdh, 32, nullptr, 0, 0},
    // RFC 5656 section 6.2.1: each curve with the hash of its size.
    {"ecdh-sha2-nistp256", KEX_ECDH_P256, kex_setup::nist, 32, nullptr, 0, 0, 1},
    {"ecdh-sha2-nistp384", KEX_ECDH_P384, kex_setup::nist, 48, nullptr, 0, 0, 2},
    {"ecdh-sha2-nistp521", KEX_ECDH_P521, kex_setup::nist, 64, nullptr, 0, 0, 3},
    {"diffie-hellman-group14-sha256", KEX_DH14, kex_setup::dh, 32, modp_group14_hex, 256, 32},
    {"diffie-hellman-group16-sha512", KEX_DH16, kex_setup::dh, 64, modp_group16_hex, 512, 64},
    {"diffie-hellman-group18-sha512", KEX_DH18, kex_setup::dh, 64, modp_group18_hex, 1024, 64},
    {"diffie-hellman-group-exchange-sha256", KEX_GEX256, kex_setup::gex, 32, nullptr, 0, 64},
    // Markers: strict key exchange and the extension negotiation.
    {"kex-strict-c-v00@openssh.com", KEX_NONE, kex_setup::marker, 0, nullptr, 0, 0},
    {"ext-info-c", KEX_NONE, kex_setup::marker, 0, nullptr, 0, 0},
};

// The default order of the host-key algorithms; a family's algorithms are
// offered together, best first (RFC 8709, RFC 8332).
inline constexpr hostkey_alg HOSTKEY_ALGS[] = {
    {"ssh-ed25519", HK_ED25519, "ssh-ed25519"},
    // ECDSA before RSA, as ssh orders them: a server that lists algorithms
    // it holds no key for (Dropbear with only an ECDSA key lists RSA too)
    // then still picks the key it has.
    {"ecdsa-sha2-nistp256", HK_ECDSA256, "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", HK_ECDSA384, "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", HK_ECDSA521, "ecdsa-sha2-nistp521"},
    {"rsa-sha2-512", HK_RSA, "ssh-rsa"},
    {"rsa-sha2-256", HK_RSA, "ssh-rsa"},
};

inline constexpr cipher_alg CIPHER_ALGS[] = {
    {"chacha20-poly1305@openssh.com", CI_CHACHA, cipher_setup::chacha, 64, 0, 8, 16},
    {"aes128-gcm@openssh.com", CI_GCM128, cipher_setup::gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CI_GCM256, cipher_setup::gcm, 32, 12, 16, 16},
    {"aes128-ctr", CI_CTR128, cipher_setup::ctr, 16, 16, 16, 0},
    {"aes256-ctr", CI_CTR256, cipher_setup::ctr, 32, 16, 16, 0},
    {"aes192-ctr", CI_CTR192, cipher_setup::ctr, 24, 16, 16, 0},
};

inline constexpr mac_alg MAC_ALGS[] = {
    {"hmac-sha2-256-etm@openssh.com", MAC_HMAC256_ETM, true, 32, 32, TW_HMAC_SHA256},
    {"hmac-sha2-256", MAC_HMAC256, false, 32, 32, TW_HMAC_SHA256},
    {"hmac-sha2-512-etm@openssh.com", MAC_HMAC512_ETM, true, 64, 64, TW_HMAC_SHA512},
    {"hmac-sha2-512", MAC_HMAC512, false, 64, 64, TW_HMAC_SHA512},
    // Older servers: offered after the SHA-2 MACs, never before them.
    {"hmac-sha1-etm@openssh.com", MAC_HMAC1_ETM, true, 20, 20, TW_HMAC_SHA1},
    {"hmac-sha1", MAC_HMAC1, false, 20, 20, TW_HMAC_SHA1},
};

// What an unprotected direction (CI_NONE) uses: 8-byte alignment, no tag.
inline constexpr cipher_alg CIPHER_NONE = {"none", CI_NONE, cipher_setup::none, 0, 0, 8, 0};
// The MAC a direction that needs one falls back to when none is set (only
// the test hooks can ask for that): MAC-then-encrypt HMAC-SHA-256.
inline constexpr const mac_alg& MAC_FALLBACK = MAC_ALGS[1];

inline constexpr size_t CIPHER_KEY_MAX = 64;  // longest key_len
inline constexpr size_t CIPHER_IV_MAX = 16;   // longest iv_len
inline constexpr size_t MAC_KEY_MAX = 64;     // longest MAC key_len

// Every family has rows, and the settings' order has room for each.
static_assert([] {
  int seen = 0;
  for (const hostkey_alg& r : HOSTKEY_ALGS) {
    if (r.id <= HK_NONE || r.id > HK_FAMILY_COUNT) return false;
    seen |= 1 << r.id;
  }
  return seen == ((1 << (HK_FAMILY_COUNT + 1)) - 2);
}());
// The per-direction key slots hold the longest key of each kind.
static_assert([] {
  for (const cipher_alg& r : CIPHER_ALGS)
    if (r.key_len > CIPHER_KEY_MAX || r.iv_len > CIPHER_IV_MAX) return false;
  for (const mac_alg& r : MAC_ALGS)
    if (r.key_len > MAC_KEY_MAX) return false;
  return true;
}());

// ---- look-ups ----

// The row named `name` in table t, or null.
template <class Row, size_t N>
const Row* alg_by_name(const Row (&t)[N], const char* name) {
  if (!name) return nullptr;
  for (const Row& r : t)
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// The first row with id `id` in table t, or null.
template <class Row, size_t N, class Id>
constexpr const Row* alg_by_id(const Row (&t)[N], Id id) {
  for (const Row& r : t)
    if (r.id == id) return &r;
  return nullptr;
}

// A direction's cipher row (CIPHER_NONE for CI_NONE or an unknown id).
inline const cipher_alg& cipher_of(int id) {
  const cipher_alg* r = alg_by_id(CIPHER_ALGS, id);
  return r ? *r : CIPHER_NONE;
}
// A direction's MAC row, for a cipher that needs one.
inline const mac_alg& mac_of(int id) {
  const mac_alg* r = alg_by_id(MAC_ALGS, id);
  return r ? *r : MAC_FALLBACK;
}
// The wire name of a cipher or MAC id; "none" for CI_NONE / MAC_NONE.
inline const char* cipher_name(int id) {
  const cipher_alg* r = alg_by_id(CIPHER_ALGS, id);
  return r ? r->name : "none";
}
inline const char* mac_name(int id) {
  const mac_alg* r = alg_by_id(MAC_ALGS, id);
  return r ? r->name : "none";
}
// A cipher whose tag is not its own takes a MAC.
inline bool cipher_needs_mac(const cipher_alg& c) { return c.setup != cipher_setup::none && c.tag_len == 0; }

// ---- offered name-lists, built from the tables at compile time ----

// A name-list as text, with its terminating zero.
template <size_t Cap>
struct name_list_text {
  char text[Cap] = {};
  constexpr const char* c_str() const { return text; }
};

// Length of the comma-separated names of the rows `keep` selects.
template <class Row, size_t N, class Keep>
constexpr size_t joined_len(const Row (&t)[N], Keep keep) {
  size_t n = 0;
  bool first = true;
  for (const Row& r : t) {
    if (!keep(r)) continue;
    n += (first ? 0 : 1) + std::char_traits<char>::length(r.name);
    first = false;
  }
  return n;
}

// The comma-separated names of the rows `keep` selects, in table order.
template <size_t Cap, class Row, size_t N, class Keep>
constexpr name_list_text<Cap> join_names(const Row (&t)[N], Keep keep) {
  name_list_text<Cap> out{};
  size_t at = 0;
  bool first = true;
  for (const Row& r : t) {
    if (!keep(r)) continue;
    if (!first) out.text[at++] = ',';
    first = false;
    for (const char* p = r.name; *p; ++p) out.text[at++] = *p;
  }
  return out;
}

inline constexpr auto every_row = [](const auto&) { return true; };
inline constexpr auto kex_method_row = [](const kex_alg& r) { return r.setup != kex_setup::marker; };

// Our KEXINIT lists: every key-exchange name (methods, then markers), every
// cipher, every MAC.
inline constexpr auto KEX_OFFER = join_names<joined_len(KEX_ALGS, every_row) + 1>(KEX_ALGS, every_row);
inline constexpr auto CIPHER_OFFER = join_names<joined_len(CIPHER_ALGS, every_row) + 1>(CIPHER_ALGS, every_row);
inline constexpr auto MAC_OFFER = join_names<joined_len(MAC_ALGS, every_row) + 1>(MAC_ALGS, every_row);
// The real methods of KEX_OFFER: negotiation picks from these only, as a
// marker must never be chosen as a method.
inline constexpr auto KEX_METHOD_OFFER =
    join_names<joined_len(KEX_ALGS, kex_method_row) + 1>(KEX_ALGS, kex_method_row);
// Room for the host-key list of any order of the families.
inline constexpr size_t HOSTKEY_OFFER_MAX = joined_len(HOSTKEY_ALGS, every_row) + 1;
