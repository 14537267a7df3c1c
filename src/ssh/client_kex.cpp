// Key exchange as the client: curve25519-sha256 (RFC 8731) and finite-field
// Diffie-Hellman over MODP groups 14, 16 and 18 (RFC 8268, generator 2) or
// a group the server chose (RFC 4419, client_kex_gex.cpp); the
// exchange hash and host-key signature check (RFC 4253 section 8), key
// derivation (RFC 4253 section 7.2) and the switch to the new keys.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "base/text.h"
#include "ssh/client_state.h"
#include "keys/keys.h"

// RFC 3526 section 3 (2048-bit MODP group 14) and section 5 (4096-bit MODP
// group 16); group 18 follows them.
const char modp_group14_hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
const char modp_group16_hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";
// RFC 3526 section 7 (8192-bit MODP group 18).
const char modp_group18_hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C93402849236C3FAB4D27C7026"
    "C1D4DCB2602646DEC9751E763DBA37BDF8FF9406AD9E530EE5DB382F413001AE"
    "B06A53ED9027D831179727B0865A8918DA3EDBEBCF9B14ED44CE6CBACED4BB1B"
    "DB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92EC"
    "F032EA15D1721D03F482D7CE6E74FEF6D55E702F46980C82B5A84031900B1C9E"
    "59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154AA"
    "CC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76"
    "F550AA3D8A1FBFF0EB19CCB1A313D55CDA56C9EC2EF29632387FE8D76E3C0468"
    "043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E4"
    "38777CB6A932DF8CD8BEC4D073B931BA3BC832B68D9DD300741FA7BF8AFC47ED"
    "2576F6936BA424663AAB639C5AE4F5683423B4742BF1C978238F16CBE39D652D"
    "E3FDB8BEFC848AD922222E04A4037C0713EB57A81A23F0C73473FC646CEA306B"
    "4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A062B3CF5B3A278A6"
    "6D2A13F83F44F82DDF310EE074AB6A364597E899A0255DC164F31CC50846851D"
    "F9AB48195DED7EA1B1D510BD7EE74D73FAF36BC31ECFA268359046F4EB879F92"
    "4009438B481C6CD7889A002ED5EE382BC9190DA6FC026E479558E4475677E9AA"
    "9E3050E2765694DFC81F56E880B96E7160C980DD98EDD3DFFFFFFFFFFFFFFFFF";
static_assert(sizeof modp_group14_hex - 1 == 512);
static_assert(sizeof modp_group18_hex - 1 == 2048);
static_assert(sizeof modp_group16_hex - 1 == 1024);

namespace {

// Room for the largest group's modulus and exponent.
constexpr size_t MODP_MAX = 1024;
constexpr size_t DH_X_MAX = 64;
static_assert([] {
  for (const kex_alg& r : KEX_ALGS)
    if (r.modp_len > MODP_MAX || r.x_len > DH_X_MAX) return false;
  return true;
}());

// The row of the negotiated method.  Before any negotiation (the test hooks)
// the group-14 row stands in: SHA-256 and the 2048-bit group.
const kex_alg& kex_row(const client_state* c) {
  const kex_alg* r = alg_by_id(KEX_ALGS, c->conn.kex_alg);
  return r ? *r : *alg_by_id(KEX_ALGS, KEX_DH14);
}

// The hash selector's argument: 1 for SHA-512, TW_HASH_SEL_SHA384 for
// SHA-384, 0 for SHA-256.
int is512(const client_state* c) {
  const size_t n = kex_row(c).hash_len;
  return n == 64 ? 1 : n == 48 ? TW_HASH_SEL_SHA384 : 0;
}

// Fills the connection's dh_p with the modulus of the group in use; the
// group exchange's is the server's, kept when it came.
void dh_modulus(client_state* c) {
  const kex_alg& g = kex_row(c);
  if (g.setup == kex_setup::gex) return;
  uint8_t be[MODP_MAX];
  if (g.modp_len > sizeof be || tw_hex_decode(g.modp_hex, be, g.modp_len) != g.modp_len) {
    tw_bn_set_u32(&c->conn.dh_p, 0);
    return;
  }
  tw_bn_from_bytes(&c->conn.dh_p, be, g.modp_len);
}

}  // namespace

