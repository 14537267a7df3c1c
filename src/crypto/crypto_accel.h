// The accelerated paths: one set of functions per instruction set, each in its
// own file compiled with only the flags it needs (aes_ni.cpp, ghash_clmul.cpp,
// sha256_shani.cpp on x86-64; aes_armv8.cpp, ghash_pmull.cpp,
// sha256_armv8.cpp on aarch64). Only the file of the target's instruction set
// is built, so the names are shared; callers reach them only after
// tw_cpu_features() reported the feature.
#pragma once

#include <cstddef>
#include <cstdint>

// The ARMv8 files are written for aarch64 in little-endian order (lanes and
// memory in the same order), which every Linux and Android aarch64 system
// uses; a big-endian aarch64 build takes the portable code.
#if defined(__aarch64__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TW_ACCEL_ARMV8 1
#endif

// One block with the byte round keys rk (FIPS-197 order, nr + 1 keys).
void tw_aes_hw_encrypt1(const uint8_t *rk, int nr, const uint8_t in[16], uint8_t out[16]);
// XORs nblocks keystream blocks AES(ctr), AES(ctr + 1), ... into d and leaves
// the next counter block in ctr. wrap32 nonzero: only the last 32 bits count
// (GCM); zero: the whole block is a 128-bit big-endian counter (SSH CTR).
void tw_aes_hw_ctr(const uint8_t *rk, int nr, uint8_t ctr[16], int wrap32, uint8_t *d,
                   size_t nblocks);

// Precomputes H^1..H^8 from the hash subkey (htab holds 128 bytes).
void tw_ghash_hw_init(const uint8_t h[16], uint8_t htab[128]);
// y = GHASH update of y (16 bytes, block order) with nblocks whole blocks.
void tw_ghash_hw(uint8_t y[16], const uint8_t *htab, const uint8_t *p, size_t nblocks);

// Compresses nblocks 64-byte blocks into the SHA-256 chaining value h.
void tw_sha256_hw_blocks(uint32_t h[8], const uint8_t *p, size_t nblocks);

// SHA-256 round constants (FIPS 180-4 section 4.2.2), shared by every path.
extern const uint32_t tw_sha256_k[64];
