// Scalefactors, quantization and rate control of one channel spectrum.
// Band precisions (0..7, 1.5 dB steps) follow from the model's masking
// ratios; one global gain per channel is searched (binary steps, then a
// linear climb) for the smallest gain whose estimated bit count fits a
// budget drawn from a bit reservoir shared by all channels; coefficients are
// quantized with a 0.75 power law and written by the entropy encoder.
#pragma once

#include <cstdint>

#include "common/codec_constants.h"
#include "encoder/bit_writer.h"

constexpr int BITS_PER_CHANNEL_BLOCK = 1486;  // reservoir credit per channel spectrum
constexpr int RESERVOIR_BIAS = 1332;          // added to the reservoir in the budget
constexpr int RESERVOIR_SPILL = 256000;       // fill above which the excess is spent
constexpr int BUDGET_MIN = 275;               // lowest budget; demand cap margin
constexpr int BUDGET_MAX = 8250;              // highest budget
constexpr int DEMAND_PRIOR = 3000;            // start of demand_total
constexpr float QUANT_ROUNDING = 0.4054f;     // rounding offset of both quantizers
constexpr int SIDE_INFO_BITS = 34;            // fixed part of the bit count
constexpr int GAIN_MIN = -100;                // clamp of min_gain, range of scalefactor[0]
constexpr int GAIN_MAX = 155;
constexpr int FIRST_GAIN_STEP = 128;          // halved before its first use
constexpr int MAX_BAND_PRECISION = 7;

// Shared by every channel of every pair, in coding order. Held in 64 bits:
// identical to 32-bit counters until those would overflow (hours of input),
// and still defined afterwards.
struct RateControl {
  int64_t reservoir = 0;                // bits saved so far
  int64_t demand_total = DEMAND_PRIOR;  // all bit demands so far plus the prior
  int64_t demand_count = 0;             // channel spectra coded so far
};

extern RateControl rate_control;

// Empties the reservoir and restores the demand prior; called once at start.
void rate_control_init();

// Band precision of every band from psy_lr[channel]'s thresholds and band
// energies (x is not read); returns the channel's bit_demand. A ratio that
// is not a number (both powers 0 or both infinite) counts as a masked band;
// model values outside their range are held to precisions 0..7.
int compute_band_precision(int channel, const float* x, int32_t band_precision[BAND_COUNT]);

// min_gain = ceil(16/3 log2(peak^0.75 / 511)) + maxp, clamped as a whole to
// -100..155; a peak of 0 (or not a number) gives -100.
int compute_min_gain(float peak, int maxp);

// Bit budget of a channel spectrum, 275..8250, from its demand, the running
// average demand and the reservoir.
int compute_bit_budget(int bit_demand, int64_t average, int64_t reservoir);

// Estimated bits of a channel spectrum at gain g: side information by code
// lengths, bands of codebooks 1..5 exactly as encode_band_values writes them
// with every sign +1, wider bands at (1 + c) bits per bin; rounded up to the
// next multiple of 8 above the count. Quantized values are counted in 64
// bits, at most 2^62 (NaN or negative weighted magnitudes count as 0); a
// codebook difference outside -10..10 counts 20 bits.
int count_channel_bits(const float* weighted_magnitude, int g,
                       const int32_t band_precision[BAND_COUNT]);

// Gain search from min_gain: seven binary steps (64 down to 1), then single
// steps up while the count exceeds budget. Returns the gain, raised to
// min_gain if it ended below; *bits = the count of the last evaluation.
int search_global_gain(const float* weighted_magnitude, const int32_t band_precision[BAND_COUNT],
                       int min_gain, int budget, int* bits);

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

// Codes one channel spectrum (the channel's 1024 coefficients, psy_lr
// [channel] describing them) under the shared rate control and appends the
// channel spectrum syntax to writer. The gain is moved, if needed, so that
// scalefactor[0] stays within -100..155. Not-a-number coefficients are coded
// as 0 and infinite ones as the largest float. No noise bands.
// record, when given, receives what was written.
struct ChannelCoding {
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];
  int32_t magnitude[BLOCK_LENGTH];
  int32_t sign[BLOCK_LENGTH];
};
void encode_channel_spectrum(BitWriter* writer, const float* x, int channel, ChannelCoding* record = nullptr);
