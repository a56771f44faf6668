// The rate control's steps as first written: band precision with a pow call
// for every band, the gain search counting every gain it visits in full,
// and the channel coding from the public steps over whole spectra. The
// yardstick for the shortcuts of the rate control.
#pragma once

#include <cstdint>
#include <functional>

#include "common/stream_format.h"
#include "encoder/bit_writer.h"
#include "encoder/rate_control.h"

// compute_band_precision by its definition from the thresholds and band
// energies: v = 10^(1 - threshold / energy) held within 0..10 (NaN as 0),
// precision trunc(float(v) * 0.6643856 + 0.5) held at 7, and a demand of
// ceil(1 + v * 0.33333334) per bin of every band whose energy exceeds its
// threshold. Returns the demand.
int compute_band_precision_reference(const float threshold[BAND_COUNT], const float energy[BAND_COUNT],
                                     int32_t precision[BAND_COUNT]);

// Gains beyond this end search_global_gain_reference: a band of infinities
// never fits.
constexpr int SEARCH_GIVE_UP_GAIN = 2000;

// The gain search by its definition over count_at(g), every gain it visits
// counted in full: from min_gain, binary steps 64 down to 1, then single
// steps up while the count exceeds budget. Sets *gain (raised to min_gain if
// it ended below) and *bits (the last count); false when the climb passed
// SEARCH_GIVE_UP_GAIN.
bool search_global_gain_reference(const std::function<int(int)>& count_at, int min_gain, int budget, int* gain,
                                  int* bits);

// encode_channel_spectrum from the public steps, under the rate control
// state *rc with the channel's model state: every weighted magnitude before
// the search, the whole spectrum quantized after it; *record receives what
// was written.
void encode_channel_spectrum_reference(BitWriter* w, const float* x, const PsyState& model, RateControl* rc,
                                       ChannelCoding* record);
