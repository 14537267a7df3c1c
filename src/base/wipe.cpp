// The wipe primitive: libsodium's zeroing, which the compiler may not remove.
#include <sodium.h>

#include "base/wipe.h"

void tw_wipe(void *p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}
