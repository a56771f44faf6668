// Kernels of the entropy encoder, one table per instruction-set level: the
// signed values of a band of codebooks 1..5 before they are grouped into
// code words. Every level gives the portable kernel's exact values.
#pragma once

#include <cstdint>

// Signed value of one bin: the magnitude held within 0..limit, negated
// where the sign is negative.
inline int32_t band_value(int32_t magnitude, int32_t sign, int32_t limit) {
  int32_t m = magnitude < 0 ? 0 : magnitude;
  if (m > limit) m = limit;
  return sign < 0 ? -m : m;
}

struct EntropyEncoderKernels {
  // out[i] = band_value(magnitude[i], sign[i], limit) for i < n.
  void (*band_values)(const int32_t* magnitude, const int32_t* sign, int n, int32_t limit, int32_t* out);
};

extern const EntropyEncoderKernels ENTROPY_ENCODER_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const EntropyEncoderKernels ENTROPY_ENCODER_KERNELS_AVX2;
#endif

// The table of the active kernel level.
const EntropyEncoderKernels& entropy_encoder_kernels();
