/*
 * Computes the band threshold the plain way: power and band energy bin by bin, spreading over all
 * 25 maskers, then per band a flatness from float sums of power and log power that picks a tonal
 * or noise offset, then division by the spreading gain and the quiet floor. Each addition is done
 * in double and rounded to float, in increasing bin order, so faster versions can be checked
 * against it bit for bit.
 */
#include "encoder/psy_model_reference.h"

#include <algorithm>
#include <cmath>

#include "common/band_table.h"

void psy_band_threshold_reference(PsyState* state) {
  // The extra entry start[BAND_COUNT] marks the end, so band b covers bins start[b] .. start[b +
  // 1] - 1.
  int start[BAND_COUNT + 1];
  for (int b = 0; b < BAND_COUNT; ++b) start[b] = band_first_bin(b);
  start[BAND_COUNT] = BLOCK_LENGTH;
  for (int b = 0; b < BAND_COUNT; ++b) state->band_energy[b] = 0.0f;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double re = state->spectrum[2 * k];
    const double im = state->spectrum[2 * k + 1];
    state->power[k] = static_cast<float>(re * re + im * im);
    float& energy = state->band_energy[band_of_bin[k]];
    energy = static_cast<float>(static_cast<double>(energy) + static_cast<double>(state->power[k]));
  }
  for (int i = 0; i < BAND_COUNT; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < BAND_COUNT; ++j) {
      // All 25 maskers are added, even those with zero weight, so an infinite energy turns every
      // spread sum into NaN.
      const double term = static_cast<double>(spreading_weight(i - j)) * static_cast<double>(state->band_energy[j]);
      sum = static_cast<float>(static_cast<double>(sum) + term);
    }
    state->spread_energy[i] = sum;
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int n = start[b + 1] - start[b];
    float power_sum = 0.0f;
    float log_sum = 0.0f;
    for (int k = start[b]; k < start[b + 1]; ++k) {
      const double p = state->power[k];
      power_sum = static_cast<float>(static_cast<double>(power_sum) + p);
      // A zero-power bin gives log -inf, so the flatness is -inf and the tonality 1. A silent band
      // gives 0/0, which is NaN and also maps to tonality 1.
      log_sum = static_cast<float>(static_cast<double>(log_sum) + std::log(p));
    }
    const double flatness =
        10.0 * std::log10(std::exp(static_cast<double>(log_sum) / n) / (static_cast<double>(power_sum) / n));
    const double alpha = psy_tonality(flatness);
    // Example: a flatness of -30 dB gives alpha 0.5, so for b = 0 the offset is 0.5 * 19.5 + 0.5 *
    // 6.56, about 13.03 dB.
    const double offset_db = alpha * (19.5 + 0.6923076923076923 * b) +
                             (1.0 - alpha) * (6.559999942779541 - 0.11769230769230771 * b);
    // The factor is the float -0.1f widened to double, not the double -0.1.
    const double gain = std::pow(10.0, offset_db * static_cast<double>(-0.1f));
    state->threshold[b] = static_cast<float>(static_cast<double>(state->spread_energy[b]) * gain);
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    state->threshold[b] = static_cast<float>(static_cast<double>(state->threshold[b]) / spreading_norm_sum(b));
    state->threshold[b] = std::max(state->threshold[b], quiet_threshold(b));
  }
}

void psy_band_sums_reference(const float power[BLOCK_LENGTH], float power_sum[BAND_COUNT],
                             float log_sum[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    float ps = 0.0f, ls = 0.0f;
    for (int k = band_first_bin(b); k < band_first_bin(b) + band_bin_count(b); ++k) {
      const double p = power[k];
      ps = static_cast<float>(static_cast<double>(ps) + p);
      ls = static_cast<float>(static_cast<double>(ls) + std::log(p));
    }
    power_sum[b] = ps;
    log_sum[b] = ls;
  }
}
