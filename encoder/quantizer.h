// Power-law quantizer of one channel spectrum: magnitudes
// trunc((2^(o/4) |x|)^0.75 + 0.4054) held at 511, and the weighted
// magnitudes |x|^0.75 2^(0.1875 p) the gain search counts. The 0.75 power
// is estimated with square roots and pow is called only where the estimate
// cannot settle the rounded result; bands are read from their largest |x|.
#pragma once

#include <cstdint>

#include "common/band_table.h"
#include "common/stream_format.h"
#include "encoder/entropy_encoder.h"

constexpr float QUANT_ROUNDING = 0.4054f;  // rounding offset of both quantizers
constexpr double QUANT_ROUNDING_DOUBLE = static_cast<double>(QUANT_ROUNDING);  // as they add it

// float(pow(magnitude, 0.75) * factor): a weighted magnitude of the gain
// search (magnitude = |x[i]|, factor = 2^(0.1875 band_precision)), with a
// pow call only where a cheaper estimate cannot settle the float.
float weighted_magnitude(double magnitude, double factor);

// trunc(pow(v, 0.75) + 0.4054) held at MAX_MAGNITUDE, 0 for NaN: the
// quantizer's magnitude of v = 2^(offset / 4) |x|, with a pow call only
// where a cheaper estimate cannot settle it.
int32_t quantized_magnitude(double v);

// magnitude[i] = trunc((2^(offsets[b] / 4) |x[i]|)^0.75 + 0.4054), saturated
// at MAX_MAGNITUDE (reached only when min_gain was clamped at 155);
// sign[i] = +1 for x[i] >= 0 (zero included), else -1; codebook[b] from the
// band's largest magnitude. Not-a-number coefficients quantize to 0.
void quantize_spectrum(const float* x, const int32_t offsets[BAND_COUNT],
                       int32_t magnitude[BLOCK_LENGTH], int32_t sign[BLOCK_LENGTH],
                       int32_t codebook[BAND_COUNT]);

// The powers of two of the steps: pow(2.0, -0.1875 g) (the bit count's
// scale of gain g), pow(2.0, 0.1875 k) (the same value as gain_scale(-k):
// 0.1875 k is exact, and so is its negation) and pow(2.0, 0.25 o), looked up
// for arguments -512..511 and computed with the same pow call elsewhere.
double gain_scale(int g);
double three_sixteenths_power(int k);
double quarter_power(int o);

// ---- Quantizing the spectrum the gain search has read ----
//
// For finite floats a < b, b is at least a (1 + 2^-24) (or a is 0), so b^0.75
// exceeds a^0.75 by far more than pow's error (under 1 ulp of double): pow
// keeps their order, and so do the products with a positive factor (or
// with 2^(o/4) before the power) and every rounding, the offset and the
// truncation, all non-decreasing. Hence a band's largest weighted magnitude
// is the weighted magnitude of its largest |x|, and its largest quantized
// magnitude the quantized magnitude of its largest |x|. The gain search then
// needs a band's weighted magnitudes only when it counts the band exactly,
// and the final quantization none for a band whose largest |x| quantizes
// to 0.

// Coefficients made finite into out (NaN to 0, the infinities to -+FLT_MAX,
// every other value kept, signed zeros included); returns their largest
// magnitude.
float finite_coefficients(const float* x, float out[BLOCK_LENGTH]);

// Largest |x| of every band (x finite).
void band_magnitude_maxima(const float* x, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]);

// The largest weighted magnitude of every band from its largest |x|:
// weighted_magnitude(largest[b], factor[b]).
void weighted_band_maxima(const float largest[BAND_COUNT], const double factor[BAND_COUNT],
                          float maxima[BAND_COUNT]);

// The weighted magnitudes (into weighted) and their estimates of |x|^0.75
// (into magnitude075) of a channel's finite coefficients x, filled band by
// band on first use.
struct BandWeights {
  const float* x;
  float* weighted;
  double* magnitude075;
  double factor[BAND_COUNT];  // 2^(0.1875 band_precision)
  bool ready[BAND_COUNT];
  void fill(int b, const int first[BAND_COUNT + 1]);
};

// quantize_spectrum of finite x whose band maxima of |x| are largest[] and
// whose weighted magnitudes weights has filled for some bands: the same
// magnitudes, signs and codebooks, a band whose largest |x| quantizes to 0
// only signed, a filled band quantized from its estimates of |x|^0.75.
void quantize_searched_spectrum(const float* x, const int32_t offsets[BAND_COUNT], const float largest[BAND_COUNT],
                                const BandWeights& weights, const int first[BAND_COUNT + 1],
                                int32_t magnitude[BLOCK_LENGTH], int32_t sign[BLOCK_LENGTH],
                                int32_t codebook[BAND_COUNT]);
