// Noise-to-mask allocation of one channel spectrum: per band the coarsest
// scalefactor whose measured noise (|x| against the decoder's
// magnitude^(4/3) 2^(sf/4)) stays within the band's allowance, found from a
// guess by single steps; a covered band held from the last block keeps its
// peak at the peak's own step; bands whose codebook a few values set may be
// clamped; the scalefactors of the coded bands take the path of fewest bits
// among their fits and a few finer steps; scalefactors of bands without
// values bridge their coded neighbours; bits counted with the code tables'
// lengths.
#include "encoder/tuned_spectrum.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "encoder/bit_count_kernels.h"
#include "encoder/entropy_encoder.h"

namespace {

constexpr int SF_MIN = FIRST_SCALEFACTOR_MIN;  // every scalefactor is kept in the range of the first
constexpr int SF_MAX = FIRST_SCALEFACTOR_MAX;
constexpr int SF_DIFF_MAX = SCF_DIFF_OFFSET;   // largest difference with a code word
constexpr int NO_FIT = std::numeric_limits<int>::min();
constexpr int FIT_STEPS_MAX = 96;              // bounds the walk of one fit
constexpr int LIMIT_PASSES = 25;               // passes that bring neighbour differences within 31
// Noise of the power-law quantizer per unit of sqrt|x| 2^(3 sf / 8): the
// rounding error 1/12 of a step, carried through the 4/3 power.
constexpr double NOISE_PER_ROOT = 4.0 / 27.0;

// magnitude^(4/3) for magnitudes 0..511.
const double* four_thirds_powers() {
  static const auto table = [] {
    struct {
      double value[MAX_MAGNITUDE + 1];
    } t{};
    for (int q = 0; q <= MAX_MAGNITUDE; ++q) t.value[q] = std::pow(static_cast<double>(q), 4.0 / 3.0);
    return t;
  }();
  return table.value;
}

inline int32_t quantize_value(float power075, float scale, float rounding) {
  const float v = power075 * scale + rounding;
  return v >= static_cast<float>(MAX_MAGNITUDE) ? MAX_MAGNITUDE : static_cast<int32_t>(v);
}

// 2^(-3 sf / 16), the quantizer's scale of |x|^0.75, and 2^(sf / 4), the
// decoder's gain, for every scalefactor.
struct StepTables {
  float scale[SF_MAX - SF_MIN + 1];
  double gain[SF_MAX - SF_MIN + 1];
};

const StepTables& step_tables() {
  static const StepTables tables = [] {
    StepTables t{};
    for (int sf = SF_MIN; sf <= SF_MAX; ++sf) {
      t.scale[sf - SF_MIN] = static_cast<float>(std::exp2(-0.1875 * sf));
      t.gain[sf - SF_MIN] = std::exp2(0.25 * sf);
    }
    return t;
  }();
  return tables;
}

inline float step_scale(int sf) { return step_tables().scale[std::clamp(sf, SF_MIN, SF_MAX) - SF_MIN]; }
inline double step_gain(int sf) { return step_tables().gain[std::clamp(sf, SF_MIN, SF_MAX) - SF_MIN]; }

// Whether the squared error of band b quantized at sf, its magnitudes
// clamped to clamp, is within allowed; false when a magnitude would exceed
// 511. The sum stops as soon as it is over.
bool band_noise_within(const TunedChannel& ch, int b, int sf, float rounding, double allowed,
                       int32_t clamp = MAX_MAGNITUDE) {
  const float scale = step_scale(sf);
  const double gain = step_gain(sf);
  if (ch.band_peak075[b] * scale + rounding >= static_cast<float>(MAX_MAGNITUDE + 1)) return false;
  const double* p43 = four_thirds_powers();
  double noise = 0.0;
  const int end = band_start_bin(b + 1);
  for (int i = band_start_bin(b); i < end;) {
    const int stop = std::min(end, i + 8);
    for (; i < stop; ++i) {
      const int32_t q = std::min(clamp, quantize_value(ch.power075[i], scale, rounding));
      const double d = ch.magnitude[i] - p43[q] * gain;
      noise += d * d;
    }
    if (noise > allowed) return false;
  }
  return true;
}

// The coarsest scalefactor of band b whose noise is within allowed (the
// finest possible when none is), starting from the last fit moved by the
// change of level, or from the noise model's guess.
int fit_scalefactor(TunedChannel* ch, int b, double allowed, int t, float rounding) {
  const int lo = ch->finest_sf[b];
  const int hi = SF_MAX;
  int g;
  if (ch->fit_level[b] != NO_FIT) {
    g = ch->fit_sf[b] + (t - ch->fit_level[b]);
  } else if (ch->root_sum[b] > 0.0 && allowed > 0.0) {
    const double guess = (8.0 / 3.0) * std::log2(allowed / (NOISE_PER_ROOT * ch->root_sum[b]));
    g = guess < lo ? lo : (guess > hi ? hi : static_cast<int>(std::floor(guess)));
  } else {
    g = lo;
  }
  g = std::clamp(g, lo, hi);
  int steps = 0;
  if (band_noise_within(*ch, b, g, rounding, allowed)) {
    while (g < hi && steps++ < FIT_STEPS_MAX && band_noise_within(*ch, b, g + 1, rounding, allowed)) ++g;
  } else {
    while (g > lo && steps++ < FIT_STEPS_MAX) {
      --g;
      if (band_noise_within(*ch, b, g, rounding, allowed)) break;
    }
  }
  ch->fit_level[b] = t;
  ch->fit_sf[b] = g;
  return g;
}

// Quantizes band b at scalefactor sf (magnitudes clamped to ch->clamp[b])
// into ch->quantized; returns its codebook number (0 when every magnitude
// is 0).
int quantize_band(TunedChannel* ch, int b, int sf, float rounding) {
  const float scale = step_scale(sf);
  const int32_t clamp = ch->clamp[b];
  int32_t largest = 0;
  for (int i = band_start_bin(b); i < band_start_bin(b + 1); ++i) {
    const int32_t q = std::min(clamp, quantize_value(ch->power075[i], scale, rounding));
    ch->quantized[i] = q;
    largest = std::max(largest, q);
  }
  return codebook_for_magnitude(largest);
}

// Bits of band b's values as quantized, with codebook c.
int band_bits(const TunedChannel& ch, int b, int c) {
  const int first = band_start_bin(b);
  const int n = band_start_bin(b + 1) - first;
  if (c >= FIRST_RAW_CODEBOOK) return n * (RAW_SIGN_BITS + c);
  int32_t values[BLOCK_LENGTH];
  for (int i = 0; i < n; ++i) values[i] = ch.quantized[first + i] * ch.sign[first + i];
  return band_code_bits(c, values, n);
}

// Largest magnitude codebook c (1 and up) codes.
int32_t codebook_largest(int c) { return c == 1 ? 1 : c == 2 ? 3 : (int32_t{1} << c) - 1; }

// A band whose codebook a few large values set can cost fewer bits with
// those values clamped to a smaller codebook's range, at a scalefactor up
// to `steps` finer so that the band stays within its allowance. Keeps
// whichever of the band as fitted and its clamped forms costs least.
void clamp_band(TunedChannel* ch, int b, double allowed, float rounding, int steps) {
  const int sf0 = ch->scalefactor[b];
  const int c0 = ch->codebook[b];
  if (c0 < 2) return;
  int best_bits = band_bits(*ch, b, c0);
  int best_sf = sf0;
  int32_t best_clamp = MAX_MAGNITUDE;
  for (int c = c0 - 1; c >= 1; --c) {
    const int32_t clamp = codebook_largest(c);
    for (int sf = sf0; sf >= std::max(ch->finest_sf[b], sf0 - steps); --sf) {
      if (!band_noise_within(*ch, b, sf, rounding, allowed, clamp)) continue;
      ch->clamp[b] = clamp;
      const int bits = band_bits(*ch, b, quantize_band(ch, b, sf, rounding));
      if (bits < best_bits) {
        best_bits = bits;
        best_sf = sf;
        best_clamp = clamp;
      }
      break;
    }
  }
  ch->clamp[b] = best_clamp;
  ch->scalefactor[b] = best_sf;
  ch->codebook[b] = quantize_band(ch, b, best_sf, rounding);
}

// Bits of the scalefactor and codebook fields from coded band p (at sf_p,
// codebook c_p) to coded band b (sf_b, c_b) over the bands between them,
// which carry codebook 0 and bridge the scalefactors as tuned_channel_plan
// does: each step as large as it may be (31). Out of reach: a huge count.
int bridge_bits(int sf_p, int c_p, int sf_b, int c_b, int steps) {
  constexpr int OUT_OF_REACH = std::numeric_limits<int>::max() / 4;
  int bits = 0;
  int sf = sf_p;
  for (int i = 0; i < steps; ++i) {
    const int d = std::clamp(sf_b - sf, -SF_DIFF_MAX, SF_DIFF_MAX);
    bits += SCF_DIFF_CODE[d + SCF_DIFF_OFFSET].length;
    sf += d;
  }
  if (sf != sf_b) return OUT_OF_REACH;
  if (steps == 1) return bits + CODEBOOK_DIFF_CODE[c_b - c_p + CODEBOOK_DIFF_OFFSET].length;
  return bits + CODEBOOK_DIFF_CODE[-c_p + CODEBOOK_DIFF_OFFSET].length +
         (steps - 2) * CODEBOOK_DIFF_CODE[CODEBOOK_DIFF_OFFSET].length +
         CODEBOOK_DIFF_CODE[c_b + CODEBOOK_DIFF_OFFSET].length;
}

// The scalefactors of the coded bands as the path of fewest bits (values
// and side information) through each band's fit and those of the `steps`
// finer scalefactors that keep it within its allowance: finer steps can
// cost fewer bits overall where they shorten the differences to the
// neighbours.
void choose_scalefactors(TunedChannel* ch, const double allowed[BAND_COUNT], int steps, float rounding) {
  constexpr int MAX_CANDIDATES = 8;
  struct Candidate {
    int sf;
    int codebook;
    int bits;
  };
  Candidate candidate[BAND_COUNT][MAX_CANDIDATES];
  int count[BAND_COUNT] = {};
  int cost[BAND_COUNT][MAX_CANDIDATES];
  int from[BAND_COUNT][MAX_CANDIDATES];
  steps = std::min(steps, MAX_CANDIDATES - 1);
  int p = -1;  // the last coded band
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ch->codebook[b] <= 0) continue;
    const int fit = ch->scalefactor[b];
    candidate[b][0] = {fit, ch->codebook[b], band_bits(*ch, b, ch->codebook[b])};
    count[b] = 1;
    for (int k = 1; k <= steps && fit - k >= ch->finest_sf[b]; ++k) {
      // A finer step usually lowers the noise, but not always.
      if (!band_noise_within(*ch, b, fit - k, rounding, allowed[b], ch->clamp[b])) continue;
      const int c = quantize_band(ch, b, fit - k, rounding);
      candidate[b][count[b]++] = {fit - k, c, band_bits(*ch, b, c)};
    }
    for (int j = 0; j < count[b]; ++j) {
      const Candidate& here = candidate[b][j];
      int best = 0;
      int arg = -1;
      if (p >= 0) {
        best = std::numeric_limits<int>::max();
        for (int i = 0; i < count[p]; ++i) {
          const Candidate& there = candidate[p][i];
          const int c = cost[p][i] + bridge_bits(there.sf, there.codebook, here.sf, here.codebook, b - p);
          if (c < best) {
            best = c;
            arg = i;
          }
        }
      }
      cost[b][j] = best + here.bits;
      from[b][j] = arg;
    }
    p = b;
  }
  if (p < 0) return;
  int j = 0;
  for (int i = 1; i < count[p]; ++i) {
    if (cost[p][i] < cost[p][j]) j = i;
  }
  for (int b = p; b >= 0 && j >= 0; --b) {
    if (ch->codebook[b] <= 0) continue;
    ch->scalefactor[b] = candidate[b][j].sf;
    ch->codebook[b] = quantize_band(ch, b, candidate[b][j].sf, rounding);
    j = from[b][j];
  }
}

