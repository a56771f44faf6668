// Spectral reconstruction: dequantization (|v|^(4/3) times a 1.5 dB step
// gain), noise substitution from the run's pseudo-random generator,
// mid/side and the all-pole prediction filter across frequency. All
// coefficients are floats in 16-bit sample units. The noise generator and
// the dequantized rows belong to a stream (ReconstructState); every other
// table is read-only once built.
#pragma once

#include <cstdint>

#include "common/code_tables.h"
#include "common/stream_format.h"
#include "decoder/payload.h"

// Gain of a scalefactor, 2^(scalefactor / 4), computed in double and rounded
// to float (infinite for very large scalefactors).
float scalefactor_gain(int32_t scalefactor);
// sign * magnitude^(4/3) * gain, rounded once to float; 0 when magnitude < 1.
float dequantize_value(int32_t sign, int32_t magnitude, float gain);
// magnitude^(4/3) (the single-precision exponent, in double) for the
// magnitudes below DEQUANT_POWER_TABLE_SIZE (every codebook up to 9 bits,
// all this encoder produces), as the same pow call gives it, evaluated once.
constexpr int32_t DEQUANT_POWER_TABLE_SIZE = 512;
const double* dequant_power_table();

// The scalefactors a stream can carry (a first value of -100..155 and 24
// differences of -31..31): their gains are evaluated once per process, and
// a stream keeps the dequantized rows of those it meets.
constexpr int32_t TABLED_SCALEFACTOR_FIRST = FIRST_SCALEFACTOR_MIN - (BAND_COUNT - 1) * SCF_DIFF_OFFSET;
constexpr int32_t TABLED_SCALEFACTOR_LAST = FIRST_SCALEFACTOR_MAX + (BAND_COUNT - 1) * SCF_DIFF_OFFSET;
constexpr int32_t TABLED_SCALEFACTOR_COUNT = TABLED_SCALEFACTOR_LAST - TABLED_SCALEFACTOR_FIRST + 1;

// Magnitudes 0 .. DEQUANTIZED_ROW_SIZE - 1 dequantized with a scalefactor:
// row[m] = magnitude^(4/3) * gain rounded once to float, row[0] = +0. The
// value of sign -1 is -row[m] exactly (rounding is symmetric), so a row
// serves both signs.
constexpr int32_t DEQUANTIZED_ROW_SIZE = 32;

// One stream's rows: those of the tabled scalefactors, each built the first
// time the stream meets it; any other scalefactor's row goes to a scratch
// row rebuilt on every request. A new cache has no row built.
struct DequantizedRows {
  bool built[TABLED_SCALEFACTOR_COUNT] = {};
  float rows[TABLED_SCALEFACTOR_COUNT][DEQUANTIZED_ROW_SIZE];
  float scratch[DEQUANTIZED_ROW_SIZE];
};

// The row of a scalefactor from the cache. Valid until the next call on the
// same cache.
const float* dequantized_row(DequantizedRows* cache, int32_t scalefactor);

// The noise generator of one stream: a 32-bit linear congruential generator
// whose state lives for the whole run, starting at NOISE_SEED.
struct NoiseGenerator {
  uint32_t state = NOISE_SEED;
};

// Restarts the generator at NOISE_SEED.
void noise_reset(NoiseGenerator* noise);
// Next draw, 0..32767.
int32_t noise_next(NoiseGenerator* noise);
// Fills the bins of band with generator noise scaled to a root-sum-square of
// 2^(level / 8). Draws one value per bin of the band.
void fill_noise_band(NoiseGenerator* noise, int band, int32_t level, float* coefficients);

// What the reconstruction keeps over one stream: the run's noise generator
// and the stream's dequantized rows.
struct ReconstructState {
  NoiseGenerator noise;
  DequantizedRows rows;
};

// A <- A + B, B <- A - B for the bins of every band whose flag is set.
void apply_mid_side(const int32_t* ms_flags, float* a, float* b);

// All-pole filter across frequency, in place, from the first bin of band
// FILTER_FIRST_BAND upward: x[j] -= sum of a[m] * x[j - m] over the taps that
// stay inside the filter region. order is clamped to 0..MAX_FILTER_ORDER.
void apply_prediction_filter(int order, const float* a, float* x);
// apply_prediction_filter on two separate channels, A then B, with the same
// result; both run side by side.
void apply_prediction_filters(int order_a, const float* a_a, float* x_a, int order_b, const float* a_b,
                              float* x_b);
