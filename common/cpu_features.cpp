#include "common/cpu_features.h"

namespace {

bool processor_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

bool simd_allowed = true;

}  // namespace

bool simd_kernels_enabled() { return simd_allowed && processor_has_avx2(); }

void set_simd_kernels(bool enabled) { simd_allowed = enabled; }