int bn_to_mpint(const tw_bn* v, wbuf* b) {
  wb_free(b);
  wb_init(b, 0);
  size_t n = tw_bn_bytes(v);
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!tmp) return -1;
  tw_bn_to_bytes(v, tmp, n);
  wb_mpint(b, tmp, n);
  tw_wipe(tmp, n);
  std::free(tmp);
  return b->oom ? -1 : 0;
}

void send_dh_init(client_state* c, uint8_t type) {
  dh_modulus(c);
  const bool gex = kex_row(c).setup == kex_setup::gex;
  const size_t xlen = kex_row(c).x_len;
  wiped<uint8_t[DH_X_MAX]> xb;
  if (tw_random(xb.data(), xlen) != 0) {
    conn_disconnect(c, DC_KEX, "random source failed");
    return;
  }
  // The exponent's top byte is never zero, so it always has its full size.
  xb.get()[0] |= 1;
  tw_bn_from_bytes(&c->conn.dh_x, xb.data(), xlen);
  wiped<tw_bn> g, e;
  if (gex)
    g.get() = c->conn.dh_g;
  else
    tw_bn_set_u32(&g.get(), 2);
  if (tw_bn_modexp(&e.get(), &g.get(), &c->conn.dh_x, &c->conn.dh_p) != 0) {
    conn_disconnect(c, DC_KEX, "DH modexp failed");
    return;
  }
  if (!dh_value_ok(&e.get(), &c->conn.dh_p)) {
    conn_disconnect(c, DC_KEX, DH_VALUE_INVALID);
    return;
  }
  if (bn_to_mpint(&e.get(), &c->conn.dh_e) != 0) {
    conn_disconnect(c, DC_PROTOCOL, "oom");
    return;
  }
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, type);
  wb_put(&b, c->conn.dh_e.p, c->conn.dh_e.len);
  send_wbuf(c, &b);
  wb_free(&b);
}

namespace {

void send_ecdh_init(client_state* c) {
  if (tw_sodium_ready() != 0 || tw_random(c->conn.sec, sizeof c->conn.sec) != 0) {
    conn_disconnect(c, DC_KEX, "random source failed");
    return;
  }
  crypto_scalarmult_curve25519_base(c->conn.qc, c->conn.sec);
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_KEX_INIT);
  wb_str(&b, c->conn.qc, sizeof c->conn.qc);
  send_wbuf(c, &b);
  wb_free(&b);
}

// Shared secret of curve25519-sha256 into K; -1 after conn_disconnect.
int ecdh_secret(client_state* c, const uint8_t* qs, size_t qslen) {
  if (qslen != 32) {
    conn_disconnect(c, DC_KEX, "bad server curve25519 public key");
    return -1;
  }
  wiped<uint8_t[32]> shared;
  static const uint8_t zero[32] = {0};
  // libsodium refuses an all-zero (low-order) result and may leave the
  // output unwritten; it is zeroed already and takes the path below.
  if (crypto_scalarmult_curve25519(shared.data(), c->conn.sec, qs) != 0) tw_wipe(shared.data(), 32);
  tw_wipe(c->conn.sec, sizeof c->conn.sec);
  if (tw_ct_eq(shared.data(), zero, 32)) {
    conn_disconnect(c, DC_KEX, "curve25519 shared secret is zero");
    return -1;
  }
  // RFC 8731 section 3.1: the secret enters as an mpint of the bytes read
  // big-endian.
  wb_free(&c->conn.K);
  wb_init(&c->conn.K, 0);
  wb_mpint(&c->conn.K, shared.data(), 32);
  if (c->conn.K.oom) {
    conn_disconnect(c, DC_PROTOCOL, "oom");
    return -1;
  }
  return 0;
}

