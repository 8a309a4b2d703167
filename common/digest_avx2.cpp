// XXH3 on 256-bit registers: this file alone is built with -mavx2.
#if defined(__x86_64__)

#if !defined(__AVX2__)
#error "built without -mavx2"
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/digest_kernels.h"

TALVO_DIGEST_KERNELS(avx2)

#endif
