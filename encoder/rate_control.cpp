// Rate control of one channel spectrum: band precisions from the masking
// ratios, the lowest gain and the bit budget, the gain search over bit
// counts, then quantization and writing at the gain found. Powers and
// logarithms are taken in double and stored as float where the working data
// is float; integer conversions truncate after the value is held in range.
#include "encoder/rate_control.h"

#include <algorithm>
#include <cmath>

#include "common/band_table.h"
#include "encoder/bit_count.h"
#include "encoder/entropy_encoder.h"
#include "encoder/psy_model.h"
#include "encoder/quantizer.h"

namespace {

constexpr double PRECISION_SCALE = static_cast<double>(0.6643856f);  // log2(10) / 5
constexpr double DEMAND_SCALE = static_cast<double>(0.33333334f);
constexpr double GAIN_PER_OCTAVE = static_cast<double>(5.3333335f);  // 16 / 3
constexpr double INVERSE_511 = 0.0019569471624266144;

// search_global_gain from the band maxima; with weights, a band's weighted
// magnitudes are filled in when it is first counted exactly.
int search_gain(const float* weighted_magnitude, const float maxima[BAND_COUNT], const int first[BAND_COUNT + 1],
                const int32_t band_precision[BAND_COUNT], int min_gain, int budget, int* bits,
                BandWeights* weights) {
  const int side_bits = precision_bits(band_precision);
  const SmallBandBounds& bounds = small_band_bounds();
  int g = min_gain;
  int step = FIRST_GAIN_STEP;
  int count = 0;
  for (;;) {
    // Only the comparison with the budget steers the search; the count
    // itself is kept from the evaluation that ends it, which is always
    // exact (the bounds never end a search: at step 0 only "above" skips).
    PartialCount p;
    count_fixed_part(maxima, first, g, side_bits, bounds, &p);
    step /= 2;
    const bool above = rounded_count(p.fixed + p.small_low) > budget;
    const bool within = step != 0 && rounded_count(p.fixed + p.small_high) <= budget;
    if (!above && !within) count = rounded_count(p.fixed + count_small_bands(weighted_magnitude, first, p, weights));
    const bool over = above || (!within && count > budget);
    if (step == 0) {
      if (!over) break;
      // Linear climb until the count fits.
      step = 1;
      g += 1;
    } else {
      g = over ? g + step : g - step;
    }
  }
  *bits = count;
  return g < min_gain ? min_gain : g;
}

}  // namespace

int compute_band_precision(const PsyState& state, const float* x, int32_t band_precision[BAND_COUNT]) {
  (void)x;  // the precision follows from the model state alone
  const int* first = BAND_LAYOUT.start;
  int bit_demand = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double threshold = state.threshold[b];
    const double energy = state.band_energy[b];
    const double m = threshold / energy;  // masking ratio; energy 0 gives +inf
    const int n = first[b + 1] - first[b];
    // Where the ratio settles both results, no pow: for threshold > 0,
    // energy >= 0 and m >= 0 (energy not -0), m > 1.2 gives v < 10^-0.2 < 0.631, so
    // precision trunc(0.632 * 0.6643856 + 0.5) = 0, and threshold > energy,
    // so no demand; m < 0.009 gives 9.79 < v <= 10, so precision 7 and the
    // demand ceil(1 + v * 0.33333334) = 5 per bin (energy > 111 threshold).
    if (threshold > 0.0 && energy >= 0.0 && m >= 0.0) {
      if (m > 1.2) {
        band_precision[b] = 0;
        continue;
      }
      if (m < 0.009) {
        band_precision[b] = MAX_BAND_PRECISION;
        bit_demand += 5 * n;
        continue;
      }
    }
    double v = 10.0 * std::pow(10.0, -m);
    // v lies in 0..10 for model values; others are held there, NaN as masked.
    if (!(v >= 0.0)) v = 0.0;
    if (v > 10.0) v = 10.0;
    if (energy / threshold > 1.0) {
      bit_demand += static_cast<int>(std::ceil(1.0 + v * DEMAND_SCALE)) * n;
    }
    const double rounded_v = static_cast<float>(v);
    int precision = static_cast<int>(std::trunc(rounded_v * PRECISION_SCALE + 0.5));
    if (precision > MAX_BAND_PRECISION) precision = MAX_BAND_PRECISION;
    band_precision[b] = precision;
  }
  return bit_demand;
}

int compute_min_gain(float peak, int maxp) {
  if (!(peak > 0.0f)) return GAIN_MIN;
  const double ratio = std::pow(static_cast<double>(peak), 0.75) * INVERSE_511;
  const double gain = std::ceil(GAIN_PER_OCTAVE * std::log2(ratio)) + maxp;
  if (gain < GAIN_MIN) return GAIN_MIN;
  if (gain > GAIN_MAX) return GAIN_MAX;
  return static_cast<int>(gain);
}