// Brings coded bands hi and lo (hi with the larger scalefactor) within
// limit of each other: hi moves finer where its band allows it, else lo
// coarser.
void bring_within(TunedChannel* ch, int hi, int lo, int limit, float rounding) {
  if (ch->scalefactor[lo] + limit >= ch->finest_sf[hi]) {
    ch->scalefactor[hi] = ch->scalefactor[lo] + limit;
    ch->codebook[hi] = quantize_band(ch, hi, ch->scalefactor[hi], rounding);
  } else {
    ch->scalefactor[lo] = ch->scalefactor[hi] - limit;
    ch->codebook[lo] = quantize_band(ch, lo, ch->scalefactor[lo], rounding);
  }
}

// Brings the differences between coded bands within what the bands between
// them can bridge (31 per band step). Returns false when the passes did not
// settle it.
bool limit_differences(TunedChannel* ch, float rounding) {
  for (int pass = 0; pass < LIMIT_PASSES; ++pass) {
    bool changed = false;
    int p = -1;
    for (int b = 0; b < BAND_COUNT; ++b) {
      if (ch->codebook[b] <= 0) continue;
      if (p >= 0) {
        const int limit = SF_DIFF_MAX * (b - p);
        const int d = ch->scalefactor[b] - ch->scalefactor[p];
        if (std::abs(d) > limit) {
          if (d > 0) {
            bring_within(ch, b, p, limit, rounding);
          } else {
            bring_within(ch, p, b, limit, rounding);
          }
          changed = true;
        }
      }
      p = b;
    }
    if (!changed) return true;
  }
  return false;
}

