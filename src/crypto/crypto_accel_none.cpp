// Targets without an accelerated file (32-bit Arm, others): the names of
// crypto_accel.h exist so that the dispatching code links, but
// tw_cpu_features() never reports a feature there, so none is ever called.
#include "crypto/crypto_accel.h"

#if !defined(__x86_64__) && !defined(TW_ACCEL_ARMV8)
#include <cstring>

void tw_aes_hw_encrypt1(const uint8_t *, int, const uint8_t *, uint8_t out[16]) { memset(out, 0, 16); }
void tw_aes_hw_ctr(const uint8_t *, int, uint8_t *, int, uint8_t *, size_t) {}
void tw_ghash_hw_init(const uint8_t *, uint8_t htab[128]) { memset(htab, 0, 128); }
void tw_ghash_hw(uint8_t *, const uint8_t *, const uint8_t *, size_t) {}
void tw_sha256_hw_blocks(uint32_t *, const uint8_t *, size_t) {}
#endif
