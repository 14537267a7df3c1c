// Batched counter-mode keystream shared by the CTR and GCM code paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

// XORs into d the keystream AES(K, iv12 || ctr), AES(K, iv12 || ctr + 1), ...
// with a 32-bit big-endian block counter that wraps modulo 2^32; the last
// block may be partial. Several blocks go through the rounds side by side.
void tw_aes_ctr32_xor(const tw_aes_ctx *c, const uint8_t iv12[12], uint32_t ctr, uint8_t *d,
                      size_t n);