// Shared secret of the DH methods into K; -1 after conn_disconnect.
int dh_secret(client_state* c, const uint8_t* f, size_t flen) {
  dh_modulus(c);
  wiped<tw_bn> fb, k;
  if (!dh_value_read(&fb.get(), f, flen, &c->conn.dh_p)) {
    conn_disconnect(c, DC_KEX, DH_VALUE_INVALID);
    return -1;
  }
  int r = tw_bn_modexp(&k.get(), &fb.get(), &c->conn.dh_x, &c->conn.dh_p);
  tw_wipe(&c->conn.dh_x, sizeof c->conn.dh_x);
  if (r != 0) {
    conn_disconnect(c, DC_KEX, "DH modexp failed");
    return -1;
  }
  if (bn_to_mpint(&k.get(), &c->conn.K) != 0) {
    conn_disconnect(c, DC_PROTOCOL, "oom");
    return -1;
  }
  return 0;
}

}  // namespace

bool dh_value_ok(const tw_bn* v, const tw_bn* p) {
  tw_bn one;
  tw_bn_set_u32(&one, 1);
  if (tw_bn_cmp(p, &one) <= 0 || tw_bn_cmp(v, &one) <= 0) return false;
  // p - 1, borrowing through the limbs (p > 1, so it stays positive).
  tw_bn pm1 = *p;
  for (int i = 0; i < pm1.n; i++)
    if (pm1.v[i]-- != 0) break;
  while (pm1.n > 0 && pm1.v[pm1.n - 1] == 0) pm1.n--;
  return tw_bn_cmp(v, &pm1) < 0;
}

bool dh_value_read(tw_bn* out, const uint8_t* v, size_t vlen, const tw_bn* p) {
  // A negative mpint (top bit set, RFC 4251 section 5) is no group element.
  if (vlen > 0 && (v[0] & 0x80)) return false;
  return tw_bn_from_bytes(out, v, vlen) == 0 && dh_value_ok(out, p);
}

kex_kind kex_kind_of(const char* name) {
  const kex_alg* r = alg_by_name(KEX_ALGS, name);
  return r ? r->id : KEX_DH16;
}

const char* kex_name(kex_kind kind) {
  const kex_alg* r = alg_by_id(KEX_ALGS, kind);
  return r && kind != KEX_NONE ? r->name : alg_by_id(KEX_ALGS, KEX_DH16)->name;
}

void hash_str(tw_hash_ctx* h, const void* d, size_t n) {
  wbuf_scope len;
  wb_u32(&len.b, static_cast<uint32_t>(n));
  tw_hash_update(h, len.b.p, len.b.len);
  if (n) tw_hash_update(h, d, n);
}

void record_fingerprint(client_state* c, const uint8_t* blob, size_t n) {
  key_fingerprint(blob, n, c->results.fp, sizeof c->results.fp);
}

namespace {

// The key type of a family: that of its first row.
const char* family_key_type(int f) {
  const hostkey_alg* r = alg_by_id(HOSTKEY_ALGS, f);
  return r ? r->key_type : nullptr;
}

// Appends one family's algorithms, in table order, to the list in out unless
// they are there.
void offer_family(char* out, size_t cap, int f, int* used) {
  if (f == HK_NONE || !alg_by_id(HOSTKEY_ALGS, f) || (*used & (1 << f))) return;
  *used |= 1 << f;
  for (const hostkey_alg& r : HOSTKEY_ALGS) {
    if (r.id != f) continue;
    size_t n = std::strlen(out);
    snprintf(out + n, cap - n, "%s%s", n ? "," : "", r.name);
  }
}

}  // namespace

hk_family hostkey_family_of(const char* name) {
  if (!name) return HK_NONE;
  for (const hostkey_alg& r : HOSTKEY_ALGS)
    if (std::strcmp(name, r.key_type) == 0 || std::strcmp(name, r.name) == 0) return r.id;
  return HK_NONE;
}

