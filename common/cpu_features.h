// Which instruction-set paths the signal kernels take. Every kernel with a
// vector path also has a portable one that performs the same operations on
// the same values, so the choice changes speed only; tests switch it to
// compare the paths.
#pragma once

#include <vector>

// Kernel paths, each one usable only where the processor has its
// instructions: portable C++, AVX2 (256-bit), AVX-512 (512-bit, used by the
// kernels that gain from it; the others keep their AVX2 path).
enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// The level the kernels use: the highest one the processor supports, at
// most the limit set by set_simd_limit.
SimdLevel simd_level();

// Caps the level (the default is no cap).
void set_simd_limit(SimdLevel limit);

// Every level this processor supports, lowest first: the paths a test
// should compare.
std::vector<SimdLevel> simd_levels_available();

// True when the vector kernels run (level AVX2 or above).
bool simd_kernels_enabled();

// Switches the vector kernels off (false) or back on where the processor
// allows them (true).
void set_simd_kernels(bool enabled);
