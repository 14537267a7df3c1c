// The SFTP client's toolbox: the error slot, hex, the exported path helpers
// and the codec self-test.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "crypto/crypto.h"
#include "sftp/client/sftpc_internal.h"

namespace {

char s_err[SF_ERR_CAP];
int s_code;

// Formats through a scratch copy so that an argument pointing into the slot
// itself cannot overlap the destination.
void set_error_v(const char *fmt, va_list ap) {
  char tmp[SF_ERR_CAP];
  int r = vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (r < 0) tmp[0] = '\0';
  memcpy(s_err, tmp, sizeof s_err);
  s_err[sizeof s_err - 1] = '\0';
}

}  // namespace

// ---- error slot -------------------------------------------------------------

void sf_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
}

int sf_fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  s_code = code;
  return code;
}

const char *sf_error() { return s_err; }
int sf_code() { return s_code; }
void sf_set_code(int code) { s_code = code; }

// ---- text helpers -----------------------------------------------------------

void sf_sha256_hex(const void *d, size_t n, char *out, int cap) {
  if (!out || cap <= 0) return;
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
  g_init();
  sf_set_code(0);
  if (!path || !out || cap <= 0) return -8;
  if (sf_norm_path(path, out, cap) != 0) return -8;
  return 0;
}

int twsftpc_selftest(void) {
  int failed = 0;
  auto check = [&failed](bool ok) {
    if (!ok) ++failed;
  };
  {  // 1-3: a REALPATH-shaped packet built with the writers
    sf_buf b{};
    sf_buf_u32(&b, 0);
    sf_buf_u8(&b, 16);
    sf_buf_u32(&b, 7);
    sf_buf_cstr(&b, "/a");
    bool have = !b.oom && b.n >= 4;
    if (have) {
      unsigned v = static_cast<unsigned>(b.n - 4);
      b.p[0] = static_cast<unsigned char>(v >> 24);
      b.p[1] = static_cast<unsigned char>(v >> 16);
      b.p[2] = static_cast<unsigned char>(v >> 8);
      b.p[3] = static_cast<unsigned char>(v);
    }
    check(have && b.n == 15);
    check(have && sf_r32(b.p) == 11);
    check(have && b.n >= 15 && sf_r32(b.p + 9) == 2 && memcmp(b.p + 13, "/a", 2) == 0);
    sf_buf_free(&b);
  }
  {  // 4-5
    static const unsigned char a[4] = {0x01, 0x02, 0x03, 0x04};
    static const unsigned char c[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    check(sf_r32(a) == 0x01020304u);
    check(sf_r64(c) == 0x1122334455667788ull);
  }
  {  // 6
    sf_buf b{};
    sf_buf_u32(&b, 0xdeadbeefu);
    check(!b.oom && b.n == 4 && sf_r32(b.p) == 0xdeadbeefu);
    sf_buf_free(&b);
  }
  {  // 7
    sf_buf b{};
    sf_buf_u64(&b, 0x1122334455667788ull);
    check(!b.oom && b.n == 8 && sf_r64(b.p) == 0x1122334455667788ull);
    sf_buf_free(&b);
  }
  {  // 8
    sf_buf b{};
    sf_buf_str(&b, "abc", 3);
    check(!b.oom && b.n == 7 && sf_r32(b.p) == 3);
    sf_buf_free(&b);
  }
  {  // 9: SHA-256 of the zero-length message (FIPS 180-4 short-message vector)
    static const char want[65] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    char got[65];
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
  if (failed == 0) return 0;
  return sf_fail(-4, "selftest: %d codec checks failed", failed);
}