int hostkey_families(const uint8_t* list, size_t n) {
  int mask = 0;
  const char* l = reinterpret_cast<const char*>(list);
  // Any one of the family's algorithms is enough for the server to present
  // the key.
  for (const hostkey_alg& r : HOSTKEY_ALGS)
    if (nl_contains(l, n, r.name)) mask |= 1 << r.id;
  return mask;
}

void hostkey_offer(const client_state* c, char* out, size_t cap) {
  if (cap == 0) return;
  out[0] = 0;
  int used = 0;
  // After the first exchange the key of that exchange is asked for first, so
  // that a server holding several keys presents the same one again.
  offer_family(out, cap, c->conn.hk_first, &used);
  for (int f : c->settings.hk_order) offer_family(out, cap, f, &used);
  for (const hostkey_alg& r : HOSTKEY_ALGS) offer_family(out, cap, r.id, &used);
}

int hostkey_decide(client_state* c) {
  const client_login& lg = c->login;
  const char* fp = c->results.fp;
  if (lg.pin[0]) {
    if (std::strcmp(lg.pin, fp) == 0) return 0;
    set_err(c, "HOSTKEY_CHANGED: pinned %s but server presented %s", lg.pin, fp);
    return TWSSHC_E_HOSTKEY;
  }
  if (!c->settings.hostkey_fn) return 0;
  const char* known = family_key_type(hostkey_family_of(c->conn.hk_alg));
  const char* type = known ? known : c->conn.hk_alg;
  // The callback may call back into the client (the lock is recursive), but
  // it sees a connection that is not yet usable for logins.
  if (c->settings.hostkey_fn(c->settings.hostkey_ctx, lg.host, lg.port, type, fp, c->conn.hk_blob,
                             c->conn.hk_bloblen) == 0)
    return 0;
  set_err(c, "HOSTKEY_REFUSED: the %s host key %s of %s was not accepted", type, fp, lg.host);
  return TWSSHC_E_HOSTKEY;
}

void send_kex_init(client_state* c) {
  switch (kex_row(c).setup) {
    case kex_setup::ecdh:
      send_ecdh_init(c);
      break;
    case kex_setup::nist:
      send_nist_init(c, kex_row(c).ec_curve);
      break;
    case kex_setup::gex:
      // The group is the server's choice; e follows its answer.
      send_gex_request(c);
      break;
    default:
      send_dh_init(c, MSG_KEX_INIT);
      break;
  }
}

