// The stereo analysis's loop with vector versions: one table of entry
// points per kernel level (stereo.cpp holds the portable one and picks the
// table, encoder/x86/ the vector ones). Every entry gives the portable
// entry's exact bits.
#pragma once

struct StereoKernels {
  // mid[i] = float((left[i] + right[i]) * 0.5) and side[i] =
  // float((left[i] - right[i]) * 0.5) in double, i < 2048 (the interleaved
  // spectrum bins 0..1023).
  void (*mid_side_spectra)(const float* left, const float* right, float* mid, float* side);
};

extern const StereoKernels STEREO_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const StereoKernels STEREO_KERNELS_AVX2;
#endif

// The active level's table.
const StereoKernels& stereo_kernels();