int compute_bit_budget(int bit_demand, int64_t average, int64_t reservoir, const RateSettings& settings) {
  // Square-root share of the reservoir, a floating-point quotient; average
  // + 1 is formed in double, exact below 2^53 and never overflowing.
  const double share =
      std::sqrt(static_cast<double>(bit_demand) / (static_cast<double>(average) + 1.0));
  double product = std::trunc(share * static_cast<double>(reservoir + settings.reservoir_bias));
  // Demand cap, applied before the conversion. A product below 0 (or NaN)
  // ends at the lowest budget as 0 does: the spill step needs a reservoir
  // above the spill level, which makes the product positive.
  const double demand_cap = static_cast<double>(bit_demand) * settings.demand_scale + settings.demand_margin;
  if (product >= demand_cap) product = demand_cap;
  if (!(product >= 0.0)) product = 0.0;
  int64_t budget = static_cast<int64_t>(product);
  if (reservoir > settings.reservoir_spill) {
    // Any excess of budget_max or more ends at budget_max all the same.
    const int64_t excess = reservoir - settings.reservoir_spill;
    budget += excess < settings.budget_max ? excess : settings.budget_max;
  }
  if (budget >= reservoir + settings.channel_credit) budget = reservoir + settings.channel_credit;
  if (budget >= settings.budget_max) budget = settings.budget_max;
  if (budget <= settings.budget_min) budget = settings.budget_min;
  return static_cast<int>(budget);
}

bool rate_target_range(int channels, uint32_t sample_rate, int* min_kbps, int* max_kbps) {
  if (channels < 1 || channels > MAX_CHANNELS || sample_rate == 0) return false;
  // kbit/s = bits per channel per block * channels * sample_rate / 1024000,
  // exact in 64 bits (at most 8192 * 8 * 2^32).
  const int64_t per_kbps = int64_t{BLOCK_LENGTH} * 1000;
  const int64_t low = int64_t{RATE_MIN_CHANNEL_BITS} * channels * sample_rate;
  const int64_t high = int64_t{RATE_MAX_CHANNEL_BITS} * channels * sample_rate;
  *min_kbps = static_cast<int>((low + per_kbps - 1) / per_kbps);
  *max_kbps = static_cast<int>(high / per_kbps);
  return true;
}

bool rate_settings_for_target(int kbps, int channels, uint32_t sample_rate, RateSettings* settings) {
  int min_kbps = 0;
  int max_kbps = 0;
  if (!rate_target_range(channels, sample_rate, &min_kbps, &max_kbps) || kbps < min_kbps || kbps > max_kbps) {
    return false;
  }
  // Bits per channel per block; the range keeps it within the bounds.
  const double credit = static_cast<double>(kbps) * BLOCK_LENGTH * 1000.0 /
                        (static_cast<double>(sample_rate) * channels);
  RateSettings s;
  s.channel_credit = static_cast<int>(std::lround(credit));
  // The budget rule's numbers of bits keep their proportion to the credit,
  // so the budgets (in credits) follow the built-in rate's; the demand is
  // the model's and stays unscaled, its cap scales. The spill level does
  // not: where the demand cap or the finest quantization holds channels
  // back, the reservoir settles at the spill level and that much is never
  // spent; the built-in 172 credits are a quarter of a 15-second mono
  // stream. A chosen rate keeps a reservoir of a few credits, as an MP3
  // bit reservoir holds a frame or two.
  const double scale = static_cast<double>(s.channel_credit) / BITS_PER_CHANNEL_BLOCK;
  s.reservoir_bias = static_cast<int>(std::lround(RESERVOIR_BIAS * scale));
  s.reservoir_spill = int64_t{RATE_SPILL_CREDITS} * s.channel_credit;
  s.budget_min = static_cast<int>(std::lround(BUDGET_MIN * scale));
  s.budget_max = static_cast<int>(std::lround(BUDGET_MAX * scale));
  s.demand_scale = scale;
  s.demand_margin = static_cast<int>(std::lround(BUDGET_MIN * scale));
  s.whole_records = true;
  *settings = s;
  return true;
}

void rate_control_settle_record(RateControl* rc, int64_t reservoir_before, int real_channels, size_t record_bytes) {
  const bool audible = rc->audible > 0;
  rc->audible = 0;
  if (!rc->settings.whole_records) return;
  const int64_t settled = reservoir_before + int64_t{rc->settings.channel_credit} * real_channels -
                          static_cast<int64_t>(record_bytes) * 8;
  // Nothing audible saves only up to the spill level: enough for the
  // attack where the sound starts, but the credit of a long silent stretch
  // would come back as a burst.
  rc->reservoir = audible ? settled : std::max(reservoir_before, std::min(settled, rc->settings.reservoir_spill));
}

