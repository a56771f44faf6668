// Stereo masking analysis: per band of a channel pair, mid/side when the left
// and right masking thresholds lie within 2 dB of each other; such bands get
// the mid and side thresholds, corrected for binaural unmasking, and the mid
// and side band energies in place of the left and right ones.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/psy_model.h"

// Power ratio of 2 dB: thresholds this far apart or more stay left/right.
constexpr double MS_RATIO_LIMIT = 1.5849;

// The 2 dB rule: a band whose left and right thresholds (as doubles) lie
// less than MS_RATIO_LIMIT apart may go mid/side.
inline bool thresholds_within_ratio_limit(double lt, double rt) {
  return !(rt >= MS_RATIO_LIMIT * lt || lt >= MS_RATIO_LIMIT * rt);
}

// Binaural unmasking factor of band b (0..24): 10^(1.25 (1 - cos(pi x / 15.5))
// - 2.5) with x = min(b + 0.5, 15.5); about 0.0032 in band 0, 1 from band 15.
double binaural_factor(int b);

// Work space of the stereo analysis of a pair: the mid and side states
// (their history and frame are never used) and the scratch of the four
// states' side-by-side sums. Nothing in it carries from one pair to the
// next.
struct StereoWork {
  PsyState mid;
  PsyState side;
  PsyQuadWork quad;
};

// left, right: the states of the pair's channels, both through
// psy_channel_threshold in this block. Recomputes work->mid and work->side
// from their spectra; sets ms_flags[b] to 1 for a mid/side band, 0
// otherwise. For flagged bands left then holds the mid threshold and band
// energy and right the side ones; every threshold of both channels is
// floored by the threshold in quiet.
void psy_stereo(PsyState* left, PsyState* right, StereoWork* work, int32_t ms_flags[BAND_COUNT]);

// psy_channel_threshold of left and right (frames loaded), then psy_stereo
// (left, right, work, ms_flags), with the same results: the band sums of
// the four states run side by side.
void psy_pair(PsyState* left, PsyState* right, StereoWork* work, int32_t ms_flags[BAND_COUNT]);

// psy_pair in parts, for a coder that decides mid/side by its own rule:
// the analysis (both channels' thresholds and the mid and side states, no
// decision, nothing replaced); the thresholds band b gets as mid/side (the
// binaural correction, capped by the smaller of left and right); and the
// replacement for the bands flagged, with the quiet floor on both channels.
// psy_pair_analyse, flags by the 2 dB rule and psy_stereo_apply are psy_pair.
void psy_pair_analyse(PsyState* left, PsyState* right, StereoWork* work);
void mid_side_thresholds(const PsyState& left, const PsyState& right, const StereoWork& work, int b, double* mid,
                         double* side);
void psy_stereo_apply(PsyState* left, PsyState* right, const StereoWork& work, const int32_t ms_flags[BAND_COUNT]);

// The coder's mid/side transform: for every bin of a band with ms_flags[b]
// set, a, r = a[i], r[i] become (a + r) * 0.5 and (a - r) * 0.5 (each
// rounded to float); other bins are unchanged. The decoder's a = m + s,
// r = m - s restores them.
void mid_side_transform(const int32_t ms_flags[BAND_COUNT], float* a, float* r);
