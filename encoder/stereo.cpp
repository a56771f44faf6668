// Stereo masking analysis: mid and side spectra through the band model, the
// 2 dB mid/side test on the left and right thresholds, and the binaural
// correction of the mid and side thresholds of mid/side bands.
#include "encoder/stereo.h"

#include <algorithm>
#include <cmath>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "encoder/psy_model.h"
#include "encoder/stereo_kernels.h"

double binaural_factor(int b) {
  const double x = std::min(b + 0.5, 15.5);
  // 2/31 and pi as single-precision constants, the product in double.
  const double angle =
      x * static_cast<double>(0.06451613f) * static_cast<double>(3.1415927f);
  return std::pow(10.0, 1.25 * (1.0 - std::cos(angle)) - 2.5);
}

namespace {

// binaural_factor of every band, evaluated once.
const double* binaural_table() {
  static const auto table = [] {
    struct {
      double factor[BAND_COUNT];
    } t{};
    for (int b = 0; b < BAND_COUNT; ++b) t.factor[b] = binaural_factor(b);
    return t;
  }();
  return table.factor;
}

// Mid and side spectra of the pair, real and imaginary parts alike:
// (l + r) * 0.5 and (l - r) * 0.5 in double, stored as floats.
void mid_side_spectra_portable(const float* left, const float* right, float* mid, float* side) {
  for (int i = 0; i < 2 * BLOCK_LENGTH; ++i) {
    const double l = left[i];
    const double r = right[i];
    mid[i] = static_cast<float>((l + r) * 0.5);
    side[i] = static_cast<float>((l - r) * 0.5);
  }
}

void mid_side_spectra(const PsyState& left, const PsyState& right, PsyState* mid, PsyState* side) {
  stereo_kernels().mid_side_spectra(left.spectrum, right.spectrum, mid->spectrum, side->spectrum);
}

// The reference's decision (thresholds within 2 dB) and the replacement of
// psy_stereo, once the mid and side states have their thresholds.
void stereo_decision(PsyState* left, PsyState* right, const StereoWork& work, int32_t ms_flags[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    ms_flags[b] = thresholds_within_ratio_limit(left->threshold[b], right->threshold[b]) ? 1 : 0;
  }
  psy_stereo_apply(left, right, work, ms_flags);
}

}  // namespace

const StereoKernels STEREO_KERNELS_PORTABLE = {mid_side_spectra_portable};

const StereoKernels& stereo_kernels() {
#if defined(__x86_64__)
  // No 512-bit version: that level runs the AVX2 one.
  static const StereoKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {&STEREO_KERNELS_PORTABLE, &STEREO_KERNELS_AVX2,
                                                                  &STEREO_KERNELS_AVX2};
#else
  static const StereoKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {&STEREO_KERNELS_PORTABLE, &STEREO_KERNELS_PORTABLE,
                                                                  &STEREO_KERNELS_PORTABLE};
#endif
  return active_kernels(BY_LEVEL);
}

void mid_side_thresholds(const PsyState& left, const PsyState& right, const StereoWork& work, int b, double* mid,
                         double* side) {
  const double f = binaural_table()[b];
  const double min_lr = std::min(static_cast<double>(left.threshold[b]), static_cast<double>(right.threshold[b]));
  const double mt = work.mid.threshold[b];
  const double st = work.side.threshold[b];
  const double mt_new = std::max(mt, std::min(st, f * static_cast<double>(work.side.spread_energy[b])));
  const double st_new = std::max(st, std::min(mt, f * static_cast<double>(work.mid.spread_energy[b])));
  *mid = std::min(min_lr, mt_new);
  *side = std::min(min_lr, st_new);
}

void psy_stereo_apply(PsyState* left, PsyState* right, const StereoWork& work, const int32_t ms_flags[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ms_flags[b] == 0) continue;
    double mid, side;
    mid_side_thresholds(*left, *right, work, b, &mid, &side);
    left->threshold[b] = static_cast<float>(mid);
    right->threshold[b] = static_cast<float>(side);
    left->band_energy[b] = work.mid.band_energy[b];
    right->band_energy[b] = work.side.band_energy[b];
  }
  // Quiet floor on both channels, flagged or not.
  for (int b = 0; b < BAND_COUNT; ++b) {
    const float quiet = quiet_threshold(b);
    left->threshold[b] = std::max(left->threshold[b], quiet);
    right->threshold[b] = std::max(right->threshold[b], quiet);
  }
}

void psy_stereo(PsyState* left, PsyState* right, StereoWork* work, int32_t ms_flags[BAND_COUNT]) {
  mid_side_spectra(*left, *right, &work->mid, &work->side);
  psy_band_threshold(&work->mid);
  psy_band_threshold(&work->side);
  stereo_decision(left, right, *work, ms_flags);
}

void psy_pair_analyse(PsyState* left, PsyState* right, StereoWork* work) {
  psy_channel_spectrum(left);
  psy_channel_spectrum(right);
  mid_side_spectra(*left, *right, &work->mid, &work->side);
  PsyState* const states[4] = {left, right, &work->mid, &work->side};
  psy_band_threshold_quad(states, &work->quad);
}

void psy_pair(PsyState* left, PsyState* right, StereoWork* work, int32_t ms_flags[BAND_COUNT]) {
  psy_pair_analyse(left, right, work);
  stereo_decision(left, right, *work, ms_flags);
}

void mid_side_transform(const int32_t ms_flags[BAND_COUNT], float* a, float* r) {
  // Band by band: band_of_bin is non-decreasing.
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (ms_flags[b] == 0) continue;
    const int end = band_start_bin(b + 1);
    for (int i = band_start_bin(b); i < end; ++i) {
      const float left = a[i];
      const float right = r[i];
      a[i] = (left + right) * 0.5f;
      r[i] = (left - right) * 0.5f;
    }
  }
}
