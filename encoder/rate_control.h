// Rate control of one channel spectrum: band precisions (0..7, 1.5 dB
// steps) from the model's masking ratios; one global gain per channel,
// searched (binary steps, then a linear climb) for the smallest gain whose
// bit count fits a budget drawn from a bit reservoir shared by all channels;
// then the quantizer and the entropy encoder code the spectrum at it.
#pragma once

#include <cstddef>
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

// Bounds of a chosen allowance, in bits per channel per block: the floor
// leaves a channel room above its side information and a mono pair's
// silent partner; towards the ceiling most music already sits at the
// finest quantization the gain search allows (no magnitude above 511).
constexpr int RATE_MIN_CHANNEL_BITS = 320;
constexpr int RATE_MAX_CHANNEL_BITS = 8192;
// Spill level of a chosen rate, in credits (the built-in one is 172).
constexpr int RATE_SPILL_CREDITS = 4;

// The rate control's allowance and the budget rule's constants, plain data
// that any coding strategy may read. As constructed it is the built-in
// rate (about 64 kbit/s per channel spectrum at 44.1 kHz), bit for bit;
// rate_settings_for_target gives the settings of a chosen stream rate.
struct RateSettings {
  int channel_credit = BITS_PER_CHANNEL_BLOCK;  // reservoir credit per channel spectrum
  int reservoir_bias = RESERVOIR_BIAS;          // added to the reservoir in the budget
  int64_t reservoir_spill = RESERVOIR_SPILL;    // fill above which the excess is spent
  int budget_min = BUDGET_MIN;                  // lowest budget (raised to the channel's silent count)
  int budget_max = BUDGET_MAX;                  // highest budget
  double demand_scale = 1.0;                    // demand cap: demand * demand_scale + demand_margin
  int demand_margin = BUDGET_MIN;
  // When set, each record is debited what it really takes (payloads with
  // every field and padding, plus the record's length bytes) and credited
  // channel_credit per real channel only, so a silent partner costs its
  // bits and earns nothing: the stream's long-term rate is then
  // channel_credit bits per channel per block. Otherwise only the channel
  // spectra's counts are debited and every spectrum, a silent partner's
  // too, is credited.
  bool whole_records = false;
};

// Settings for a stream of channels at sample_rate Hz coded at kbps
// kbit/s, whole records counted: channel_credit is the stream's bits per
// block (kbps * 1000 * 1024 / sample_rate) per channel, rounded; bias,
// budget range and demand cap scale with it in proportion (the lowest
// budget still rises to a channel's silent count), the spill level is
// RATE_SPILL_CREDITS credits. Returns false, leaving *settings alone, when
// kbps lies outside rate_target_range (channels 1..MAX_CHANNELS and a
// sample rate above 0 are needed).
bool rate_settings_for_target(int kbps, int channels, uint32_t sample_rate, RateSettings* settings);

// The kbit/s targets rate_settings_for_target accepts for such a stream:
// the credits RATE_MIN_CHANNEL_BITS..RATE_MAX_CHANNEL_BITS per channel,
// rounded inwards. Returns false for channels outside 1..MAX_CHANNELS or
// a sample rate of 0; *min_kbps > *max_kbps where no target is accepted.
bool rate_target_range(int channels, uint32_t sample_rate, int* min_kbps, int* max_kbps);

// One stream's rate control, shared by every channel of every pair in
// coding order; a new one (as constructed) starts a stream: the reservoir
// empty, the demand at its prior. Held in 64 bits: identical to 32-bit
// counters until those would overflow (hours of input), and still defined
// afterwards. settings may be changed before the first spectrum is coded.
struct RateControl {
  RateSettings settings;
  int64_t reservoir = 0;                // bits saved so far
  int64_t demand_total = DEMAND_PRIOR;  // all bit demands so far plus the prior
  int64_t demand_count = 0;             // channel spectra coded so far
  int audible = 0;                      // channel spectra with a demand in the current record
};

// Ends the rate control's part in one record (a channel pair of a block)
// under settings.whole_records: the reservoir becomes reservoir_before (as
// it was before the pair was coded) plus channel_credit per real channel
// of the pair (1 or 2) less the record's bytes (length included) in bits;
// a record with nothing audible in it raises the reservoir no higher than
// the spill level (nor lowers it). Without whole_records the reservoir does
// not change.
// Either way the count of audible spectra starts again for the next record.
void rate_control_settle_record(RateControl* rc, int64_t reservoir_before, int real_channels, size_t record_bytes);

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

// Bit budget of a channel spectrum, settings.budget_min..budget_max
// (275..8250 by default), from its demand, the running average demand and
// the reservoir.
int compute_bit_budget(int bit_demand, int64_t average, int64_t reservoir,
                       const RateSettings& settings = RateSettings{});

// Gain search from min_gain: seven binary steps (64 down to 1), then single
// steps up while the count exceeds budget. Returns the gain, raised to
// min_gain if it ended below; *bits = the count of the last evaluation.
int search_global_gain(const float* weighted_magnitude, const int32_t band_precision[BAND_COUNT],
                       int min_gain, int budget, int* bits);

// Codes one channel spectrum (the channel's 1024 coefficients, model the
// channel's model state describing them) under the stream's rate control,
// in work, and appends the channel spectrum syntax to writer. Under
// settings.whole_records a spectrum the model finds wholly masked (no
// demand: silence, or noise below the quiet floor) is coded with no
// values, at the fewest bits of its side information. The gain is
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
