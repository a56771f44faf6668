// The synthesis's kernels: its overlap-add loop as one table per kernel
// level, and the constants the loop shares with its portable definition in
// synthesis.cpp. Internal to the synthesis and its kernel files.
#pragma once

#include <cstdint>

constexpr int32_t PCM16_MAX = 32767;
constexpr int32_t PCM16_MIN = -32767;  // -32768 is never produced

// The inverse transform's scale: exactly 2^-9, so multiplying by it is the
// same as dividing by 512.
constexpr float UNFOLD_SCALE = 1.0f / 512.0f;

// The synthesis's loops at one kernel level. Every entry gives the portable
// entry's bits exactly.
struct SynthesisKernels {
  // The inverse transform's unfolding (scale 1/512), the codec window and
  // the overlap-add of one channel in one pass: b holds the DCT-IV output of
  // the channel's coefficients (1024 floats), store the second half of its
  // previous windowed frame (1024 floats, replaced by the new frame's);
  // writes 1024 samples rounded and clipped as round_to_pcm16 does.
  void (*overlap_add)(const float* b, float* store, int16_t* out);
};

extern const SynthesisKernels SYNTHESIS_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const SynthesisKernels SYNTHESIS_KERNELS_AVX2;
extern const SynthesisKernels SYNTHESIS_KERNELS_AVX512;
#endif

// The table of the active kernel level.
const SynthesisKernels& synthesis_kernels();
