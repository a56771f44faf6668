// Tuned channel-pair frame encoder: model, stereo decision, transform,
// prediction filters and mid/side as the reference codes them; then one
// noise level for both spectra, from the stream's learned level and its
// bits spent over the allowance, raised where the block would overdraw the
// allowance by more than the stream may borrow.
#include "encoder/tuned_frame_encoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "common/band_table.h"
#include "common/mdct.h"
#include "common/stream_format.h"
#include "encoder/prediction_filter.h"
#include "encoder/psy_model.h"
#include "encoder/stereo.h"

namespace {

// Blocks over which the learned level absorbs a lasting deviation.
constexpr double LEARNING_BLOCKS = 40.0;

int record_bits(int payload_bits) { return (payload_bits + 7) / 8 * 8 + 8 * RECORD_LENGTH_BYTES; }

struct PairPlan {
  TunedState* tuned;
  const TunedSpectrumOptions* options;
  int header_bits;  // filters and mid/side flags
  int plan(int t) {
    const int a = tuned_channel_plan(&tuned->channel[0], t, *options);
    const int b = tuned_channel_plan(&tuned->channel[1], t, *options);
    return record_bits(header_bits + a + b);
  }
};

// Segments of the frame's temporal envelope.
constexpr int ENVELOPE_SEGMENT = 128;
constexpr int ENVELOPE_SEGMENTS = FRAME_LENGTH / ENVELOPE_SEGMENT;

// The dip of a frame's temporal envelope: the quietest stretch before the
// loudest one over the frame's mean, in the energy of the first difference
// (attacks stand out, low notes do not); 1 for a frame without signal. The
// frame's noise spreads over all of it, so a deep dip hears the noise of a
// later attack (pre-echo).
double envelope_dip(const float* previous, const int16_t* samples, int count) {
  float frame[FRAME_LENGTH];
  for (int n = 0; n < BLOCK_LENGTH; ++n) frame[n] = previous[n];
  for (int n = 0; n < BLOCK_LENGTH; ++n) frame[BLOCK_LENGTH + n] = n < count ? samples[n] : 0.0f;
  double energy[ENVELOPE_SEGMENTS] = {};
  for (int j = 0; j < ENVELOPE_SEGMENTS; ++j) {
    double sum = 0.0;
    for (int n = std::max(1, j * ENVELOPE_SEGMENT); n < (j + 1) * ENVELOPE_SEGMENT; ++n) {
      const double d = static_cast<double>(frame[n]) - frame[n - 1];
      sum += d * d;
    }
    energy[j] = sum;
  }
  int loudest = 0;
  double total = 0.0;
  for (int j = 0; j < ENVELOPE_SEGMENTS; ++j) {
    total += energy[j];
    if (energy[j] > energy[loudest]) loudest = j;
  }
  const double mean = total / ENVELOPE_SEGMENTS;
  if (!(mean > 0.0)) return 1.0;
  // Backward masking covers the two segments (6 ms) before the attack.
  double quiet = energy[loudest];
  for (int j = 1; j <= loudest - 3; ++j) quiet = std::min(quiet, energy[j]);
  return std::min(1.0, std::max(quiet, 1.0) / mean);
}

// Perceptual cost of a band: half a bit per bin and doubling of the ratio
// of energy to allowed noise.
double band_cost(double energy, double threshold, int bins) {
  if (!(energy > threshold) || !(threshold > 0.0)) return 0.0;
  return 0.5 * bins * std::log2(energy / threshold);
}

// Mid/side where it costs less than left/right by that measure.
void stereo_by_cost(const PsyState& left, const PsyState& right, const StereoWork& work, double bias,
                    int32_t ms_flags[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int bins = band_start_bin(b + 1) - band_start_bin(b);
    double mid, side;
    mid_side_thresholds(left, right, work, b, &mid, &side);
    const double lr = band_cost(left.band_energy[b], left.threshold[b], bins) +
                      band_cost(right.band_energy[b], right.threshold[b], bins);
    const double ms = band_cost(work.mid.band_energy[b], mid, bins) + band_cost(work.side.band_energy[b], side, bins);
    ms_flags[b] = ms <= lr * bias ? 1 : 0;  // ties (both masked) as mid/side
  }
}

// The 2 dB rule, and mid/side only where the side is weak next to the mid
// (at most side_ratio_max of its energy): wide stereo, whose channels are
// little correlated, gains nothing from mid/side and keeps its noise
// apart per channel.
void stereo_by_correlation(const PsyState& left, const PsyState& right, const StereoWork& work,
                           double side_ratio_max, int32_t ms_flags[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    const bool close = thresholds_within_ratio_limit(left.threshold[b], right.threshold[b]);
    const double mid = work.mid.band_energy[b];
    const bool correlated = !(mid > 0.0) || work.side.band_energy[b] <= side_ratio_max * mid;
    ms_flags[b] = close && correlated ? 1 : 0;
  }
}

}  // namespace

