// Run-time CPU feature detection for the crypto paths.
#include "crypto/crypto_cpu.h"

#include "crypto/crypto_accel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
unsigned probe() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  unsigned f = 0;
  // AES-NI and PCLMULQDQ work on XMM registers: usable only when the OS
  // saves them across context switches (OSXSAVE and XCR0 bit 1), which every
  // 64-bit OS does, but a hypervisor may mask it.
  const bool osxsave = (c >> 27) & 1;
  bool xmm = true;
  if (osxsave) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xmm = (lo & 2) != 0;
  }
  if (!xmm) return 0;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (((c >> 25) & 1) && ssse3 && sse41) f |= TW_CPU_AES;
  if (((c >> 1) & 1) && ssse3 && sse41) f |= TW_CPU_CLMUL;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1) && ssse3 && sse41)
    f |= TW_CPU_SHA256;
  // mulx (BMI2, leaf 7 EBX bit 8) and adcx/adox (ADX, bit 19) work on
  // general registers only.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 8) & 1) && ((b >> 19) & 1))
    f |= TW_CPU_MULX;
  return f;
}
#elif defined(__aarch64__) && defined(__linux__)
unsigned probe() {
  // HWCAP bits of the arm64 Linux ABI (asm/hwcap.h): AES 3, PMULL 4, SHA2 6.
  const unsigned long h = getauxval(AT_HWCAP);
  unsigned f = 0;
  if (h & (1ul << 3)) f |= TW_CPU_AES;
  if (h & (1ul << 4)) f |= TW_CPU_CLMUL;
  if (h & (1ul << 6)) f |= TW_CPU_SHA256;
  return f;
}
#else
// 32-bit Arm and other targets: the portable code only.
unsigned probe() { return 0; }
#endif

// Which files were built: a feature without its accelerated file stays hidden.
constexpr unsigned built() {
#if defined(__x86_64__)
  return TW_CPU_AES | TW_CPU_CLMUL | TW_CPU_SHA256 | TW_CPU_MULX;
#elif defined(TW_ACCEL_ARMV8) && defined(__linux__)
  return TW_CPU_AES | TW_CPU_CLMUL | TW_CPU_SHA256;
#else
  return 0;
#endif
}

std::atomic<unsigned> g_hidden{0};
std::atomic<unsigned> g_assumed{0};

}  // namespace

unsigned tw_cpu_detected() {
  static const unsigned f = [] {
    const char *e = getenv("TW_CRYPTO_PORTABLE");
    if (e && strcmp(e, "1") == 0) return 0u;
    return probe() & built();
  }();
  return f;
}

unsigned tw_cpu_features() {
  const unsigned f = tw_cpu_detected() | g_assumed.load(std::memory_order_relaxed);
  return f & ~g_hidden.load(std::memory_order_relaxed);
}

void tw_cpu_hide(unsigned mask) { g_hidden.store(mask, std::memory_order_relaxed); }

void tw_cpu_assume(unsigned mask) { g_assumed.store(mask & built(), std::memory_order_relaxed); }

const char *tw_cpu_path_name(unsigned f) {
  static const char *const names[16] = {
      "portable",      "aes",           "clmul",          "aes+clmul",
      "sha",           "aes+sha",       "clmul+sha",      "aes+clmul+sha",
      "mulx",          "aes+mulx",      "clmul+mulx",     "aes+clmul+mulx",
      "sha+mulx",      "aes+sha+mulx",  "clmul+sha+mulx", "aes+clmul+sha+mulx"};
  return names[f & 15];
}
