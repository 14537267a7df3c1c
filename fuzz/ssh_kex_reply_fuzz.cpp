// libFuzzer harness for the key-exchange reply: the client has exchanged
// versions and KEXINITs and sent its KEX_INIT; the input, behind byte 0, is
// the body of the server's KEX_REPLY (host-key blob, server value, signature)
// and then, with bit 3 of byte 0, more of the server's unprotected byte
// stream (the reply body takes as many bytes as a u16 prefix says).  Byte 0
// also picks the method name and strict mode (bits 0-1) and the host-key
// algorithm (bit 2: ssh-ed25519 or rsa-sha2-256).  The methods are the
// curve25519 ones: a finite-field exchange costs seconds per input in an
// instrumented build (the client's own exponentiation runs before the reply
// is read), and its reply differs only in the server value's bounds check,
// which the unit tests cover.
//
// With bit 4 the harness plays an honest server instead: the reply body is
// built around the input's server value (a u8 length, then the value) with
// the harness's Ed25519 host key and a correct signature over the exchange
// hash, computed from the client's secret, so that the fuzzer reaches the
// shared-secret checks, NEWKEYS and the switch to the new keys, and the
// bytes after the value follow as the server's stream.
//
// Bits 5-6 of byte 0, when not zero, pick ECDH over P-256, P-384 or P-521
// in place of curve25519 (bits 0-1 then only pick strict mode). Points the
// fuzzer makes are almost never on the curve, so with bit 7 the honest
// server sends its own valid point (the input's value is then ignored) and
// the exchange runs to the end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <sodium.h>

#include "crypto/crypto_ec.h"
#include "ssh/client_state.h"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

}  // namespace

