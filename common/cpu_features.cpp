/*
 * Finds once the highest vector level the processor supports and keeps an atomic active level that
 * kernels read. set_kernel_level caps every request at the detected level. Only x86-64 builds
 * probe the processor; other builds stay portable.
 */
#include "common/cpu_features.h"

#include <atomic>

namespace {

SimdLevel detect_processor_level() {
#if defined(__x86_64__)
  // Checked from the top, so the highest supported level wins.
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::avx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
  return SimdLevel::portable;
}

// Set from the processor on first use; only tests change it afterwards.
std::atomic<SimdLevel>& active_level() {
  static std::atomic<SimdLevel> level{processor_simd_level()};
  return level;
}

}  // namespace

SimdLevel processor_simd_level() {
  static const SimdLevel level = detect_processor_level();
  return level;
}

std::vector<SimdLevel> simd_levels_available() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512}) {
    // Relies on the enum order portable < avx2 < avx512.
    if (level <= processor_simd_level()) levels.push_back(level);
  }
  return levels;
}

SimdLevel kernel_level() { return active_level().load(std::memory_order_relaxed); }

void set_kernel_level(SimdLevel level) {
  // A request of avx512 on an AVX2-only processor stores avx2.
  active_level().store(level < processor_simd_level() ? level : processor_simd_level(),
                       std::memory_order_relaxed);
}
