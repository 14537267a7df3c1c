// Constant-time comparison, random bytes and libsodium readiness.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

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
  if (n == 0) return 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) {
      close(fd);
      return -1;
    }
    got += (size_t)r;
  }
  close(fd);
  return 0;
}
