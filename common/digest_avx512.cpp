// XXH3 on 512-bit registers: this file alone is built with -mavx512f.
#if defined(__x86_64__)

#if !defined(__AVX512F__)
#error "built without -mavx512f"
#endif

// GCC 12 takes the undefined register some AVX-512 intrinsics start from
// for one used uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/digest_kernels.h"

TALVO_DIGEST_KERNELS(avx512)
#pragma GCC diagnostic pop

#endif