int handle_kex_reply(client_state* c, rbuf* r) {
  if (!kex_can(c, kex_event::reply_in)) {
    conn_disconnect(c, DC_PROTOCOL, "unexpected KEX_REPLY");
    return -1;
  }
  size_t kslen = 0, vlen = 0, siglen = 0;
  const uint8_t* ks = rb_str(r, &kslen);
  const uint8_t* v = rb_str(r, &vlen);
  const uint8_t* sig = rb_str(r, &siglen);
  if (r->err) {
    conn_disconnect(c, DC_PROTOCOL, "bad KEX_REPLY");
    return -1;
  }
  const kex_setup setup = kex_row(c).setup;
  const bool ecdh = setup == kex_setup::ecdh;
  const bool gex = setup == kex_setup::gex;
  if (setup == kex_setup::nist) {
    if (nist_secret(c, kex_row(c).ec_curve, v, vlen) != 0) return -1;
  } else if (ecdh ? ecdh_secret(c, v, vlen) != 0 : dh_secret(c, v, vlen) != 0) {
    return -1;
  }

  // Exchange hash H (RFC 4253 section 8, RFC 8731 section 3.1).
  tw_hash_ctx h;
  tw_hash_init(&h, is512(c));
  hash_str(&h, CLIENT_VERSION, sizeof CLIENT_VERSION - 1);
  hash_str(&h, c->conn.vc, std::strlen(c->conn.vc));
  hash_str(&h, c->conn.i_c.p, c->conn.i_c.len);
  hash_str(&h, c->conn.i_s.p, c->conn.i_s.len);
  hash_str(&h, ks, kslen);
  if (ecdh) {
    hash_str(&h, c->conn.qc, sizeof c->conn.qc);
    hash_str(&h, v, vlen);
  } else if (setup == kex_setup::nist) {
    // RFC 5656 section 4: Q_C and Q_S as strings.
    hash_str(&h, c->conn.ec_qc, c->conn.ec_qclen);
    hash_str(&h, v, vlen);
  } else {
    // RFC 4419 section 3: the sizes asked for, p and g come before e.
    if (gex && gex_hash_group(c, &h) != 0) {
      conn_disconnect(c, DC_PROTOCOL, "oom");
      return -1;
    }
    tw_hash_update(&h, c->conn.dh_e.p, c->conn.dh_e.len);
    hash_str(&h, v, vlen);
  }
  tw_hash_update(&h, c->conn.K.p, c->conn.K.len);
  tw_hash_final(&h, c->conn.H);
  c->conn.hlen = tw_hash_len(is512(c));

  // The blob must be of the type the negotiated algorithm signs with (an
  // rsa-sha2-* algorithm takes an "ssh-rsa" blob, RFC 8332 section 3), and
  // the signature is checked under that algorithm only.
  char ktype[32];
  rbuf kr;
  rb_init(&kr, ks, kslen);
  const hostkey_alg* hk = alg_by_name(HOSTKEY_ALGS, c->conn.hk_alg);
  if (!hk || rb_cstr(&kr, ktype, sizeof ktype) != 0 || std::strcmp(ktype, hk->key_type) != 0) {
    conn_disconnect(c, DC_HOSTKEY, "host key type does not match the negotiated algorithm");
    return -1;
  }
  if (key_verify(ks, kslen, c->conn.hk_alg, sig, siglen, c->conn.H, c->conn.hlen) != 0) {
    conn_disconnect(c, DC_HOSTKEY, "host key signature invalid");
    return -1;
  }
  if (c->conn.kex_count == 0) {
    if (kslen > sizeof c->conn.hk_blob) {
      conn_disconnect(c, DC_HOSTKEY, "host key too large");
      return -1;
    }
    std::memcpy(c->conn.hk_blob, ks, kslen);
    c->conn.hk_bloblen = kslen;
    c->conn.hk_first = hostkey_family_of(c->conn.hk_alg);
    record_fingerprint(c, ks, kslen);
  } else if (kslen != c->conn.hk_bloblen || std::memcmp(ks, c->conn.hk_blob, kslen) != 0) {
    // A re-exchange must be signed by the key the connection was trusted
    // with; anything else is a man in the middle or a swapped server.
    // Fingerprints are 50 characters; the message fits the reason field.
    char now[56];
    key_fingerprint(ks, kslen, now, sizeof now);
    char msg[sizeof c->conn.why];
    snprintf(msg, sizeof msg, "HOSTKEY_CHANGED: %.55s at connect but %s at re-exchange", c->results.fp, now);
    c->conn.hostkey_changed = 1;
    conn_disconnect(c, DC_HOSTKEY, msg);
    return -1;
  }
  if (c->conn.sidlen == 0) {
    std::memcpy(c->conn.session_id, c->conn.H, c->conn.hlen);
    c->conn.sidlen = c->conn.hlen;
  }

  // Our NEWKEYS is the last packet under the old keys.
  kex_advance(c, kex_event::reply_in);
  uint8_t nk = MSG_NEWKEYS;
  send_raw_packet(c, &nk, 1);
  setup_dir(c, &c->conn.ntx, 0);
  setup_dir(c, &c->conn.nrx, 1);
  c->conn.tx = c->conn.ntx;
  tw_wipe(&c->conn.ntx, sizeof c->conn.ntx);
  // Strict key exchange: the first packet under new keys is number 0.
  if (c->conn.strict) c->conn.sseq = 0;
  flush_held(c);
  return c->conn.dead ? -1 : 0;
}