namespace {

void put_u32(std::string &s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back(char(v >> (8 * i)));
}

void put_str(std::string &s, const std::string &v) {
  put_u32(s, uint32_t(v.size()));
  s += v;
}

// An unprotected binary packet around payload (RFC 4253 section 6).
std::string frame(const std::string &payload) {
  size_t pad = 8 - ((5 + payload.size()) % 8);
  if (pad < 4) pad += 8;
  std::string out;
  put_u32(out, uint32_t(1 + payload.size() + pad));
  out.push_back(char(pad));
  out += payload;
  out.append(pad, '\0');
  return out;
}

std::string server_kexinit(const char *kex, const char *hostkey) {
  std::string p(1, char(MSG_KEXINIT));
  p.append(16, '\x42');
  const char *lists[10] = {kex, hostkey, "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com",
                           "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""};
  for (const char *l : lists) put_str(p, l);
  p.push_back(0);
  put_u32(p, 0);
  return frame(p);
}

// The reply of an honest server around server value qs: its host key, and
// its signature over the exchange hash as the client will compute it.
std::string signed_reply(const uint8_t *qs, size_t qslen, tw_ec_curve nist) {
  static uint8_t pk[32], sk[64];
  static bool have = false;
  if (!have) {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(0x21 + i);
    crypto_sign_ed25519_seed_keypair(pk, sk, seed);
    have = true;
  }
  std::string ks;
  put_str(ks, "ssh-ed25519");
  put_str(ks, std::string(reinterpret_cast<const char *>(pk), 32));
  const client_conn &k = C.conn;
  uint8_t shared[TW_EC_BYTES_MAX] = {};
  size_t sharedlen = 32;
  int sel = 0;
  if (nist != TW_EC_NONE) {
    sharedlen = tw_ec_bytes(nist);
    sel = nist == TW_EC_P256 ? 0 : nist == TW_EC_P384 ? TW_HASH_SEL_SHA384 : 1;
    if (tw_ecdh(nist, k.ec_sec, sharedlen, qs, qslen, shared) != 0) std::memset(shared, 0, sizeof shared);
  } else if (qslen == 32 && crypto_scalarmult_curve25519(shared, k.sec, qs) != 0) {
    std::memset(shared, 0, 32);
  }
  wbuf_scope K;
  wb_mpint(&K.b, shared, sharedlen);
  tw_hash_ctx h;
  uint8_t H[64];
  tw_hash_init(&h, sel);
  hash_str(&h, CLIENT_VERSION, sizeof CLIENT_VERSION - 1);
  hash_str(&h, k.vc, std::strlen(k.vc));
  hash_str(&h, k.i_c.p, k.i_c.len);
  hash_str(&h, k.i_s.p, k.i_s.len);
  hash_str(&h, ks.data(), ks.size());
  if (nist != TW_EC_NONE)
    hash_str(&h, k.ec_qc, k.ec_qclen);
  else
    hash_str(&h, k.qc, sizeof k.qc);
  hash_str(&h, qs, qslen);
  tw_hash_update(&h, K.b.p, K.b.len);
  tw_hash_final(&h, H);
  uint8_t sig[64];
  crypto_sign_ed25519_detached(sig, nullptr, H, tw_hash_len(sel), sk);
  std::string sigblob;
  put_str(sigblob, "ssh-ed25519");
  put_str(sigblob, std::string(reinterpret_cast<const char *>(sig), 64));
  std::string body;
  put_str(body, ks);
  put_str(body, std::string(reinterpret_cast<const char *>(qs), qslen));
  put_str(body, sigblob);
  return body;
}

int feed(const std::string &s) { return conn_feed(&C, reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const char *const METHODS[4] = {"curve25519-sha256,kex-strict-s-v00@openssh.com",
                                         "curve25519-sha256@libssh.org", "curve25519-sha256",
                                         "curve25519-sha256@libssh.org,kex-strict-s-v00@openssh.com"};
  static const char *const NIST_METHODS[3][2] = {
      {"ecdh-sha2-nistp256", "ecdh-sha2-nistp256,kex-strict-s-v00@openssh.com"},
      {"ecdh-sha2-nistp384", "ecdh-sha2-nistp384,kex-strict-s-v00@openssh.com"},
      {"ecdh-sha2-nistp521", "ecdh-sha2-nistp521,kex-strict-s-v00@openssh.com"},
  };
  const int method = data[0] & 3;
  const int curve_pick = (data[0] >> 5) & 3;
  const tw_ec_curve nist = static_cast<tw_ec_curve>(curve_pick);  // 0 none, 1..3 P-256..P-521
  const char *methods = curve_pick ? NIST_METHODS[curve_pick - 1][method & 1] : METHODS[method];
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 1;
  if (feed("SSH-2.0-OpenSSH_9.9 fuzz\r\n") == 0 &&
      feed(server_kexinit(methods, data[0] & 4 ? "rsa-sha2-256" : "ssh-ed25519")) == 0) {
    const uint8_t *body = data + 1;
    size_t n = size - 1;
    std::string reply(1, char(MSG_KEX_REPLY));
    size_t used = n;
    if (data[0] & 16) {
      const size_t qslen = n ? std::min<size_t>(body[0], n - 1) : 0;
      used = n ? 1 + qslen : 0;
      if (nist != TW_EC_NONE && (data[0] & 128)) {
        // A valid point of the harness's own fixed key.
        uint8_t y[TW_EC_BYTES_MAX] = {}, qs[TW_EC_POINT_MAX];
        y[tw_ec_bytes(nist) - 1] = 7;
        tw_ec_public(nist, y, tw_ec_bytes(nist), qs);
        reply += signed_reply(qs, tw_ec_point_len(nist), nist);
      } else {
        reply += signed_reply(body + (n ? 1 : 0), qslen, nist);
      }
    } else {
      if (n >= 2 && (data[0] & 8)) {
        size_t want = size_t(body[0]) << 8 | body[1];
        body += 2;
        n -= 2;
        used = want < n ? want : n;
      } else {
        used = n;
      }
      reply.append(reinterpret_cast<const char *>(body), used);
    }
    if (feed(frame(reply)) == 0 && n > used) conn_feed(&C, body + used, n - used);
  }
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
  return 0;
}