// Band b at the scalefactor that gives its largest magnitude about its own
// size (quantized to 1), or finer until some value is not 0. Returns false
// when even the finest step leaves every value 0.
bool hold_band(TunedChannel* ch, int b, float rounding) {
  float peak = 0.0f;
  for (int i = band_start_bin(b); i < band_start_bin(b + 1); ++i) peak = std::max(peak, ch->magnitude[i]);
  if (!(peak > 0.0f)) return false;
  const double size = std::round(4.0 * std::log2(static_cast<double>(peak)));
  int sf = static_cast<int>(std::clamp(size, static_cast<double>(ch->finest_sf[b]), static_cast<double>(SF_MAX)));
  int c = quantize_band(ch, b, sf, rounding);
  while (c == 0 && sf > ch->finest_sf[b]) c = quantize_band(ch, b, --sf, rounding);
  if (c == 0) return false;
  ch->scalefactor[b] = sf;
  ch->codebook[b] = c;
  return true;
}

// Band b as a noise band of the band's own level: root-sum-square
// 2^(level / 8).
void set_noise_band(TunedChannel* ch, int b) {
  const double level = std::round(4.0 * std::log2(ch->energy[b]));
  ch->codebook[b] = NOISE_CODEBOOK;
  ch->noise_level[b] = static_cast<int32_t>(std::clamp(level, 1.0, 255.0));
}

