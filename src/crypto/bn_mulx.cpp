// Montgomery multiplication on x86-64 with mulx and the two independent carry
// chains of adcx (CF) and adox (OF): each row adds the low halves of the
// products on one chain and the high halves on the other, so a limb costs one
// multiply and two flag-chained adds. Loop counts depend only on the public
// limb count, and no address or branch depends on the values.
#include "crypto/crypto_mont.h"

#include <cstring>

#if TW_BN_HAVE_MULX

// The pairs loop every row shares: for each limb j of v (rsi) under the
// multiplier in rdx, t[j] (rdi) += low half of v[j] * rdx on CF + the
// pending high half (r10, then the next one) on OF, stored ST0/ST1 bytes
// from where it was read ("" in place, "-8" one limb lower). rcx counts the
// pairs (may be 0); lea and jrcxz leave both flags alone. Leaves rdi at the
// end and the last high half in r10.
#define MULX_ROW_PAIRS(ST0, ST1)              \
  "jrcxz 2f\n\t"                              \
  "1:\n\t"                                    \
  "mulxq (%%rsi), %%rax, %%r11\n\t"           \
  "movq (%%rdi), %%r8\n\t"                    \
  "adcxq %%rax, %%r8\n\t"                     \
  "adoxq %%r10, %%r8\n\t"                     \
  "movq %%r8, " ST0 "(%%rdi)\n\t"             \
  "mulxq 8(%%rsi), %%rax, %%r10\n\t"          \
  "movq 8(%%rdi), %%r8\n\t"                   \
  "adcxq %%rax, %%r8\n\t"                     \
  "adoxq %%r11, %%r8\n\t"                     \
  "movq %%r8, " ST1 "(%%rdi)\n\t"             \
  "leaq 16(%%rsi), %%rsi\n\t"                 \
  "leaq 16(%%rdi), %%rdi\n\t"                 \
  "leaq -1(%%rcx), %%rcx\n\t"                 \
  "jrcxz 2f\n\t"                              \
  "jmp 1b\n\t"                                \
  "2:\n\t"

