// The SFTP client's toolbox: the error slot, hex, the exported path helpers
// and the codec self-test.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/plat.h"
#include "sftp/client/sftpc_internal.h"

namespace {

// Formats through a scratch copy so that an argument pointing into the slot
// itself cannot overlap the destination.
void set_error_v(sf_session &s, const char *fmt, va_list ap) {
  char tmp[SF_ERR_CAP];
  // vsnprintf cuts a message that is too long and still terminates it. Only a negative result
  // leaves tmp unreliable, and that becomes an empty message.
  int r = vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (r < 0) tmp[0] = '\0';
  // Copies the full size of the slot, so s.err must never be larger than SF_ERR_CAP.
  memcpy(s.err, tmp, sizeof s.err);
  s.err[sizeof s.err - 1] = '\0';
}

}  // namespace

// ---- error slot -------------------------------------------------------------

void sf_set_error(sf_session &s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(s, fmt, ap);
  va_end(ap);
}

// Stores message and code together and returns the code, so a caller can fail and return in one
// statement. sf_set_error changes the text alone.
int sf_fail(sf_session &s, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(s, fmt, ap);
  va_end(ap);
  return s.code = code;
}

// Saves code and text on construction and puts both back at scope end, so failures recorded in
// between, such as during cleanup, don't replace the first error. The session must outlive this
// object.
keep_error::keep_error(sf_session &ss) : s(ss), code(ss.code) { snprintf(msg, sizeof msg, "%s", ss.err); }
// The saved text goes through "%s" because a percent sign in it would otherwise be read as a
// conversion.
keep_error::~keep_error() { sf_fail(s, code, "%s", msg); }

const char *sf_error(const sf_session &s) { return s.err; }
int sf_code(const sf_session &s) { return s.code; }
void sf_set_code(sf_session &s, int code) { s.code = code; }

// ---- text helpers -----------------------------------------------------------

void sf_sha256_hex(const void *d, size_t n, char *out, int cap) {
  if (!out || cap <= 0) return;
  // 64 hex digits plus the NUL need 65 bytes. A smaller buffer gets an empty string, not a
  // shortened digest.
  if (cap < 65) {
    out[0] = '\0';
    return;
  }
  uint8_t dig[32];
  tw_sha256(d, n, dig);
  tw_hex_encode(dig, sizeof dig, out, cap);
}

// ---- exported helpers -------------------------------------------------------

int twsftpc_is_hidden_name(const char *name) { return sf_is_hidden_name(name); }

int twsftpc_split_path(const char *path, char *out, int cap) {
  sf_session &s = sftpc_default();
  g_init(s);
  // The code is cleared before the arguments are checked; a rejected path is reported through the
  // return value alone.
  sf_set_code(s, 0);
  if (!path || !out || cap <= 0) return TWSFTPC_E_INVALID_ARG;
  if (sf_norm_path(path, out, cap) != 0) return TWSFTPC_E_INVALID_ARG;
  return 0;
}