int count_bits(const TunedChannel& ch) {
  int bits = FIRST_SCALEFACTOR_BITS + FIRST_CODEBOOK_BITS;
  for (int b = 1; b < BAND_COUNT; ++b) {
    bits += SCF_DIFF_CODE[ch.scalefactor[b] - ch.scalefactor[b - 1] + SCF_DIFF_OFFSET].length;
    bits += CODEBOOK_DIFF_CODE[ch.codebook[b] - ch.codebook[b - 1] + CODEBOOK_DIFF_OFFSET].length;
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = ch.codebook[b];
    if (c == NOISE_CODEBOOK) {
      bits += NOISE_LEVEL_BITS;
    } else if (c >= 1) {
      bits += band_bits(ch, b, c);
    }
  }
  return bits;
}

}  // namespace

void tuned_channel_analyse(const float* x, const PsyState& model, const TunedSpectrumOptions& options,
                           TunedChannel* ch, TunedHistory* history, bool attack) {
  const float rounding = options.rounding;
  for (int b = 0; b < BAND_COUNT; ++b) {
    float peak = 0.0f;
    double root_sum = 0.0;
    double energy = 0.0;
    for (int i = band_start_bin(b); i < band_start_bin(b + 1); ++i) {
      float v = x[i];
      if (std::isnan(v)) v = 0.0f;
      if (std::isinf(v)) v = v > 0 ? FLT_MAX : -FLT_MAX;
      const float a = std::fabs(v);
      ch->magnitude[i] = a;
      ch->sign[i] = v < 0.0f ? -1 : 1;
      const double root = std::sqrt(static_cast<double>(a));
      ch->power075[i] = static_cast<float>(std::sqrt(root * a));  // |x|^0.75
      peak = std::max(peak, ch->power075[i]);
      root_sum += root;
      energy += static_cast<double>(a) * a;
    }
    ch->band_peak075[b] = peak;
    ch->root_sum[b] = root_sum;
    ch->energy[b] = energy;
    // The model's masking ratio; a band it has no energy for is taken as masked.
    const double ratio = static_cast<double>(model.threshold[b]) / static_cast<double>(model.band_energy[b]);
    constexpr double MASKED = std::numeric_limits<double>::infinity();
    ch->mask_ratio[b] = (ratio >= 0.0 && ratio < MASKED) ? ratio : MASKED;
    const double quiet = static_cast<double>(quiet_threshold(b)) / static_cast<double>(model.band_energy[b]);
    ch->quiet_ratio[b] = quiet >= 0.0 && quiet < MASKED ? quiet : MASKED;
    // The model's masking ratios tilted toward the low bands, and moved per band.
    const double tilt_db = -options.low_band_tilt_db * (BAND_COUNT - 1 - b) / (BAND_COUNT - 1);
    ch->mask_ratio[b] *= std::pow(10.0, 0.1 * (tilt_db + options.band_offset_db[b]));
    const double flatness = model.flatness_known[b] ? model.flatness_db[b] : psy_band_flatness_db(&model, b);
    ch->noise_like[b] = flatness >= options.noise_flatness_db;
    // Tonal bands (tonality 0..1 as the model rates it) get their relief.
    ch->mask_ratio[b] *= std::pow(10.0, 0.1 * options.tonal_relief_db * psy_tonality(flatness));
    // The finest scalefactor that keeps the band's magnitudes within 511.
    int finest = SF_MIN;
    if (peak > 0.0f) {
      const double guess = (16.0 / 3.0) * std::log2(peak / (MAX_MAGNITUDE + 1 - rounding));
      finest = std::clamp(static_cast<int>(std::floor(guess)) - 1, SF_MIN, SF_MAX);
      const float limit = MAX_MAGNITUDE + 1;
      while (finest < SF_MAX && peak * step_scale(finest) + rounding >= limit) ++finest;
    }
    ch->finest_sf[b] = finest;
    ch->fit_level[b] = NO_FIT;
    ch->fit_sf[b] = finest;
  }
  // The allowed noise rises by at most noise_slope_db from one band to the
  // next (both ways): the model would let the weak flanks of a loud band
  // (the leakage of a tone, a lone instrument's skirts) go uncoded, and the
  // transform's aliasing of what is left out is heard near the loud band.
  if (options.noise_slope_db > 0.0) {
    const double step = std::pow(10.0, 0.1 * options.noise_slope_db);
    double allowed[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) {
      allowed[b] = ch->energy[b] > 0.0 ? ch->mask_ratio[b] * ch->energy[b] : std::numeric_limits<double>::infinity();
    }
    for (int b = 1; b < BAND_COUNT; ++b) allowed[b] = std::min(allowed[b], allowed[b - 1] * step);
    for (int b = BAND_COUNT - 2; b >= 0; --b) allowed[b] = std::min(allowed[b], allowed[b + 1] * step);
    for (int b = 0; b < BAND_COUNT; ++b) {
      if (ch->energy[b] > 0.0 && allowed[b] < ch->mask_ratio[b] * ch->energy[b]) {
        ch->mask_ratio[b] = allowed[b] / ch->energy[b];
      }
    }
  }
  if (history != nullptr) {
    const double rise_db = attack ? options.attack_noise_rise_db : options.noise_rise_db;
    const double rise = rise_db > 0.0 ? std::pow(10.0, 0.1 * rise_db) : 0.0;
    for (int b = 0; b < BAND_COUNT; ++b) {
      const double energy = ch->energy[b];
      const double allowed = energy > 0.0 ? ch->mask_ratio[b] * energy : 0.0;
      const double limit = history->allowed[b] * rise;
      if (rise > 0.0 && energy > 0.0 && limit > 0.0 && allowed > limit) ch->mask_ratio[b] = limit / energy;
      history->allowed[b] = allowed;
    }
  }
  // A channel with nothing above the quiet floor is left out whole, at any
  // level. Single bands below it are not: measured, leaving those out
  // costs fades, pauses and the skirts of a sweep (PEAQ up to 0.3 worse).
  if (!tuned_channel_audible(*ch)) {
    for (int b = 0; b < BAND_COUNT; ++b) ch->mask_ratio[b] = std::numeric_limits<double>::infinity();
  }
  for (int b = std::max(0, options.top_band + 1); b < BAND_COUNT; ++b) {
    ch->mask_ratio[b] = std::numeric_limits<double>::infinity();
    ch->noise_like[b] = false;
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    ch->held[b] = options.hold_bands && history != nullptr && history->coded[b] && ch->energy[b] > 0.0 &&
                  ch->mask_ratio[b] < 1.0 && ch->quiet_ratio[b] < 1.0;
  }
  ch->bits = 0;
}

