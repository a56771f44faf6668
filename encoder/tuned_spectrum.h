// Noise-to-mask allocation of one channel spectrum (the tuned strategy):
// at a noise level t, every band may carry the noise its masking ratio
// allows times 2^(t/2) (t in 1.5 dB steps); its scalefactor is the coarsest
// whose measured quantization noise stays within that, a band the allowance
// covers is left out, unless it is a noise-like high band, which is sent
// as a noise level, or a band coded in the last block that the model still
// hears, which keeps its peak. Then the bits are trimmed without leaving the
// allowances: a band whose codebook is set by a few large values may have
// them clamped at a finer scalefactor, and the scalefactors as a whole take
// the path of fewest bits. The bits of the result are counted exactly.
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
  float rounding = 0.38f;  // rounding offset of the quantizer
  // The allowance of band 0 is this much below the model's (in dB), falling
  // linearly to none in band 24: the model takes most low bands of music
  // for noise and would let them carry as much noise as the high ones.
  double low_band_tilt_db = 7.0;
  // Each band's allowance moved by this much (dB) on top; none by default.
  // A table fitted on the 20 tuning items (bands 18-19 4 dB finer, 22-24
  // 1 to 9 dB coarser) gained 0.66 ODG summed there but lost 0.55 on the
  // held-out items, most of it at 32 kHz, where the same bands lie at
  // other frequencies: it fitted the items, not the ear.
  double band_offset_db[BAND_COUNT] = {};
  // A fully tonal band's allowance is this much above the model's (dB),
  // less as the band is less tonal: the model's tonal offsets (up to 36 dB)
  // ask for more than the sparse spectra of single instruments need.
  double tonal_relief_db = 16.0;
  // The allowed noise of a band is at most this much above either
  // neighbour's (dB; 0: no limit).
  double noise_slope_db = 9.0;
  // The allowed noise of a band rises by at most this much (dB) over the
  // last block's (0: no limit), and by at most attack_noise_rise_db in a
  // block that ends in a sharp attack after near silence: the noise of the
  // block spreads over its whole window, into the quiet before the attack.
  double noise_rise_db = 10.0;
  double attack_noise_rise_db = 2.0;
  // A band's values may be clamped to a smaller codebook's range at up to
  // this many steps finer (0: never).
  int clamp_steps = 4;
  // Each coded band may take up to this many steps finer than its fit when
  // the scalefactor differences saved pay for the values' bits (0: never).
  int scalefactor_steps = 3;
  // Noise bands: from noise_first_band up, a band at least as flat as
  // noise_flatness_db counts as noise-like. Such a band that the allowance
  // covers, with at least noise_fill_min of the allowance in energy, is
  // sent as its noise level (8 bits) rather than left out: the hole of a
  // band left out is heard (and measured) more than a noise of the right
  // level. A coded noise-like band is sent as noise where its allowed SNR
  // is below noise_max_snr (0: never; measured worse at this rate).
  int noise_first_band = 23;
  double noise_flatness_db = -10.0;
  double noise_fill_min = 0.2;
  double noise_max_snr = 0.0;
  // Held bands: a band coded in the last block that the model still hears
  // (energy above its allowance at level 0 and above the quiet floor) is
  // not dropped when the level only just covers it (its energy at most
  // hold_within_db below the allowance): its largest values are kept at
  // the step that gives the peak about its own size. A partial or a voice
  // band that vanishes for a block and comes back is heard as a hole;
  // measured, holding gains most at 64 kbit/s and little at 128. Bands
  // further below their allowance go, so that the level still sets the
  // rate.
  bool hold_bands = true;
  double hold_within_db = 12.0;
  // Bands above this one are left out, without noise.
  int top_band = BAND_COUNT - 1;
};

// What the allocation keeps of one channel from block to block.
struct TunedHistory {
  double allowed[BAND_COUNT] = {};  // allowed noise per band (0: none)
  bool coded[BAND_COUNT] = {};      // band coded with values
};

// One channel of a pair: its spectrum as analysed once per block, the
// per-band fits of the last levels planned and the plan at the last level.
struct TunedChannel {
  // Analysis.
  float magnitude[BLOCK_LENGTH];  // |x|
  float power075[BLOCK_LENGTH];   // |x|^0.75
  float band_peak075[BAND_COUNT];  // largest |x|^0.75 of the band
  double root_sum[BAND_COUNT];     // sum of sqrt|x|, for the first guess of a scalefactor
  double energy[BAND_COUNT];       // sum of x^2
  double mask_ratio[BAND_COUNT];   // allowed noise over energy at level 0
  // The model's quiet floor over the band's energy: 1 and up where the
  // band lies at or below the floor.
  double quiet_ratio[BAND_COUNT];
  bool noise_like[BAND_COUNT];
  bool held[BAND_COUNT];           // kept at its peak when the level covers it
  int finest_sf[BAND_COUNT];       // lowest scalefactor with every magnitude <= 511
  // Fits: the scalefactor found for the band at fit_level.
  int fit_level[BAND_COUNT];
  int fit_sf[BAND_COUNT];
  // Plan at one level.
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];  // NOISE_CODEBOOK for a noise band
  int32_t noise_level[BAND_COUNT];
  int32_t clamp[BAND_COUNT];        // largest magnitude of the band (511: not clamped)
  int32_t quantized[BLOCK_LENGTH];  // magnitudes of coded bands
  int32_t sign[BLOCK_LENGTH];       // +1 / -1
  int bits;                         // exact bits of the channel spectrum syntax
};

// Analyses x[0..1023] (the coefficients as they will be coded) with the
// channel's model state (its masking ratios; power gives the flatness).
// history, when given, holds the channel's last block (its allowed noise
// and coded bands) and receives this block's allowed noise; attack marks a
// block that ends in a sharp attack after near silence. A channel without
// a band above the model's quiet floor is wholly masked (left out at any
// level). Not-a-number coefficients count as 0 and infinite ones as the
// largest float.
void tuned_channel_analyse(const float* x, const PsyState& model, const TunedSpectrumOptions& options,
                           TunedChannel* channel, TunedHistory* history = nullptr, bool attack = false);

// Whether any band of the analysed channel lies above its quiet floor.
bool tuned_channel_audible(const TunedChannel& channel);

// Plans the channel at noise level t (clamped to TUNED_LEVEL_MIN..MAX):
// scalefactors, codebooks, noise levels and quantized values, all within
// the syntax (scalefactor[0] in -100..155, neighbour differences in
// -31..31, magnitudes <= 511). Returns the exact bit count, also kept in
// channel->bits.
int tuned_channel_plan(TunedChannel* channel, int t, const TunedSpectrumOptions& options);

// Writes the channel spectrum syntax of the last plan, and keeps its coded
// bands in history when given.
void tuned_channel_write(const TunedChannel& channel, BitWriter* writer, TunedHistory* history = nullptr);
