#pragma once

#include <cstring>
#include <span>

// What a CPU offers to the methods of the CRC and the digests, and the pick
// of the method a run uses, written once for both.

// The instruction sets beyond the baseline that a method may need.
struct CpuFeatures {
  bool pclmulqdq = false;
  bool sse41 = false;
  bool avx2 = false;
  bool vpclmulqdq = false;  // on AVX2 registers
  bool avx512 = false;      // AVX-512 F and VL
};
// Those this CPU offers, and its system lets a program use.
CpuFeatures cpu_features();

// Of methods (records with a name and a runs_on(cpu); the first runs on
// any CPU), the one named forced (may be null) where it runs on cpu, else
// the last one that does.
template <typename Method>
const Method& pick_method(std::span<const Method> methods,
                          const CpuFeatures& cpu, const char* forced) {
  const Method* best = &methods[0];
  for (const Method& method : methods) {
    if (!method.runs_on(cpu)) continue;
    if (forced != nullptr && std::strcmp(method.name, forced) == 0)
      return method;
    best = &method;
  }
  return *best;
}
