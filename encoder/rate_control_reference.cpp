// The rate control's steps by their definitions: a pow call per band, a
// full count per gain, whole spectra weighted and quantized.
#include "encoder/rate_control_reference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "common/band_table.h"
#include "encoder/entropy_encoder.h"
#include "encoder/quantizer.h"

// Same rule as compute_band_precision, but with no shortcut for ratios that settle the result: one
// pow per band, taking the thresholds and energies as plain arrays.
int compute_band_precision_reference(const float threshold[BAND_COUNT], const float energy[BAND_COUNT],
                                     int32_t precision[BAND_COUNT]) {
  int demand = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double t = threshold[b];
    const double e = energy[b];
    // A threshold above 0 over energy 0 gives a ratio of +inf and v = 0; both 0 gives NaN, which
    // the next line holds to 0.
    double v = 10.0 * std::pow(10.0, -(t / e));
    if (!(v >= 0.0)) v = 0.0;
    if (v > 10.0) v = 10.0;
    // At v = 10 (an unmasked band), ceil(1 + 3.33) = 5 bits per bin.
    if (e / t > 1.0) demand += static_cast<int>(std::ceil(1.0 + v * static_cast<double>(0.33333334f))) * band_bin_count(b);
    const double rounded_v = static_cast<float>(v);
    // Example: float(10) * 0.6643856 + 0.5 = 7.14, which truncates to 7.
    precision[b] = std::min(7, static_cast<int>(std::trunc(rounded_v * static_cast<double>(0.6643856f) + 0.5)));
  }
  return demand;
}

// Counts every gain in full through count_at. Returns false, leaving *gain and *bits unset, once g
// passes SEARCH_GIVE_UP_GAIN.
bool search_global_gain_reference(const std::function<int(int)>& count_at, int min_gain, int budget, int* gain,
                                  int* bits) {
  int g = min_gain;
  int step = FIRST_GAIN_STEP;
  int count = 0;
  for (;;) {
    count = count_at(g);
    step /= 2;
    if (step == 0) {
      if (count <= budget) break;
      step = 1;
      g += 1;
    } else {
      g = count > budget ? g + step : g - step;
    }
    if (g > SEARCH_GIVE_UP_GAIN) return false;
  }
  *gain = std::max(g, min_gain);
  *bits = count;
  return true;
}

// Uses the built-in settings: the credit is BITS_PER_CHANNEL_BLOCK, and the budget is not raised
// to the silent count. record is always written, so it must be given.
void encode_channel_spectrum_reference(BitWriter* w, const float* x, const PsyState& model, RateControl* rc,
                                       ChannelCoding* record) {
  std::vector<float> c(BLOCK_LENGTH), weighted(BLOCK_LENGTH);
  float peak = 0.0f;
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    // NaN becomes 0, and infinities become ±FLT_MAX, so peak stays finite.
    c[i] = std::isnan(x[i]) ? 0.0f : std::max(-FLT_MAX, std::min(FLT_MAX, x[i]));
    peak = std::max(peak, std::fabs(c[i]));
  }
  int32_t precision[BAND_COUNT];
  const int demand = compute_band_precision(model, c.data(), precision);
  const int maxp = *std::max_element(precision, precision + BAND_COUNT);
  rc->demand_total += demand;
  rc->demand_count += 1;
  const int min_gain = compute_min_gain(peak, maxp);
  const int budget = compute_bit_budget(demand, rc->demand_total / rc->demand_count, rc->reservoir);
  int gain = min_gain;
  int bits = 0;
  if (peak > 0.0f) {
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      // Weights the whole spectrum at once, each bin by its band's 2^(0.1875 p).
      weighted[i] = weighted_magnitude(std::fabs(static_cast<double>(c[i])),
                                       std::pow(2.0, 0.1875 * precision[band_of_bin[i]]));
    }
    gain = search_global_gain(weighted.data(), precision, min_gain, budget, &bits);
  }
  rc->reservoir += BITS_PER_CHANNEL_BLOCK - bits;
  // Keeps scalefactor[0] = gain - precision[0] within -100..155.
  gain = std::clamp(gain, -100 + precision[0], 155 + precision[0]);
  int32_t offsets[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    offsets[b] = precision[b] - gain;
    record->scalefactor[b] = gain - precision[b];
  }
  quantize_spectrum(c.data(), offsets, record->magnitude, record->sign, record->codebook);
  encode_side_info(w, record->scalefactor, record->codebook);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (record->codebook[b] >= 1) {
      encode_band_values(w, record->codebook[b], record->magnitude + band_first_bin(b), record->sign + band_first_bin(b),
                         band_bin_count(b));
    }
  }
}
