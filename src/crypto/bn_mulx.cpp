// Montgomery multiplication on x86-64 with mulx and the two independent carry
// chains of adcx (CF) and adox (OF): each row adds the low halves of the
// products on one chain and the high halves on the other, so a limb costs one
// multiply and two flag-chained adds. Loop counts depend only on the public
// limb count, and no address or branch depends on the values.
#include "crypto/crypto_mont.h"

#if TW_BN_HAVE_MULX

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
      "1:\n\t"
      "mulxq (%%rsi), %%rax, %%r11\n\t"
      "movq (%%rdi), %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r10, %%r8\n\t"
      "movq %%r8, (%%rdi)\n\t"
      "mulxq 8(%%rsi), %%rax, %%r10\n\t"
      "movq 8(%%rdi), %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r11, %%r8\n\t"
      "movq %%r8, 8(%%rdi)\n\t"
      "leaq 16(%%rsi), %%rsi\n\t"  // lea and jrcxz leave both flags alone
      "leaq 16(%%rdi), %%rdi\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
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
      "3:\n\t"
      "mulxq (%%rsi), %%rax, %%r11\n\t"
      "movq (%%rdi), %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r10, %%r8\n\t"
      "movq %%r8, -8(%%rdi)\n\t"
      "mulxq 8(%%rsi), %%rax, %%r10\n\t"
      "movq 8(%%rdi), %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r11, %%r8\n\t"
      "movq %%r8, (%%rdi)\n\t"
      "leaq 16(%%rsi), %%rsi\n\t"
      "leaq 16(%%rdi), %%rdi\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n\t"
      "4:\n\t"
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

}  // namespace

uint64_t tw_mont_mul_mulx(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                          uint64_t minv, int k) {
  uint64_t buf[TW_BN_LIMBS + 3] = {};
  uint64_t *t = buf + 1;
  const long half = k / 2;
  for (int i = 0; i < k; i++) mont_step(t, a, m, b[i], &minv, half);
  for (int j = 0; j < k; j++) out[j] = t[j];
  const uint64_t top = t[k];
  tw_wipe(buf, sizeof(uint64_t) * (size_t)(k + 3));
  return top;
}

#endif