void kex_done(client_state* c) {
  c->conn.kex_count++;
  c->conn.kex_bytes = 0;
  c->conn.kex_done_ms = plat_now_ms();
  tw_wipe(&c->conn.nrx, sizeof c->conn.nrx);
  // The names exactly as negotiated; the MACs where a cipher needs one.
  const client_conn& k = c->conn;
  char* neg = c->results.neg;
  const size_t cap = sizeof c->results.neg;
  int n = snprintf(neg, cap, "kex=%s,hostkey=%s,c2s=%s,s2c=%s", k.kex_method[0] ? k.kex_method : kex_name(k.kex_alg),
                   k.hk_alg, cipher_name(k.neg_cipher[0]), cipher_name(k.neg_cipher[1]));
  if (n > 0 && static_cast<size_t>(n) < cap && (k.neg_mac[0] != MAC_NONE || k.neg_mac[1] != MAC_NONE))
    snprintf(neg + n, cap - static_cast<size_t>(n), ",mac_c2s=%s,mac_s2c=%s", mac_name(k.neg_mac[0]),
             mac_name(k.neg_mac[1]));
}

void kex_start_if_due(client_state* c) {
  const client_conn& k = c->conn;
  if (k.kex != kex_phase::done || k.kex_count == 0 || k.dead) return;
  const client_settings& st = c->settings;
  const bool bytes_due = st.rekey_bytes > 0 && k.kex_bytes >= st.rekey_bytes;
  const bool time_due =
      st.rekey_s > 0 && plat_now_ms() - k.kex_done_ms >= static_cast<uint64_t>(st.rekey_s) * 1000u;
  // The exchange then runs as one the server starts, from our KEXINIT on
  // (RFC 4253 section 9).
  if (bytes_due || time_due) send_kexinit(c);
}

void derive(client_state* c, char letter, uint8_t* out, size_t need) {
  size_t hl = tw_hash_len(is512(c));
  wiped<uint8_t[192]> work;
  uint8_t* k = work.data();
  size_t have = 0;
  if (need > 64) need = 64;
  while (have < need) {
    tw_hash_ctx h;
    tw_hash_init(&h, is512(c));
    tw_hash_update(&h, c->conn.K.p, c->conn.K.len);
    tw_hash_update(&h, c->conn.H, c->conn.hlen);
    if (have == 0) {
      uint8_t l = static_cast<uint8_t>(letter);
      tw_hash_update(&h, &l, 1);
      tw_hash_update(&h, c->conn.session_id, c->conn.sidlen);
    } else {
      tw_hash_update(&h, k, have);
    }
    tw_hash_final(&h, k + have);
    have += hl;
  }
  std::memcpy(out, k, need);
}

extern "C" {

__attribute__((visibility("default"))) void twsshc_set_hostkey_check(client_state* c, twsshc_hostkey_fn fn, void* ctx) {
  if (!c) return;
  client_guard g(c);
  c->settings.hostkey_fn = fn;
  c->settings.hostkey_ctx = fn ? ctx : nullptr;
}

__attribute__((visibility("default"))) int twsshc_set_hostkey_order(client_state* c, const char* key_types) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  int order[HK_FAMILY_COUNT] = {};
  int n = 0;
  const char* p = key_types ? key_types : "";
  while (*p) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    char name[32];
    hk_family f = HK_NONE;
    if (len < sizeof name) {
      std::memcpy(name, p, len);
      name[len] = 0;
      f = hostkey_family_of(name);
    }
    if (f == HK_NONE) {
      set_err(c, "hostkey_order: unknown key type");
      return TWSSHC_E_ARG;
    }
    bool seen = false;
    for (int i = 0; i < n; i++) seen = seen || order[i] == f;
    if (!seen && n < HK_FAMILY_COUNT) order[n++] = f;
    p += len + (comma ? 1 : 0);
  }
  std::memcpy(c->settings.hk_order, order, sizeof order);
  return 0;
}

}  // extern "C"