int tuned_top_band(const TunedSettings& settings, int bits_per_channel_block) {
  int top = settings.spectrum.top_band;
  for (int i = 0; i < 2; ++i) {
    if (bits_per_channel_block < settings.narrow_bits[i]) top = std::min(top, settings.narrow_top_band[i]);
  }
  return top;
}

int tuned_quality_level(double quality) {
  const double q = std::clamp(quality, 0.0, TUNED_QUALITY_MAX);
  return static_cast<int>(std::lround(TUNED_LEVEL_AT_QUALITY_5 + TUNED_LEVELS_PER_QUALITY * (5.0 - q)));
}

void encode_channel_pair_tuned(EncoderState* state, TunedState* tuned, BitWriter* writer, const int16_t* samples_a,
                               const int16_t* samples_b, int count, int c, int coded_channels) {
  assert(c >= 0 && c + 1 < MAX_CHANNELS);
  float* const frame_a = state->frame_a;
  float* const frame_b = state->frame_b;
  int32_t* const ms_flags = state->ms_flags;
  PsyState* const model_a = &state->psy[c];
  PsyState* const model_b = &state->psy[c + 1];

  psy_load_frame(model_a, samples_a, count);
  psy_load_frame(model_b, samples_b, count);
  const TunedSettings& settings = tuned->settings;
  // A lone channel's silent partner keeps the reference's rule.
  if (coded_channels == 2 && (settings.stereo_bias > 0.0 || settings.side_ratio_max > 0.0)) {
    psy_pair_analyse(model_a, model_b, &state->stereo);
    if (settings.stereo_bias > 0.0) {
      stereo_by_cost(*model_a, *model_b, state->stereo, settings.stereo_bias, ms_flags);
    } else {
      stereo_by_correlation(*model_a, *model_b, state->stereo, settings.side_ratio_max, ms_flags);
    }
    psy_stereo_apply(model_a, model_b, state->stereo, ms_flags);
  } else {
    psy_pair(model_a, model_b, &state->stereo, ms_flags);
  }

  // The deeper dip of the two channels (before the transform moves the
  // new block into the history).
  const double dip = std::min(envelope_dip(state->mdct_history.block[c], samples_a, count),
                              envelope_dip(state->mdct_history.block[c + 1], samples_b, count));
  mdct_forward(&state->mdct_history, c, frame_a, samples_a, count);
  mdct_forward(&state->mdct_history, c + 1, frame_b, samples_b, count);

  const int start_bits = writer->bit_count;
  // A filter shapes the noise along the frame's temporal envelope: frames
  // whose envelope dips may take one; flat ones get none, where it only
  // moves noise between the harmonics of voices and instruments. Neither do
  // frames with an attack out of near silence: their held noise rise keeps
  // the quiet clean, and the sharp filter of a click would spread its noise
  // across the spectrum.
  const bool sharp_attack = dip < settings.sharp_attack_threshold;
  const double min_gain =
      !sharp_attack && dip < settings.filter_dip ? settings.filter_gain : std::numeric_limits<double>::infinity();
  encode_prediction_filter(writer, frame_a, nullptr, min_gain);
  encode_prediction_filter(writer, frame_b, nullptr, min_gain);
  mid_side_transform(ms_flags, frame_a, frame_b);
  for (int b = 0; b < BAND_COUNT; ++b) write_bit(writer, ms_flags[b] != 0 ? 1 : 0);

  // A chosen bit rate (whole records counted) sets the allowance, and at
  // low rates the bandwidth; constant quality keeps every band.
  const RateSettings& rate = state->rate_control.settings;
  const int per_channel = rate.whole_records ? rate.channel_credit : settings.bits_per_channel_block;
  TunedSpectrumOptions options = settings.spectrum;
  if (settings.quality < 0.0) options.top_band = tuned_top_band(settings, per_channel);
  tuned_channel_analyse(frame_a, *model_a, options, &tuned->channel[0], &tuned->history[c], sharp_attack);
  tuned_channel_analyse(frame_b, *model_b, options, &tuned->channel[1], &tuned->history[c + 1], sharp_attack);
  // Blocks with nothing above the quiet floor cost the fewest bits at any
  // level: they do not teach the level (their savings count, bounded).
  const bool signal = tuned_channel_audible(tuned->channel[0]) || tuned_channel_audible(tuned->channel[1]);

  // Constant quality: one level for every block, nothing to follow. Any
  // plan keeps to the syntax, and the largest is far below a record's room.
  if (settings.quality >= 0.0) {
    PairPlan pair{tuned, &options, writer->bit_count - start_bits};
    pair.plan(std::max(tuned_quality_level(settings.quality), settings.level_min));
    tuned_channel_write(tuned->channel[0], writer, &tuned->history[c]);
    tuned_channel_write(tuned->channel[1], writer, &tuned->history[c + 1]);
    return;
  }

  TunedControl& control = tuned->control[c / 2];
  const int64_t allowance = std::max<int64_t>(1, static_cast<int64_t>(per_channel) * coded_channels);
  const double bits_per_step = std::max(1.0, settings.deviation_per_step * static_cast<double>(allowance));
  PairPlan pair{tuned, &options, writer->bit_count - start_bits};

  // The first block with signal learns its level by search: the lowest
  // level whose bits fit the allowance.
  if (signal && !control.primed) {
    int lo = TUNED_LEVEL_MIN;
    int hi = TUNED_LEVEL_MAX;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (pair.plan(mid) <= allowance) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    control.learned_level = lo;
    control.primed = true;
  }

  const double wanted = control.learned_level + static_cast<double>(control.deviation) / bits_per_step;
  int t = static_cast<int>(std::lround(std::clamp(wanted, static_cast<double>(TUNED_LEVEL_MIN),
                                                  static_cast<double>(TUNED_LEVEL_MAX))));
  // No block borrows beyond the stream's limit.
  const int64_t most = std::max(allowance, allowance + settings.borrow_blocks * allowance - control.deviation);
  t = std::clamp(std::max(t, settings.level_min), TUNED_LEVEL_MIN, TUNED_LEVEL_MAX);
  int bits = pair.plan(t);
  while (bits > most && t < TUNED_LEVEL_MAX) bits = pair.plan(++t);

  tuned_channel_write(tuned->channel[0], writer, &tuned->history[c]);
  tuned_channel_write(tuned->channel[1], writer, &tuned->history[c + 1]);

  control.deviation += bits - allowance;
  control.deviation =
      std::clamp(control.deviation, -settings.savings_blocks * allowance, settings.borrow_blocks * allowance);
  if (signal) {
    control.learned_level += static_cast<double>(control.deviation) / (bits_per_step * LEARNING_BLOCKS);
    control.learned_level = std::clamp(control.learned_level, static_cast<double>(TUNED_LEVEL_MIN),
                                       static_cast<double>(TUNED_LEVEL_MAX));
  }
}
