// Noise-to-mask allocation of one channel spectrum (the tuned strategy):
// at a noise level t, every band may carry the noise its masking ratio
// allows times 2^(t/2) (t in 1.5 dB steps); its scalefactor is the coarsest
// whose measured quantization noise stays within that, a band the allowance
// covers is left out, and noise-like high bands may be sent as a noise
// level instead of values. The bits of the result are counted exactly.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/bit_writer.h"
#include "encoder/psy_model.h"

// Noise levels the allocation takes: far enough to code any band at its
// finest step or to leave out everything.
constexpr int TUNED_LEVEL_MIN = -80;
constexpr int TUNED_LEVEL_MAX = 160;

// Choices of the tuned allocation that the measurements settled.
struct TunedSpectrumOptions {
  float rounding = 0.4054f;       // rounding offset of the quantizer
  // The allowance of band 0 is this much below the model's (in dB), falling
  // linearly to none in band 24: the model takes most low bands of music
  // for noise and would let them carry as much noise as the high ones.
  double low_band_tilt_db = 12.0;
  // A fully tonal band's allowance is this much above the model's (dB),
  // less as the band is less tonal: the model's tonal offsets (up to 36 dB)
  // ask for more than the sparse spectra of single instruments need.
  double tonal_relief_db = 8.0;
  // Bands from high_band_first up may carry high_band_ratio times the
  // noise: the top band's bits serve more where the ear is more sensitive.
  int high_band_first = BAND_COUNT - 1;
  double high_band_ratio = 4.0;
  // The allowed noise of a band is at most this much above either
  // neighbour's (dB; 0: no limit).
  double noise_slope_db = 12.0;
  // The allowed noise of a band rises by at most this much (dB) over the
  // last block's (0: no limit).
  double noise_rise_db = 10.0;
  int noise_first_band = 25;      // noise bands from this band up (25: none)
  double noise_flatness_db = -6;  // a band at least this flat counts as noise-like
  double noise_max_snr = 4.0;     // ... and is sent as noise where the allowed SNR is below this
};

// One channel of a pair: its spectrum as analysed once per block, the
// per-band fits of the last levels planned and the plan at the last level.
struct TunedChannel {
  // Analysis.
  float magnitude[BLOCK_LENGTH];  // |x|
  float power075[BLOCK_LENGTH];   // |x|^0.75
  bool negative[BLOCK_LENGTH];
  float band_peak075[BAND_COUNT];  // largest |x|^0.75 of the band
  double root_sum[BAND_COUNT];     // sum of sqrt|x|, for the first guess of a scalefactor
  double energy[BAND_COUNT];       // sum of x^2
  double mask_ratio[BAND_COUNT];   // allowed noise over energy at level 0
  bool noise_like[BAND_COUNT];
  int finest_sf[BAND_COUNT];       // lowest scalefactor with every magnitude <= 511
  // Fits: the scalefactor found for the band at fit_level.
  int fit_level[BAND_COUNT];
  int fit_sf[BAND_COUNT];
  // Plan at one level.
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];  // NOISE_CODEBOOK for a noise band
  int32_t noise_level[BAND_COUNT];
  int32_t quantized[BLOCK_LENGTH];  // magnitudes of coded bands
  int32_t sign[BLOCK_LENGTH];       // +1 / -1
  int bits;                         // exact bits of the channel spectrum syntax
};

// Analyses x[0..1023] (the coefficients as they will be coded) with the
// channel's model state (its masking ratios; power gives the flatness).
// Not-a-number coefficients count as 0 and infinite ones as the largest
// float.
void tuned_channel_analyse(const float* x, const PsyState& model, const TunedSpectrumOptions& options,
                           TunedChannel* channel, double previous_allowed[BAND_COUNT] = nullptr);

// Plans the channel at noise level t (clamped to TUNED_LEVEL_MIN..MAX):
// scalefactors, codebooks, noise levels and quantized values, all within
// the syntax (scalefactor[0] in -100..155, neighbour differences in
// -31..31, magnitudes <= 511). Returns the exact bit count, also kept in
// channel->bits.
int tuned_channel_plan(TunedChannel* channel, int t, const TunedSpectrumOptions& options);

// Writes the channel spectrum syntax of the last plan.
void tuned_channel_write(const TunedChannel& channel, BitWriter* writer);
