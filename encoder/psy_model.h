// Psychoacoustic model: per channel and block, a Hann-windowed 2048-point FFT
// over the same samples as the MDCT frame, band energies spread across the
// 25 bands, a tonality index from each band's spectral flatness choosing the
// masking offset, normalisation by the spreading gain and the quiet floor.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "common/mdct.h"

// One channel's model state. Powers and thresholds are in units of the
// unscaled FFT of 16-bit sample values (|X[k]|^2).
struct PsyState {
  float history[BLOCK_LENGTH];       // previous block, unwindowed, zero-padded
  float frame[FRAME_LENGTH];         // analysis frame after windowing
  float spectrum[2 * FRAME_LENGTH];  // complex FFT of frame, interleaved; bins < 1024 used
  float power[BLOCK_LENGTH];         // re^2 + im^2 of spectrum bins 0..1023
  float band_energy[BAND_COUNT];     // sum of power over each band
  float spread_energy[BAND_COUNT];   // band_energy spread across bands
  float threshold[BAND_COUNT];       // allowed noise power per band
  // Spectral flatness (dB) of each band whose tonality set its threshold in
  // the last analysis (flatness_known), for other strategies to reuse.
  double flatness_db[BAND_COUNT];
  bool flatness_known[BAND_COUNT];
};

// Work space of psy_band_threshold_quad: the four states' powers, log
// estimates and log steps side by side (bin k of state q at 4 k + q), which
// the vector kernels fill and read within one call.
struct PsyQuadWork {
  alignas(32) float power[4 * BLOCK_LENGTH];
  alignas(32) double logs[4 * BLOCK_LENGTH];
  alignas(32) double sums[4 * BLOCK_LENGTH];
};

// Periodic Hann window: 0 at n = 0, 1 at n = 1024, hann_window[2048 - n] =
// hann_window[n].
extern float hann_window[FRAME_LENGTH];
// Plan for frame length 8192; only its 2048-point FFT tables are used.
extern MdctPlan model_plan;

// Builds hann_window, model_plan and the spreading tables once per process:
// later calls, also from other threads at the same time, return when they
// are built. They are never written again. The states belong to their
// callers (a zero-filled state is a channel's state at the stream start).
void psy_init();

// state: a channel's state; samples: the channel's new block, count valid
// (0..1024), the rest taken as zero (samples may be null when count is 0).
// Fills state->frame (windowed) and moves the new block into its history.
void psy_load_frame(PsyState* state, const int16_t* samples, int count);

// For a state whose frame was just loaded: computes spectrum, then runs
// psy_band_threshold.
void psy_channel_threshold(PsyState* state);

// From spectrum bins 0..1023: power, band_energy, spread_energy and the
// floored threshold. frame and history are not read.
void psy_band_threshold(PsyState* state);

// psy_band_threshold of four states, with the same results; their sums run
// side by side, in work.
void psy_band_threshold_quad(PsyState* const states[4], PsyQuadWork* work);

// The first half of psy_channel_threshold: spectrum from frame.
void psy_channel_spectrum(PsyState* state);

// Per band, the float sums over its bins in increasing order of power[k]
// (the band energy) and of ln(power[k]), each addition of the defined form
// float(double(sum) + term). psy_band_threshold's first step.
void psy_band_sums(const float power[BLOCK_LENGTH], float power_sum[BAND_COUNT], float log_sum[BAND_COUNT]);

// Masking weight of a masker d bands below the target band (d = target -
// masker, -24..24); 0 for |d| >= 4.
float spreading_weight(int d);

// Sum of spreading_weight(i - j) over j = 0..24, accumulated in double: the
// gain that the spreading gives band i. Valid after psy_init.
double spreading_norm_sum(int i);

// Spectral flatness of band b of state->power in dB: 10 log10(geometric
// mean / arithmetic mean). -inf when a bin has zero power, NaN when the
// whole band has zero power.
double psy_band_flatness_db(const PsyState* state, int b);

// Tonality index of a flatness: 0 for a flat band, rising by 1/60 per dB
// below 0, capped at 1 (also for NaN); not clamped from below.
double psy_tonality(double flatness_db);

// float(spread * pow(10, y)): a band's threshold before its normalisation,
// y being the offset times -0.1; the same value whether or not pow is
// called. Valid after psy_init.
float psy_masked_threshold(double spread, double y);
