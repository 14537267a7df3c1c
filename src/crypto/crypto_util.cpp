// Constant-time comparison, random bytes and libsodium readiness.
#include <errno.h>
#include <sodium.h>
#include <sys/random.h>

#include <atomic>

#include "crypto/crypto.h"

int tw_sodium_ready() {
  static std::atomic<int> ready{0};
  if (ready.load(std::memory_order_acquire)) return 0;
  // sodium_init returns 1 when it already ran; both mean usable.
  if (sodium_init() < 0) return -1;
  ready.store(1, std::memory_order_release);
  return 0;
}

int tw_ct_eq(const void *a, const void *b, size_t n) {
  const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= x[i] ^ y[i];
  // Map acc == 0 to 1 and anything else to 0 without a branch on the data.
  return (int)(1 & (((uint32_t)acc - 1) >> 8));
}

int tw_random(void *buf, size_t n) {
  // getrandom() needs no file descriptor and blocks only until the kernel's
  // pool was first seeded; it is retried when a signal interrupts it and
  // fails as a whole otherwise, so no caller sees a short fill.
  uint8_t *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  while (got < n) {
    const size_t want = n - got < 256 ? n - got : 256;  // never a partial read below 256
    const ssize_t r = getrandom(p + got, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      tw_wipe(buf, n);
      return -1;
    }
    got += (size_t)r;
  }
  return 0;
}
