/*
 * Recomputes the autocorrelation, the analysis filter and Levinson-Durbin one value at a time,
 * with no double estimates, margins or kernel tables, so the fast functions can be required to
 * match these bit for bit.
 */
#include "encoder/prediction_filter_reference.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/band_table.h"

void spectral_autocorrelation_reference(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]) {
  for (int i = 0; i < FILTER_COEFFICIENT_COUNT; ++i) {
    long double acc = 0.0L;
    for (int j = 0; j + i < n; ++j) acc += static_cast<long double>(x[j]) * static_cast<long double>(x[j + i]);
    r[i] = static_cast<float>(acc);
  }
}

void apply_analysis_filter_reference(int order, const float* a, float* x) {
  const int s = band_first_bin(FILTER_FIRST_BAND);
  // The whole block is copied, so every sum reads unfiltered values and bins 0..s keep their
  // input.
  const std::vector<float> o(x, x + BLOCK_LENGTH);
  for (int j = s + 1; j < BLOCK_LENGTH; ++j) {
    // Bins near s get fewer taps: bin s + 1 uses one tap, which reads only o[s].
    const int taps = std::min(order, j - s);
    long double acc = o[j];
    for (int m = 1; m <= taps; ++m) acc += static_cast<long double>(a[m]) * static_cast<long double>(o[j - m]);
    x[j] = static_cast<float>(acc);
  }
}

double levinson_durbin_reference(const float r[FILTER_COEFFICIENT_COUNT], float k[FILTER_COEFFICIENT_COUNT]) {
  float p[FILTER_COEFFICIENT_COUNT] = {};
  long double err = r[0];
  k[0] = 0.0f;
  for (int i = 1; i <= MAX_FILTER_ORDER; ++i) {
    long double sum = r[i];
    for (int j = 1; j < i; ++j) sum += static_cast<long double>(p[j]) * r[i - j];
    const long double t = -sum;
    k[i] = static_cast<float>(t / err);
    // Every update reads from old, so p[j] and p[i - j] never see each other's new value within
    // one step.
    float old[FILTER_COEFFICIENT_COUNT];
    std::memcpy(old, p, sizeof p);
    for (int j = 1; j < i; ++j) {
      p[j] = static_cast<float>(static_cast<long double>(old[j]) +
                                static_cast<long double>(k[i]) * static_cast<long double>(old[i - j]));
    }
    p[i] = k[i];
    err = err * (1.0L - static_cast<long double>(k[i]) * k[i]);
  }
  return static_cast<double>(static_cast<long double>(r[0]) / err);
}
