/*
 * Fills CpuFeatures from the compiler's run-time CPU checks on x86-64; on other targets each flag
 * stays false.
 */
#include "common/cpu_features.h"

CpuFeatures cpu_features() {
  CpuFeatures cpu;
#if defined(__x86_64__)
  __builtin_cpu_init();
  cpu.pclmulqdq = __builtin_cpu_supports("pclmul");
  cpu.sse41 = __builtin_cpu_supports("sse4.1");
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
  // One flag stands for both subsets.
  cpu.avx512 = __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512vl");
#endif
  return cpu;
}
