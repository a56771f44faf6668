// Psychoacoustic model: Hann window and 2048-point FFT per channel, band
// energies spread with a fixed two-slope function, tonality from spectral
// flatness, normalisation by the spreading gain and the quiet floor.
// The single-precision sums are rounded to float after every addition so
// that the thresholds come out bit for bit the same on every platform.
#include "encoder/psy_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "common/band_table.h"

PsyState psy_lr[MAX_CHANNELS];
PsyState psy_ms[MAX_CHANNELS];
float hann_window[FRAME_LENGTH];
MdctPlan model_plan;

namespace {

constexpr int MAX_BAND_DISTANCE = BAND_COUNT - 1;
constexpr int WEIGHT_COUNT = 2 * MAX_BAND_DISTANCE + 1;
constexpr float HANN_STEP = 0.0030679617f;  // 2 pi / 2048 in single precision

// spreading_weight(d) at index d + 24 (the same values as evaluating it on
// every use, at 49 evaluations per process), and the spreading gain of each
// target band; both built by psy_init.
float weight_table[WEIGHT_COUNT];
double norm_sum_table[BAND_COUNT];
// First bin of each band, and one past the last bin at index BAND_COUNT.
int band_start[BAND_COUNT + 1];

float weight_of(int d) { return weight_table[d + MAX_BAND_DISTANCE]; }

}  // namespace

float spreading_weight(int d) {
  const double tx = d >= 0 ? 3.0 * d : 1.5 * d;
  const double u = tx - 0.5;
  const double x = std::min(u * u - 2.0 * u, 0.0);
  const double w = tx + static_cast<double>(0.474f);
  const double y =
      static_cast<double>(15.811389f) + 7.5 * w - 17.5 * std::sqrt(1.0 + w * w);
  if (y < -100.0) return 0.0f;
  return static_cast<float>(std::pow(10.0, (8.0 * x + y) * static_cast<double>(0.1f)));
}

double spreading_norm_sum(int i) { return norm_sum_table[i]; }

void psy_init() {
  build_band_table();
  for (int b = 0; b < BAND_COUNT; ++b) band_start[b] = band_first_bin(b);
  band_start[BAND_COUNT] = BLOCK_LENGTH;
  const double c = HANN_STEP;
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    const int m = n < BLOCK_LENGTH ? n : n - FRAME_LENGTH;
    hann_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(m * c));
  }
  model_plan = mdct_plan_create(4 * FRAME_LENGTH);
  for (int d = -MAX_BAND_DISTANCE; d <= MAX_BAND_DISTANCE; ++d) {
    weight_table[d + MAX_BAND_DISTANCE] = spreading_weight(d);
  }
  for (int i = 0; i < BAND_COUNT; ++i) {
    double sum = 0.0;
    for (int j = 0; j < BAND_COUNT; ++j) sum += static_cast<double>(weight_of(i - j));
    norm_sum_table[i] = sum;
  }
  std::memset(psy_lr, 0, sizeof psy_lr);
  std::memset(psy_ms, 0, sizeof psy_ms);
}

void psy_load_frame(int channel, const int16_t* samples, int count) {
  assert(channel >= 0 && channel < MAX_CHANNELS);
  assert(count >= 0 && count <= BLOCK_LENGTH);
  PsyState& s = psy_lr[channel];
  for (int i = 0; i < BLOCK_LENGTH; ++i) s.frame[i] = s.history[i];
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    s.frame[BLOCK_LENGTH + i] = i < count ? static_cast<float>(samples[i]) : 0.0f;
  }
  for (int i = 0; i < BLOCK_LENGTH; ++i) s.history[i] = s.frame[BLOCK_LENGTH + i];
  for (int n = 0; n < FRAME_LENGTH; ++n) s.frame[n] = s.frame[n] * hann_window[n];
}

void psy_channel_threshold(PsyState* state) {
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    state->spectrum[2 * n] = state->frame[n];
    state->spectrum[2 * n + 1] = 0.0f;
  }
  fft_permute(model_plan, state->spectrum);
  fft_butterflies(model_plan, state->spectrum);
  psy_band_threshold(state);
}

double psy_band_flatness_db(const PsyState* state, int b) {
  const int first = band_start[b];
  const int n = band_start[b + 1] - first;
  // Both sums are single-precision accumulators.
  float power_sum = 0.0f;
  float log_sum = 0.0f;
  for (int k = first; k < first + n; ++k) {
    const double p = state->power[k];
    power_sum = static_cast<float>(static_cast<double>(power_sum) + p);
    log_sum = static_cast<float>(static_cast<double>(log_sum) + std::log(p));
  }
  const double arithmetic = static_cast<double>(power_sum) / n;
  // A zero bin makes log_sum -inf and the geometric mean 0.
  const double geometric = std::exp(static_cast<double>(log_sum) / n);
  return 10.0 * std::log10(geometric / arithmetic);
}

double psy_tonality(double flatness_db) {
  const double alpha = flatness_db * static_cast<double>(-0.016666668f);
  // Written so that NaN (a silent band) also takes the cap.
  if (!(alpha < 1.0)) return 1.0;
  return alpha;
}

void psy_band_threshold(PsyState* state) {
  // Power and band energies.
  for (int b = 0; b < BAND_COUNT; ++b) state->band_energy[b] = 0.0f;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double re = state->spectrum[2 * k];
    const double im = state->spectrum[2 * k + 1];
    state->power[k] = static_cast<float>(re * re + im * im);
    float& energy = state->band_energy[band_of_bin[k]];
    energy = static_cast<float>(static_cast<double>(energy) + static_cast<double>(state->power[k]));
  }

  // Spreading, over every masker band in increasing order.
  for (int i = 0; i < BAND_COUNT; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < BAND_COUNT; ++j) {
      const double term =
          static_cast<double>(weight_of(i - j)) * static_cast<double>(state->band_energy[j]);
      sum = static_cast<float>(static_cast<double>(sum) + term);
    }
    state->spread_energy[i] = sum;
  }

  // Masking offset interpolated between tonal and noise-like maskers.
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double alpha = psy_tonality(psy_band_flatness_db(state, b));
    const double offset_db = alpha * (19.5 + 0.6923076923076923 * b) +
                             (1.0 - alpha) * (6.559999942779541 - 0.11769230769230771 * b);
    const double gain = std::pow(10.0, offset_db * static_cast<double>(-0.1f));
    state->threshold[b] = static_cast<float>(static_cast<double>(state->spread_energy[b]) * gain);
  }

  // Normalisation by the spreading gain, then the quiet floor.
  for (int b = 0; b < BAND_COUNT; ++b) {
    state->threshold[b] =
        static_cast<float>(static_cast<double>(state->threshold[b]) / norm_sum_table[b]);
    state->threshold[b] = std::max(state->threshold[b], quiet_threshold(b));
  }
}
