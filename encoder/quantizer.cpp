// Power-law quantizer: weighted magnitudes for the gain search and
// quantized magnitudes for the stream, both from the square-root estimate
// of the 0.75 power where an interval test settles the rounded result, and
// from pow elsewhere. Powers are taken in double and rounded once.
#include "encoder/quantizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "encoder/quantizer_kernels.h"

namespace {

constexpr double ROUNDING = QUANT_ROUNDING_DOUBLE;

// 2^(-0.1875 g) and 2^(0.25 o) are looked up for -512..511.
constexpr int POWER_TABLE_FIRST = -512;
constexpr int POWER_TABLE_SIZE = 1024;

// quantized_magnitude(v) == 0, deciding without the power where v is clear
// of the step: v^0.75 + 0.4054 < 1 for v <= 0.4999 (0.99993) and >= 1 for
// v >= 0.5001 (1.00009), far beyond pow's error.
inline bool quantizes_to_zero(double v) {
  if (v <= 0.4999) return true;
  if (v >= 0.5001) return false;
  return quantized_magnitude(v) == 0;
}

// ---- The portable kernels ----

float finite_coefficients_portable(const float* x, float* out) {
  float peak = 0.0f;
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    float v = x[i];
    if (std::isnan(v)) v = 0.0f;
    if (v > FLT_MAX) v = FLT_MAX;
    if (v < -FLT_MAX) v = -FLT_MAX;
    out[i] = v;
    const float a = std::fabs(v);
    if (a > peak) peak = a;
  }
  return peak;
}

void band_magnitude_maxima_portable(const float* x, const int* first, float* maxima) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    float largest = 0.0f;
    for (int i = first[b]; i < first[b + 1]; ++i) largest = std::max(largest, std::fabs(x[i]));
    maxima[b] = largest;
  }
}

void weighted_band_maxima_portable(const float* largest, const double* factor, float* maxima) {
  for (int b = 0; b < BAND_COUNT; ++b) maxima[b] = weighted_magnitude(static_cast<double>(largest[b]), factor[b]);
}

void weighted_magnitudes_portable(const float* x, int first, int end, double factor, float* out, double* estimates) {
  for (int i = first; i < end; ++i) {
    estimates[i] = pow075_estimate(std::fabs(static_cast<double>(x[i])));
    out[i] = weighted_magnitude(std::fabs(static_cast<double>(x[i])), factor);
  }
}

int32_t quantize_band_portable(const float* x, int first, int end, double scale, int32_t* magnitude_out,
                               int32_t* sign_out) {
  int32_t largest = 0;
  for (int i = first; i < end; ++i) {
    const double v = scale * std::fabs(static_cast<double>(x[i]));
    const int32_t m = quantized_magnitude(v);
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    if (m > largest) largest = m;
  }
  return largest;
}

// The magnitude's y = pow(v, 0.75) + 0.4054 with v = fl(2^(o/4) |x|) is
// estimated as fl(estimates[i] * t) + 0.4054, t = pow(2, 0.1875 o) (2^(o/4)
// to the 0.75): with both pow calls within 1 ulp and the roundings of v and
// of the product, the estimate of the power is within 11 * 2^-53 of pow's
// value of it, inside the same (y + 1) POW075_MARGIN interval test as
// quantized_magnitude, whose exact path takes every unsettled bin.
int32_t quantize_band_from_estimates_portable(const float* x, const double* estimates, int first, int end,
                                              double scale, double scale075, int32_t* magnitude_out,
                                              int32_t* sign_out) {
  int32_t largest = 0;
  for (int i = first; i < end; ++i) {
    const double estimate = estimates[i] * scale075 + ROUNDING;
    const double margin = (estimate + 1.0) * POW075_MARGIN;
    const double lo = estimate - margin;
    const double hi = estimate + margin;
    int32_t m;
    if (lo >= MAX_MAGNITUDE + 1.0) {
      m = MAX_MAGNITUDE;
    } else if (hi < MAX_MAGNITUDE + 1.0 && lo > 0.0 && static_cast<int32_t>(lo) == static_cast<int32_t>(hi)) {
      m = static_cast<int32_t>(lo);
    } else {
      m = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])));
    }
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    if (m > largest) largest = m;
  }
  return largest;
}

void zero_band_portable(const float* x, int first, int end, int32_t* magnitude_out, int32_t* sign_out) {
  for (int i = first; i < end; ++i) {
    magnitude_out[i] = 0;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
  }
}

#if defined(__x86_64__)
const QuantizerKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {&QUANTIZER_KERNELS_PORTABLE, &QUANTIZER_KERNELS_AVX2,
                                                            &QUANTIZER_KERNELS_AVX2};
#else
const QuantizerKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &QUANTIZER_KERNELS_PORTABLE, &QUANTIZER_KERNELS_PORTABLE, &QUANTIZER_KERNELS_PORTABLE};
#endif

}  // namespace

const QuantizerKernels QUANTIZER_KERNELS_PORTABLE = {
    finite_coefficients_portable, band_magnitude_maxima_portable, weighted_band_maxima_portable,
    weighted_magnitudes_portable, quantize_band_portable,         quantize_band_from_estimates_portable,
    zero_band_portable,
};

