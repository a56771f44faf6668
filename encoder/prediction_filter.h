// Prediction filter analysis: a linear predictor across frequency, estimated
// by Levinson-Durbin from the autocorrelation of the upper spectrum (bins
// 126..1023), sent as quantized reflection coefficients, and applied as an
// all-zero filter from bin 60 upward so that the decoder's all-pole filter
// shapes the quantization noise along the spectral envelope.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/bit_writer.h"

// Band whose first bin starts the analysis region (bin 126); the region
// ends with the last bin of band 24 (bin 1023).
constexpr int FILTER_ANALYSIS_FIRST_BAND = 15;
// A filter is sent only when the prediction gain is above this.
constexpr float PREDICTION_GAIN_MIN = 1.4f;
// The order ends at the last reflection coefficient at least this large.
constexpr float REFLECTION_KEEP_MIN = 0.1f;
// Entries of r, k, q and k' arrays: index 0 plus lags / orders 1..16.
constexpr int FILTER_COEFFICIENT_COUNT = MAX_FILTER_ORDER + 1;

// Decides and writes one channel's filter fields (filter_present, and for a
// filter its order and coefficients), then filters x[0..1023] in place when
// a filter was written; otherwise x is unchanged. Returns the order written
// (0 for none); q_out, when given, receives q[1..order]. A filter is
// considered only for a prediction gain above min_gain (the reference's
// PREDICTION_GAIN_MIN unless another strategy asks otherwise).
int encode_prediction_filter(BitWriter* writer, float* x, int32_t* q_out = nullptr,
                             double min_gain = static_cast<double>(PREDICTION_GAIN_MIN));

// r[i] = sum of x[j] * x[j + i] over j = 0..n - 1 - i, for i = 0..16,
// accumulated in long double with j ascending and stored as float. Lags
// with i >= n are 0.
void spectral_autocorrelation(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]);

// r[i] *= lag_window[i] for i = 0..16, rounded to float.
void apply_lag_window(float r[FILTER_COEFFICIENT_COUNT]);

// Order-16 Levinson-Durbin recursion on r[0..16]: writes k[1..16] (k[0] = 0)
// and returns the prediction gain r[0] / err, computed in long double and
// rounded to double. k and the predictor are stored as floats; the sums, t,
// err and the gain stay in long double. A degenerate r gives every k 0 and
// gain 0, so no filter follows: r[0] not positive and finite, or a
// reflection coefficient that is not finite or reaches |k| >= 1 (a
// perfectly predictable region).
double levinson_durbin(const float r[FILTER_COEFFICIENT_COUNT], float k[FILTER_COEFFICIENT_COUNT]);

// True when the gain is strictly above PREDICTION_GAIN_MIN (compared in
// double); false for NaN.
bool prediction_gain_sufficient(double gain);

// For m = 1..16: q[m] = trunc(asin(k[m]) * S + 0.5), S = REFLECTION_SCALE_POS
// for k >= 0 and REFLECTION_SCALE_NEG otherwise, in double; k_prime[m] =
// reflection_from_q(q[m]). Index 0 of q and k_prime is set to 0. Every k
// in -1..1 gives q in -7..7; out of contract, k is clamped to -1..1 and a
// NaN k gives q = 0, so the result always fits the field.
void quantize_reflection(const float k[FILTER_COEFFICIENT_COUNT],
                         int32_t q[FILTER_COEFFICIENT_COUNT],
                         float k_prime[FILTER_COEFFICIENT_COUNT]);

// Largest m in 1..16 with |k_prime[m]| >= REFLECTION_KEEP_MIN, or 0 for none.
int effective_filter_order(const float k_prime[FILTER_COEFFICIENT_COUNT]);

// Writes the filter fields: order 0 writes the single bit 0; order 1..16
// writes 1, order - 1 in 4 bits, then per m = 1..order a sign bit (1 when
// q[m] < 0) and |q[m]| in 3 bits. order is clamped to 0..MAX_FILTER_ORDER.
void write_prediction_filter(BitWriter* writer, int order, const int32_t* q);

// All-zero filter over the filter region, s = first bin of FILTER_FIRST_BAND
// (59): x[j] = o[j] + sum of a[m] * o[j - m] for m = 1..min(order, j - s),
// for j = s + 1..1023, where o is the unfiltered input; accumulated in long
// double from o[j] with m ascending, stored as float. Bins 0..s unchanged.
// order is clamped to 0..MAX_FILTER_ORDER; a needs order + 1 entries.
void apply_analysis_filter(int order, const float* a, float* x);