namespace {

// Codec checks 1-8: the packet writers and the big-endian reader.
int selftest_codec() {
  int failed = 0;
  auto check = [&failed](bool ok) {
    if (!ok) ++failed;
  };
  {  // 1-3: a REALPATH-shaped packet built with the writers
    sf_buf_scope s;
    sf_buf &b = s.b;
    sf_buf_u32(&b, 0);
    sf_buf_u8(&b, SSH_FXP_REALPATH);
    sf_buf_u32(&b, 7);
    sf_buf_cstr(&b, "/a");
    // Guards the subtraction below: with fewer than 4 bytes written, b.n - 4 would wrap around.
    bool have = !b.oom && b.n >= 4;
    sf_buf_patch_u32(&b, 0, have ? static_cast<unsigned>(b.n - 4) : 0);
    sf_reader rd(b.p, b.n);
    unsigned len = rd.u32();
    rd.skip(5);
    size_t sl = 0;
    const unsigned char *str = rd.str(&sl);
    // Length 4, type 1, id 4, string length 4 and "/a" 2 make 15 bytes. The length field doesn't
    // count itself, hence 11.
    check(have && b.n == 15);
    check(have && len == 11);
    check(have && rd.done() && sl == 2 && memcmp(str, "/a", 2) == 0);
  }
  {  // 4-5
    static const unsigned char a[4] = {0x01, 0x02, 0x03, 0x04};
    static const unsigned char c[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    check(sf_reader(a, sizeof a).u32() == 0x01020304u);
    check(sf_reader(c, sizeof c).u64() == 0x1122334455667788ull);
  }
  {  // 6
    sf_buf_scope s;
    sf_buf_u32(&s.b, 0xdeadbeefu);
    sf_reader rd(s.b.p, s.b.n);
    check(!s.b.oom && rd.u32() == 0xdeadbeefu && rd.done());
  }
  {  // 7
    sf_buf_scope s;
    sf_buf_u64(&s.b, 0x1122334455667788ull);
    sf_reader rd(s.b.p, s.b.n);
    check(!s.b.oom && rd.u64() == 0x1122334455667788ull && rd.done());
  }
  {  // 8
    sf_buf_scope s;
    sf_buf_str(&s.b, "abc", 3);
    check(!s.b.oom && s.b.n == 7 && sf_reader(s.b.p, s.b.n).u32() == 3);
  }
  return failed;
}

// Checks 9-14: SHA-256, hidden names and the path helpers.
int selftest_helpers() {
  int failed = 0;
  auto check = [&failed](bool ok) {
    if (!ok) ++failed;
  };
  {  // 9: SHA-256 of the zero-length message (FIPS 180-4 short-message vector)
    static const char want[65] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    char got[65];
    // The filler makes a missing terminator show, since the comparison covers all 65 bytes
    // including the NUL.
    memset(got, 0x55, sizeof got);
    sf_sha256_hex("", 0, got, sizeof got);
    check(memcmp(got, want, sizeof want) == 0);
  }
  check(sf_is_hidden_name("$x") && sf_is_hidden_name(".x") && sf_is_hidden_name("@x") &&
        !sf_is_hidden_name("x") && !sf_is_hidden_name(nullptr));  // 10
  {  // 11-13
    char out[64];
    check(sf_norm_path("//a//b/", out, sizeof out) == 0 && strcmp(out, "/a/b") == 0);
    check(sf_norm_path("/", out, sizeof out) == 0 && strcmp(out, "/") == 0);
    check(sf_norm_path("rel", out, sizeof out) == 0 && strcmp(out, "/rel") == 0);
  }
  {  // 14
    const char *bn = sf_basename("/a/b/c.txt");
    check(bn && strcmp(bn, "c.txt") == 0);
  }
  return failed;
}

}  // namespace

// Success leaves the error slot alone; failure records the number of failed checks, not which
// ones, in the default session.
int twsftpc_selftest(void) {
  int failed = selftest_codec() + selftest_helpers();
  if (failed == 0) return 0;
  return sf_fail(sftpc_default(), TWSFTPC_E_PROTOCOL, "selftest: %d codec checks failed", failed);
}

int sftpc_random(void *buf, size_t n) { return tw_random(buf, n); }

// ---- keyed digests of what the adapters keep ------------------------------------

int sf_random_key(unsigned char key[32]) { return tw_random(key, 32) == 0 ? 0 : -1; }

// HMAC-SHA256 over both texts, each preceded by its length, so "ab","c" and "a","bc" feed
// different bytes. A null text gives the same tag as an empty one.
void sf_texts_tag(const unsigned char key[32], const char *a, const char *b, unsigned char out[32]) {
  tw_hmac256_ctx h;
  tw_hmac256_init(&h, key, 32);
  for (const char *t : {a, b}) {
    const char *v = t ? t : "";
    size_t n = strlen(v);
    unsigned char len[8];
    // Big-endian length: 3 becomes seven zero bytes and 03. The cast to 64 bits keeps the shift by
    // 56 defined where size_t has 32.
    for (int i = 0; i < 8; i++) len[i] = static_cast<unsigned char>(static_cast<unsigned long long>(n) >> (56 - 8 * i));
    tw_hmac256_update(&h, len, sizeof len);
    tw_hmac256_update(&h, v, n);
  }
  tw_hmac256_final(&h, out);
  // The context holds state derived from the key, so it is cleared before the stack is reused.
  tw_wipe(&h, sizeof h);
}

bool sf_tag_eq(const unsigned char a[32], const unsigned char b[32]) { return tw_ct_eq(a, b, 32) == 1; }

unsigned long long sf_now_ms() { return plat_now_ms(); }