int search_global_gain(const float* weighted_magnitude, const int32_t band_precision[BAND_COUNT],
                       int min_gain, int budget, int* bits) {
  // The band layout and maxima serve every count of the search.
  const int* first = BAND_LAYOUT.start;
  float maxima[BAND_COUNT];
  band_maxima(weighted_magnitude, first, maxima);
  return search_gain(weighted_magnitude, maxima, first, band_precision, min_gain, budget, bits, nullptr);
}

void encode_channel_spectrum(RateControl* rate_control, SpectrumWork* work, BitWriter* writer, const float* x,
                             const PsyState& model, ChannelCoding* record) {
  RateControl& rc = *rate_control;
  float* const coefficient = work->coefficient;
  float* const weighted = work->weighted;
  double* const magnitude075 = work->magnitude075;
  int32_t* const magnitude = work->magnitude;
  int32_t* const sign = work->sign;

  const int* first = BAND_LAYOUT.start;

  // 1. Peak, over coefficients made finite.
  const float peak = finite_coefficients(x, coefficient);

  // 2. Precisions and demand.
  int32_t precision[BAND_COUNT];
  const int bit_demand = compute_band_precision(model, coefficient, precision);
  int maxp = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (precision[b] > maxp) maxp = precision[b];
  }

  // 3. Demand statistics.
  rc.demand_total += bit_demand;
  rc.demand_count += 1;
  const int64_t average = rc.demand_total / rc.demand_count;

  // 4, 5. Lowest gain and budget.
  const int min_gain = compute_min_gain(peak, maxp);
  // A budget below the count of the channel quantized to all zeros could
  // not end the search: such low budgets (chosen low rates) are raised to
  // it. The built-in lowest budget is always above it.
  // With a chosen rate, a channel with nothing audible takes the fewest
  // bits: a budget of its silent count leaves every value 0.
  const bool masked = rc.settings.whole_records && bit_demand == 0;
  if (bit_demand > 0) rc.audible += 1;
  const int budget = masked ? silent_channel_bits(precision)
                            : std::max(compute_bit_budget(bit_demand, average, rc.reservoir, rc.settings),
                                       silent_channel_bits(precision));

  // 6. Gain search.
  int global_gain = min_gain;
  int bits = 0;
  float largest_magnitude[BAND_COUNT];
  BandWeights weights{coefficient, weighted, magnitude075, {}, {}};
  if (peak > 0.0f) {
    band_magnitude_maxima(coefficient, first, largest_magnitude);
    float maxima[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) weights.factor[b] = three_sixteenths_power(precision[b]);
    weighted_band_maxima(largest_magnitude, weights.factor, maxima);
    global_gain = search_gain(weighted, maxima, first, precision, min_gain, budget, &bits, &weights);
  }

  // 7. Reservoir, with the count of the last evaluation.
  rc.reservoir += rc.settings.channel_credit - bits;

  // scalefactor[0] must fit its 8-bit field: the gain moves just enough,
  // before the quantization, so the decoder sees what was quantized.
  if (global_gain - precision[0] < GAIN_MIN) global_gain = GAIN_MIN + precision[0];
  if (global_gain - precision[0] > GAIN_MAX) global_gain = GAIN_MAX + precision[0];

  // 8. Quantization and scalefactors.
  int32_t offsets[BAND_COUNT];
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    offsets[b] = precision[b] - global_gain;
    scalefactor[b] = global_gain - precision[b];
  }
  if (peak > 0.0f) {
    quantize_searched_spectrum(coefficient, offsets, largest_magnitude, weights, first, magnitude, sign, codebook);
  } else {
    quantize_spectrum(coefficient, offsets, magnitude, sign, codebook);
  }

  // 9. Side information, then the values of every coded band.
  encode_side_info(writer, scalefactor, codebook);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (codebook[b] >= 1) {
      encode_band_values(writer, codebook[b], magnitude + first[b], sign + first[b],
                         first[b + 1] - first[b]);
    }
  }
  if (record) {
    std::copy(scalefactor, scalefactor + BAND_COUNT, record->scalefactor);
    std::copy(codebook, codebook + BAND_COUNT, record->codebook);
    std::copy(magnitude, magnitude + BLOCK_LENGTH, record->magnitude);
    std::copy(sign, sign + BLOCK_LENGTH, record->sign);
  }
}
