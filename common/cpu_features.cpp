#include "common/cpu_features.h"

namespace {

SimdLevel processor_level() {
#if defined(__x86_64__)
  static const SimdLevel level = __builtin_cpu_supports("avx512f")  ? SimdLevel::avx512
                                 : __builtin_cpu_supports("avx2") ? SimdLevel::avx2
                                                                   : SimdLevel::portable;
  return level;
#else
  return SimdLevel::portable;
#endif
}

SimdLevel simd_limit = SimdLevel::avx512;

}  // namespace

SimdLevel simd_level() { return processor_level() < simd_limit ? processor_level() : simd_limit; }

void set_simd_limit(SimdLevel limit) { simd_limit = limit; }

std::vector<SimdLevel> simd_levels_available() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512}) {
    if (level <= processor_level()) levels.push_back(level);
  }
  return levels;
}

bool simd_kernels_enabled() { return simd_level() >= SimdLevel::avx2; }

void set_simd_kernels(bool enabled) { simd_limit = enabled ? SimdLevel::avx512 : SimdLevel::portable; }
