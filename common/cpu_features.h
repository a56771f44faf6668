// Which instruction-set kernels the signal stages run. Every kernel with a
// vector version also has a portable one that performs the same operations
// on the same values, so the level changes speed only. A stage keeps one
// table of kernel entry points per level and picks the active level's
// table once per whole loop (never per sample).
#pragma once

#include <vector>

// Kernel levels, each usable only where the processor has its
// instructions: portable C++, AVX2 (256-bit), AVX-512 (512-bit; a stage
// without 512-bit kernels fills this level's table with its AVX2 ones).
enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };
constexpr int SIMD_LEVEL_COUNT = 3;

// The highest level this processor supports.
SimdLevel processor_simd_level();

// Every level this processor supports, lowest first: the paths a test
// should compare.
std::vector<SimdLevel> simd_levels_available();

// The level the kernels run at: the processor's highest at start.
SimdLevel kernel_level();

// The one switch: sets the level for every stage, capped at the
// processor's (tests compare the levels through this).
void set_kernel_level(SimdLevel level);

// A stage's table for the active level, from its table per level.
template <typename Kernels>
const Kernels& active_kernels(const Kernels* const (&by_level)[SIMD_LEVEL_COUNT]) {
  return *by_level[static_cast<int>(kernel_level())];
}
