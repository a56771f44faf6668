// Rate control of one channel spectrum: band precisions (0..7, 1.5 dB
// steps) from the model's masking ratios; one global gain per channel,
// searched (binary steps, then a linear climb) for the smallest gain whose
// bit count fits a budget drawn from a bit reservoir shared by all channels;
// then the quantizer and the entropy encoder code the spectrum at it.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/bit_count.h"
#include "encoder/bit_writer.h"
#include "encoder/psy_model.h"
#include "encoder/quantizer.h"

constexpr int BITS_PER_CHANNEL_BLOCK = 1486;  // reservoir credit per channel spectrum
constexpr int RESERVOIR_BIAS = 1332;          // added to the reservoir in the budget
constexpr int RESERVOIR_SPILL = 256000;       // fill above which the excess is spent
constexpr int BUDGET_MIN = 275;               // lowest budget; demand cap margin
constexpr int BUDGET_MAX = 8250;              // highest budget
constexpr int DEMAND_PRIOR = 3000;            // start of demand_total
// Clamp of min_gain: the range of scalefactor[0].
constexpr int GAIN_MIN = FIRST_SCALEFACTOR_MIN;
constexpr int GAIN_MAX = FIRST_SCALEFACTOR_MAX;
constexpr int FIRST_GAIN_STEP = 128;          // halved before its first use
constexpr int MAX_BAND_PRECISION = 7;

// One stream's rate control, shared by every channel of every pair in
// coding order; a new one (as constructed) starts a stream: the reservoir
// empty, the demand at its prior. Held in 64 bits: identical to 32-bit
// counters until those would overflow (hours of input), and still defined
// afterwards.
struct RateControl {
  int64_t reservoir = 0;                // bits saved so far
  int64_t demand_total = DEMAND_PRIOR;  // all bit demands so far plus the prior
  int64_t demand_count = 0;             // channel spectra coded so far
};

// Work arrays of encode_channel_spectrum, reused by every call: nothing in
// them carries from one call to the next.
struct SpectrumWork {
  float coefficient[BLOCK_LENGTH];    // the spectrum made finite
  float weighted[BLOCK_LENGTH];       // weighted magnitudes of the bands counted exactly
  double magnitude075[BLOCK_LENGTH];  // estimates of |coefficient|^0.75 behind weighted
  int32_t magnitude[BLOCK_LENGTH];
  int32_t sign[BLOCK_LENGTH];
};

// Band precision of every band from the thresholds and band energies of the
// channel's model state (x is not read); returns the channel's bit_demand.
// A ratio that is not a number (both powers 0 or both infinite) counts as a
// masked band; model values outside their range are held to precisions
// 0..7.
int compute_band_precision(const PsyState& model, const float* x, int32_t band_precision[BAND_COUNT]);

// min_gain = ceil(16/3 log2(peak^0.75 / 511)) + maxp, clamped as a whole to
// -100..155; a peak of 0 (or not a number) gives -100.
int compute_min_gain(float peak, int maxp);

// Bit budget of a channel spectrum, 275..8250, from its demand, the running
// average demand and the reservoir.
int compute_bit_budget(int bit_demand, int64_t average, int64_t reservoir);

// Gain search from min_gain: seven binary steps (64 down to 1), then single
// steps up while the count exceeds budget. Returns the gain, raised to
// min_gain if it ended below; *bits = the count of the last evaluation.
int search_global_gain(const float* weighted_magnitude, const int32_t band_precision[BAND_COUNT],
                       int min_gain, int budget, int* bits);

// Codes one channel spectrum (the channel's 1024 coefficients, model the
// channel's model state describing them) under the stream's rate control,
// in work, and appends the channel spectrum syntax to writer. The gain is
// moved, if needed, so that scalefactor[0] stays within -100..155.
// Not-a-number coefficients are coded as 0 and infinite ones as the largest
// float. No noise bands. record, when given, receives what was written.
struct ChannelCoding {
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];
  int32_t magnitude[BLOCK_LENGTH];
  int32_t sign[BLOCK_LENGTH];
};
void encode_channel_spectrum(RateControl* rate_control, SpectrumWork* work, BitWriter* writer, const float* x,
                             const PsyState& model, ChannelCoding* record = nullptr);
