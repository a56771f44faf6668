// Which instruction-set paths the signal kernels take. Every kernel with a
// vector path also has a portable one that performs the same operations on
// the same values, so the choice changes speed only; tests switch it to
// compare both.
#pragma once

// True when the AVX2 kernels run: the processor has AVX2 and they are not
// switched off.
bool simd_kernels_enabled();

// Switches the vector kernels off (false) or back on where the processor
// allows them (true).
void set_simd_kernels(bool enabled);