const QuantizerKernels& quantizer_kernels() { return active_kernels(BY_LEVEL); }

float weighted_magnitude(double magnitude, double factor) {
  const double z = pow075_estimate(magnitude) * factor;
  float settled;
  if (settle1(z, z * POW075_MARGIN, &settled)) return settled;
  return static_cast<float>(std::pow(magnitude, 0.75) * factor);
}

int32_t quantized_magnitude(double v) {
  // y = pow(v, 0.75) + 0.4054 (never below 0.4054) matters only through
  // y >= 512 and trunc(y): where y' -+ (y' + 1) POW075_MARGIN (y' from the
  // estimate) both reach 512, or share their integer part below it, so
  // does y; otherwise (and for NaN) y is computed with pow.
  const double estimate = pow075_estimate(v) + ROUNDING;
  const double margin = (estimate + 1.0) * POW075_MARGIN;
  const double lo = estimate - margin;
  const double hi = estimate + margin;
  if (lo >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;
  if (hi < MAX_MAGNITUDE + 1.0 && lo > 0.0 && static_cast<int32_t>(lo) == static_cast<int32_t>(hi)) {
    return static_cast<int32_t>(lo);
  }
  const double y = std::pow(v, 0.75) + ROUNDING;
  if (y >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;  // only when min_gain was clamped at 155
  if (y > 0.0) return static_cast<int32_t>(y);
  return 0;
}

double gain_scale(int g) {
  static const auto table = [] {
    struct {
      double scale[POWER_TABLE_SIZE];
    } t{};
    for (int i = 0; i < POWER_TABLE_SIZE; ++i) t.scale[i] = std::pow(2.0, -0.1875 * (POWER_TABLE_FIRST + i));
    return t;
  }();
  const int i = g - POWER_TABLE_FIRST;
  if (i >= 0 && i < POWER_TABLE_SIZE) return table.scale[i];
  return std::pow(2.0, -0.1875 * g);
}

double three_sixteenths_power(int k) { return gain_scale(-k); }

double quarter_power(int o) {
  static const auto table = [] {
    struct {
      double power[POWER_TABLE_SIZE];
    } t{};
    for (int i = 0; i < POWER_TABLE_SIZE; ++i) t.power[i] = std::pow(2.0, 0.25 * (POWER_TABLE_FIRST + i));
    return t;
  }();
  const int i = o - POWER_TABLE_FIRST;
  if (i >= 0 && i < POWER_TABLE_SIZE) return table.power[i];
  return std::pow(2.0, 0.25 * o);
}

void quantize_spectrum(const float* x, const int32_t offsets[BAND_COUNT],
                       int32_t magnitude_out[BLOCK_LENGTH], int32_t sign_out[BLOCK_LENGTH],
                       int32_t codebook[BAND_COUNT]) {
  const int* first = BAND_LAYOUT.start;
  const QuantizerKernels& kernels = quantizer_kernels();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int32_t largest =
        kernels.quantize_band(x, first[b], first[b + 1], quarter_power(offsets[b]), magnitude_out, sign_out);
    codebook[b] = codebook_for_magnitude(largest);
  }
}

float finite_coefficients(const float* x, float out[BLOCK_LENGTH]) {
  return quantizer_kernels().finite_coefficients(x, out);
}

void band_magnitude_maxima(const float* x, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]) {
  quantizer_kernels().band_magnitude_maxima(x, first, maxima);
}

void weighted_band_maxima(const float largest[BAND_COUNT], const double factor[BAND_COUNT],
                          float maxima[BAND_COUNT]) {
  quantizer_kernels().weighted_band_maxima(largest, factor, maxima);
}

void BandWeights::fill(int b, const int first[BAND_COUNT + 1]) {
  quantizer_kernels().weighted_magnitudes(x, first[b], first[b + 1], factor[b], weighted, magnitude075);
  ready[b] = true;
}

void quantize_searched_spectrum(const float* x, const int32_t offsets[BAND_COUNT], const float largest[BAND_COUNT],
                                const BandWeights& weights, const int first[BAND_COUNT + 1],
                                int32_t magnitude_out[BLOCK_LENGTH], int32_t sign_out[BLOCK_LENGTH],
                                int32_t codebook[BAND_COUNT]) {
  const QuantizerKernels& kernels = quantizer_kernels();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double scale = quarter_power(offsets[b]);
    int32_t band_largest = 0;
    if (quantizes_to_zero(scale * static_cast<double>(largest[b]))) {
      kernels.zero_band(x, first[b], first[b + 1], magnitude_out, sign_out);
    } else if (weights.ready[b]) {
      band_largest = kernels.quantize_band_from_estimates(x, weights.magnitude075, first[b], first[b + 1], scale,
                                                          three_sixteenths_power(offsets[b]), magnitude_out,
                                                          sign_out);
    } else {
      band_largest = kernels.quantize_band(x, first[b], first[b + 1], scale, magnitude_out, sign_out);
    }
    codebook[b] = codebook_for_magnitude(band_largest);
  }
}
