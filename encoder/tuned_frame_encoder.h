// The tuned channel-pair frame encoder: the reference's model, stereo
// decision, transform and prediction filters, then both spectra allocated
// by noise-to-mask ratio at one noise level per pair. The level follows the
// stream's rate: a learned level plus the bits spent over the allowance.
#pragma once

#include <cstdint>

#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/prediction_filter.h"
#include "encoder/rate_control.h"
#include "encoder/tuned_spectrum.h"

// The stream's allowance: bits per coded channel and block, the record's
// length field and padding included. The default matches the reference's
// long-term credit (about 128 kbit/s for two channels at 44.1 kHz); a
// bit rate chosen for the stream takes its place.
struct TunedSettings {
  int bits_per_channel_block = BITS_PER_CHANNEL_BLOCK;
  // Attacks out of near silence: where the quietest stretch before the
  // frame's loudest is below this ratio of its mean (in the energy of the
  // first difference), the allowed noise may rise only by the spectrum
  // options' attack_noise_rise_db, and the frame gets no prediction filter.
  double sharp_attack_threshold = 0.003;
  // Prediction gain above which a channel gets a filter.
  double filter_gain = PREDICTION_GAIN_MIN;
  // Frames whose envelope dip is not below this get no filter.
  double filter_dip = 0.3;
  // Bits spent over the allowance that lower the level one step (1.5 dB),
  // in allowances of the pair's block.
  double deviation_per_step = 1.5;
  // How far the stream may run ahead of its allowance (borrow) or behind
  // it (savings beyond are forfeited), in allowances of the pair's block.
  int64_t borrow_blocks = 8;
  int64_t savings_blocks = 30;
  // Mid/side of two coded channels (a lone channel with its silent partner
  // keeps the reference's rule: thresholds within 2 dB). By cost where
  // stereo_bias is positive: a band goes mid/side when its perceptual cost
  // so is at most stereo_bias times its cost as left/right. Otherwise by
  // the 2 dB rule, and where side_ratio_max is positive only for bands
  // whose side energy is at most that share of the mid's. Measured: the
  // 2 dB rule beats the cost (tracker and game music up to 0.06 ODG, drum
  // and bass 0.02 less), and the side limit helps wide stereo (rock 0.07,
  // drum and bass 0.02).
  double stereo_bias = 0.0;
  double side_ratio_max = 0.7;
  // Bandwidth at low rates: where a chosen rate allows fewer than
  // narrow_bits[i] bits per channel and block, the bands above
  // narrow_top_band[i] are left out: the top's bits buy more below it.
  // Measured on the tuning half (44.1 kHz): below 28 kbit/s per channel
  // (650 bits) up to band 21 (9.5 kHz), below 36 (836 bits) up to band 22
  // (12 kHz); at 40 kbit/s per channel and above, narrowing lost.
  int narrow_bits[2] = {650, 836};
  int narrow_top_band[2] = {21, 22};
  // The lowest level a block is coded at.
  int level_min = TUNED_LEVEL_MIN;
  // 0..TUNED_QUALITY_MAX: every block at the constant level of that
  // quality (tuned_quality_level), no rate target; below 0: the level
  // follows the stream's rate.
  double quality = -1.0;
  TunedSpectrumOptions spectrum;
};

// Constant quality: 0 (coarsest) to TUNED_QUALITY_MAX (finest), each step
// TUNED_LEVELS_PER_QUALITY levels (3 dB less noise); quality 5 is the
// level that spends about 128 kbit/s on stereo music at 44.1 kHz (the
// median of five tuning items of game music and orchestra).
constexpr double TUNED_QUALITY_MAX = 10.0;
constexpr int TUNED_LEVELS_PER_QUALITY = 2;
constexpr int TUNED_LEVEL_AT_QUALITY_5 = -3;

// The noise level of a quality (0..TUNED_QUALITY_MAX), rounded to a level.
int tuned_quality_level(double quality);

// The highest band coded at an allowance of bits_per_channel_block.
int tuned_top_band(const TunedSettings& settings, int bits_per_channel_block);

// Rate state of one channel pair of a stream. Each pair keeps its own: a
// lone last channel earns half a pair's allowance, so a level learned on
// the pairs would overdraw it, and one learned on it would starve them.
struct TunedControl {
  double learned_level = 0.0;  // the level that spends the allowance, learned
  int64_t deviation = 0;       // bits spent minus bits allowed so far (bounded)
  bool primed = false;         // the learned level was set by a search
};

// Everything the tuned strategy keeps per stream beside EncoderState.
struct TunedState {
  TunedSettings settings;
  TunedControl control[MAX_CHANNELS / 2];  // by pair, channel c / 2
  TunedChannel channel[2];
  // Each channel's last block: allowed noise and coded bands.
  TunedHistory history[MAX_CHANNELS];
};

// Codes one pair of one block as encode_channel_pair does (same payload
// syntax) with the tuned allocation. coded_channels is 2, or 1 for an odd
// last channel whose partner is silence (it earns no allowance).
void encode_channel_pair_tuned(EncoderState* state, TunedState* tuned, BitWriter* writer, const int16_t* samples_a,
                               const int16_t* samples_b, int count, int c, int coded_channels);