bool tuned_channel_audible(const TunedChannel& ch) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ch.energy[b] > 0.0 && ch.quiet_ratio[b] < 1.0) return true;
  }
  return false;
}

int tuned_channel_plan(TunedChannel* ch, int t, const TunedSpectrumOptions& options) {
  t = std::clamp(t, TUNED_LEVEL_MIN, TUNED_LEVEL_MAX);
  const float rounding = options.rounding;
  const double level_factor = std::exp2(0.5 * t);
  const int noise_first = std::max(1, options.noise_first_band);  // band 0's codebook field holds 0..15
  const double hold_within = std::pow(10.0, 0.1 * options.hold_within_db);
  double allowed_noise[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    ch->codebook[b] = 0;
    ch->noise_level[b] = 0;
    ch->scalefactor[b] = 0;
    ch->clamp[b] = MAX_MAGNITUDE;
    const double energy = ch->energy[b];
    const double allowed = ch->mask_ratio[b] * energy * level_factor;
    allowed_noise[b] = allowed;
    const bool noise_like = b >= noise_first && ch->noise_like[b];
    if (!(energy > allowed) && ch->held[b] && energy * hold_within > allowed && hold_band(ch, b, rounding)) {
      // Its values are not held to an allowance by the steps that follow.
      allowed_noise[b] = std::numeric_limits<double>::infinity();
      continue;
    }
    if (!(energy > allowed)) {
      // Masked (or no energy): left out, or a noise-like band filled with noise.
      if (noise_like && energy > 0.0 && energy >= options.noise_fill_min * allowed) set_noise_band(ch, b);
      continue;
    }
    if (noise_like && energy < options.noise_max_snr * allowed) {
      set_noise_band(ch, b);
      continue;
    }
    const int sf = fit_scalefactor(ch, b, allowed, t, rounding);
    ch->scalefactor[b] = sf;
    ch->codebook[b] = quantize_band(ch, b, sf, rounding);
    if (options.clamp_steps > 0) clamp_band(ch, b, allowed, rounding, options.clamp_steps);
  }
  if (options.scalefactor_steps > 0) choose_scalefactors(ch, allowed_noise, options.scalefactor_steps, rounding);
  if (!limit_differences(ch, rounding)) {
    // Every coded band at the coarsest of their scalefactors: no difference
    // at all, and every band still within its finest step.
    int coarsest = SF_MIN;
    for (int b = 0; b < BAND_COUNT; ++b) {
      if (ch->codebook[b] > 0) coarsest = std::max(coarsest, ch->scalefactor[b]);
    }
    for (int b = 0; b < BAND_COUNT; ++b) {
      if (ch->codebook[b] <= 0) continue;
      ch->clamp[b] = MAX_MAGNITUDE;
      ch->scalefactor[b] = coarsest;
      ch->codebook[b] = quantize_band(ch, b, coarsest, rounding);
    }
  }
  // Bands without values take the scalefactor that costs least: the way
  // from the previous scalefactor toward the next coded band's, in steps
  // of at most 31 (bands before the first coded one take its value).
  int next_coded[BAND_COUNT + 1];
  next_coded[BAND_COUNT] = -1;
  for (int b = BAND_COUNT - 1; b >= 0; --b) next_coded[b] = ch->codebook[b] > 0 ? b : next_coded[b + 1];
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ch->codebook[b] > 0) continue;
    const int n = next_coded[b];
    if (b == 0) {
      ch->scalefactor[0] = n >= 0 ? ch->scalefactor[n] : 0;
      continue;
    }
    const int previous = ch->scalefactor[b - 1];
    const int target = n >= 0 ? ch->scalefactor[n] : previous;
    ch->scalefactor[b] = previous + std::clamp(target - previous, -SF_DIFF_MAX, SF_DIFF_MAX);
  }
  ch->bits = count_bits(*ch);
  return ch->bits;
}

void tuned_channel_write(const TunedChannel& ch, BitWriter* writer, TunedHistory* history) {
  if (history != nullptr) {
    for (int b = 0; b < BAND_COUNT; ++b) history->coded[b] = ch.codebook[b] >= 1;
  }
  encode_side_info(writer, ch.scalefactor, ch.codebook);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ch.codebook[b] == NOISE_CODEBOOK) write_bits(writer, NOISE_LEVEL_BITS, ch.noise_level[b]);
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ch.codebook[b] >= 1) {
      const int first = band_start_bin(b);
      encode_band_values(writer, ch.codebook[b], ch.quantized + first, ch.sign + first, band_start_bin(b + 1) - first);
    }
  }
}
