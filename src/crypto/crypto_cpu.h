// Which instruction-set paths the cryptographic primitives may take: what the
// CPU reports, read once, narrowed by the test switch.
#pragma once

#include <cstdint>

// Feature bits of tw_cpu_features().
constexpr unsigned TW_CPU_AES = 1u;    // AES rounds (AES-NI, ARMv8 AES)
constexpr unsigned TW_CPU_CLMUL = 2u;  // 64x64 carry-less multiply (PCLMULQDQ, PMULL)
constexpr unsigned TW_CPU_SHA256 = 4u; // SHA-256 rounds (SHA extensions, ARMv8 SHA2)
constexpr unsigned TW_CPU_MULX = 8u;   // flagless multiply and two carry chains (BMI2 + ADX)

// The features the CPU (and, on x86-64, the operating system) supports, read
// once per process. An environment variable TW_CRYPTO_PORTABLE=1 at the first
// call hides them all.
unsigned tw_cpu_detected();

// The features the primitives use now: tw_cpu_detected() without the ones the
// test switch hides. Key setup reads this once and keeps its choice in the
// context, so a context set up before a switch keeps its path.
unsigned tw_cpu_features();

// Test switch: hides the features in `mask` (0 shows everything detected
// again; ~0u forces the portable code everywhere). Not for production use.
void tw_cpu_hide(unsigned mask);

// Test switch: treats the features in `mask` as present although the CPU
// does not report them, for an emulator (valgrind) that runs instructions its
// CPUID leaves out. Only for a test that knows the host CPU has them.
void tw_cpu_assume(unsigned mask);

// A short name of the path set for the features in `f`, for test and bench
// output: "portable" or the feature names joined by '+'.
const char *tw_cpu_path_name(unsigned f);