namespace {

// One step of the interleaved product for the limb bi of b, on the
// accumulator t (t[-1] is scratch, t[0..k+1] the value, t[k+1] at most 1):
//   t = (t + a * bi + m * u) / 2^64 with u = (t + a * bi)[0] * minv.
// half is k / 2 (k even); every loop handles two limbs.
inline void mont_step(uint64_t *t, const uint64_t *a, const uint64_t *m, uint64_t bi,
                      const uint64_t *minv, long half) {
  __asm__ volatile(
      // t += a * bi: low halves on CF into t[j], high halves on OF into t[j+1].
      "movq %[bi], %%rdx\n\t"
      "movq %[a], %%rsi\n\t"
      "movq %[t], %%rdi\n\t"
      "movq %[half], %%rcx\n\t"
      "xorl %%r10d, %%r10d\n\t"  // previous high half 0; clears CF and OF
      MULX_ROW_PAIRS("", "8")
      "movl $0, %%eax\n\t"
      "movq (%%rdi), %%r8\n\t"  // t[k] += last high half + both carries
      "adoxq %%r10, %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movq %%r8, (%%rdi)\n\t"
      "movq 8(%%rdi), %%r8\n\t"  // t[k+1] += the carries out of that
      "adoxq %%rax, %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movq %%r8, 8(%%rdi)\n\t"
      // u = t[0] * minv; t = (t + m * u) / 2^64, each limb stored one lower
      // (limb 0 becomes zero and lands in the scratch limb t[-1]).
      "movq %[t], %%rdi\n\t"
      "movq (%%rdi), %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "movq %[m], %%rsi\n\t"
      "movq %[half], %%rcx\n\t"
      "xorl %%r10d, %%r10d\n\t"
      MULX_ROW_PAIRS("-8", "")
      "movl $0, %%eax\n\t"
      "movq (%%rdi), %%r8\n\t"  // t[k-1] = t[k] + last high half + carries
      "adoxq %%r10, %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movq %%r8, -8(%%rdi)\n\t"
      "movq 8(%%rdi), %%r8\n\t"  // t[k] = t[k+1] + the carries; t[k+1] = 0
      "adoxq %%rax, %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movq %%r8, (%%rdi)\n\t"
      "movq %%rax, 8(%%rdi)\n\t"
      :
      : [a] "r"(a), [m] "r"(m), [t] "r"(t), [bi] "r"(bi), [minv] "m"(*minv), [half] "r"(half)
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r10", "r11", "cc", "memory");
}

// t[0..n-1] += x * v[0..n-1] and t[n] = the high half and carries out of
// that (t[n] must be free), for n >= 1 of either parity: an odd n starts with
// one limb before the two-limb loop.
inline void mul_add_row(uint64_t *t, const uint64_t *v, uint64_t x, long n) {
  __asm__ volatile(
      "movq %[x], %%rdx\n\t"
      "movq %[v], %%rsi\n\t"
      "movq %[t], %%rdi\n\t"
      "movq %[n], %%rcx\n\t"
      "shrq $1, %%rcx\n\t"  // pairs; CF = the odd limb
      "jnc 5f\n\t"
      "xorl %%r10d, %%r10d\n\t"  // clears CF and OF
      "mulxq (%%rsi), %%rax, %%r10\n\t"
      "movq (%%rdi), %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"  // nothing on OF yet
      "movq %%r8, (%%rdi)\n\t"
      "leaq 8(%%rsi), %%rsi\n\t"
      "leaq 8(%%rdi), %%rdi\n\t"
      "jmp 6f\n\t"
      "5:\n\t"
      "xorl %%r10d, %%r10d\n\t"
      "6:\n\t"
      MULX_ROW_PAIRS("", "8")
      "movl $0, %%eax\n\t"
      "adoxq %%rax, %%r10\n\t"
      "adcxq %%rax, %%r10\n\t"
      "movq %%r10, (%%rdi)\n\t"
      :
      : [t] "r"(t), [v] "r"(v), [x] "r"(x), [n] "r"(n)
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r10", "r11", "cc", "memory");
}

// One Montgomery reduction step at limb i of the double-length square:
// u = t[0] * minv, t[0..k-1] += u * m (t[0] becomes zero), and t[k] takes
// the high half, the carries and the carry `top` left by the step before;
// returns the carry out of t[k].
inline uint64_t reduce_row(uint64_t *t, const uint64_t *m, const uint64_t *minv, long half,
                           uint64_t top) {
  __asm__ volatile(
      "movq (%[t]), %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "movq %[m], %%rsi\n\t"
      "movq %[t], %%rdi\n\t"
      "movq %[half], %%rcx\n\t"
      "xorl %%r10d, %%r10d\n\t"
      MULX_ROW_PAIRS("", "8")
      "movq (%%rdi), %%r8\n\t"  // t[k] + high half + both carries + top
      "adoxq %%r10, %%r8\n\t"
      "movl $0, %%eax\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movl $0, %%edx\n\t"
      "adcxq %%rax, %%rax\n\t"  // rax = CF
      "adoxq %%rdx, %%rdx\n\t"  // rdx = OF
      "addq %[top], %%r8\n\t"
      "movq %%r8, (%%rdi)\n\t"
      "adcq %%rax, %%rdx\n\t"
      "movq %%rdx, %[top]\n\t"
      : [top] "+r"(top)
      : [m] "r"(m), [t] "r"(t), [minv] "m"(*minv), [half] "r"(half)
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r10", "r11", "cc", "memory");
  return top;
}

}  // namespace

uint64_t tw_mont_mul_mulx(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                          uint64_t minv, int k) {
  uint64_t buf[TW_BN_LIMBS + 3];
  memset(buf, 0, sizeof(uint64_t) * (size_t)(k + 3));
  uint64_t *t = buf + 1;
  const long half = k / 2;
  for (int i = 0; i < k; i++) mont_step(t, a, m, b[i], &minv, half);
  for (int j = 0; j < k; j++) out[j] = t[j];
  const uint64_t top = t[k];
  tw_wipe(buf, sizeof(uint64_t) * (size_t)(k + 3));
  return top;
}

uint64_t tw_mont_sqr_mulx(uint64_t *out, const uint64_t *a, const uint64_t *m, uint64_t minv,
                          int k) {
  uint64_t t[2 * TW_BN_LIMBS + 2];
  memset(t, 0, sizeof(uint64_t) * (size_t)(2 * k + 2));
  // The cross products a[i] a[j] (i < j) once each, row by row.
  for (int i = 0; i + 1 < k; i++) mul_add_row(t + 2 * i + 1, a + i + 1, a[i], k - 1 - i);
  // Doubled, plus the squares a[i]^2 on the diagonal.
  uint64_t hi = 0, c = 0;
  for (int i = 0; i < k; i++) {
    const unsigned __int128 sq = (unsigned __int128)a[i] * a[i];
    const uint64_t lo2 = (t[2 * i] << 1) | hi, hi2 = (t[2 * i + 1] << 1) | (t[2 * i] >> 63);
    hi = t[2 * i + 1] >> 63;
    unsigned __int128 x = (unsigned __int128)lo2 + (uint64_t)sq + c;
    t[2 * i] = (uint64_t)x;
    x = (unsigned __int128)hi2 + (uint64_t)(sq >> 64) + (uint64_t)(x >> 64);
    t[2 * i + 1] = (uint64_t)x;
    c = (uint64_t)(x >> 64);
  }
  // Montgomery reduction of the 2k limbs, one limb at a time.
  const long half = k / 2;
  uint64_t top = 0;
  for (int i = 0; i < k; i++) top = reduce_row(t + i, m, &minv, half, top);
  for (int j = 0; j < k; j++) out[j] = t[k + j];
  tw_wipe(t, sizeof(uint64_t) * (size_t)(2 * k + 2));
  return top;
}

#endif
