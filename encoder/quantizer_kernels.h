// Kernels of the quantizer, one table per instruction-set level, and the
// 0.75 power estimate with its margin that the portable code and every
// kernel share. Every level gives the portable kernels' exact values.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/stream_format.h"

// ---- The 0.75 power law without a pow call where the result is settled ----
//
// Both quantizers need pow(v, 0.75) (glibc's, within 1 ulp, so within
// 2 * 2^-53 of v^0.75) only through a rounding: weighted magnitudes are
// rounded to float, quantized magnitudes truncated to integers. The
// estimate sqrt(v) * sqrt(sqrt(v)) (correctly rounded square roots) lies
// within 3.5 * 2^-53 of v^0.75, so within 5.5 * 2^-53 of pow's value
// (bench/pow_estimate_check.cpp checks this for every float v; the two
// differ by at most 4 * 2^-53). Carried through the multiplication or
// addition that follows, the result from the estimate is within 8 * 2^-53
// (2^-50) of the one from pow; through the estimates of the final
// quantization (see quantize_band_from_estimates), within 11 * 2^-53.
// Where an interval of POW075_MARGIN relative to the result (16 times
// 2^-50) rounds to one value, the pow result rounds to it too; elsewhere
// pow is called.
constexpr double POW075_MARGIN = 0x1p-46;

inline double pow075_estimate(double v) {
  const double root = std::sqrt(v);
  return root * std::sqrt(root);
}

struct QuantizerKernels {
  // finite_coefficients for all 1024 bins: out and the returned peak.
  float (*finite_coefficients)(const float* x, float* out);
  // band_magnitude_maxima of all 25 bands (x finite).
  void (*band_magnitude_maxima)(const float* x, const int* first, float* maxima);
  // weighted_band_maxima of all 25 bands.
  void (*weighted_band_maxima)(const float* largest, const double* factor, float* maxima);
  // Bins first..end - 1 of finite x: estimates[i] = pow075_estimate(|x[i]|),
  // out[i] = weighted_magnitude(|x[i]|, factor).
  void (*weighted_magnitudes)(const float* x, int first, int end, double factor, float* out, double* estimates);
  // Bins first..end - 1 of finite x: magnitude_out[i] =
  // quantized_magnitude(scale |x[i]|), sign_out[i] = +1 for x[i] >= 0, else
  // -1; returns the largest magnitude (0 for none).
  int32_t (*quantize_band)(const float* x, int first, int end, double scale, int32_t* magnitude_out,
                           int32_t* sign_out);
  // quantize_band given estimates[i] of |x[i]|^0.75 from pow075_estimate
  // and scale075 = pow(2, 0.1875 o) for scale = pow(2, 0.25 o).
  int32_t (*quantize_band_from_estimates)(const float* x, const double* estimates, int first, int end,
                                          double scale, double scale075, int32_t* magnitude_out,
                                          int32_t* sign_out);
  // Bins first..end - 1: magnitude_out[i] = 0 and the signs of quantize_band.
  void (*zero_band)(const float* x, int first, int end, int32_t* magnitude_out, int32_t* sign_out);
};

extern const QuantizerKernels QUANTIZER_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const QuantizerKernels QUANTIZER_KERNELS_AVX2;
#endif

// The table of the active kernel level.
const QuantizerKernels& quantizer_kernels();
