// The reconstruction's stages by their plain definitions, bin by bin: what
// the tests compare the decoder's fast paths against.
#pragma once

#include <cstdint>

#include "decoder/payload.h"

// sign * magnitude^(4/3 in single precision) * gain, the power and the
// products in double, rounded once to float; 0 when magnitude < 1.
float dequantize_value_reference(int32_t sign, int32_t magnitude, float gain);

// All 1024 bins of a channel dequantized band by band with the band's
// scalefactor gain; bins of noise bands and of magnitude < 1 are 0 (noise
// is drawn afterwards). What the payload decoder's coefficients must equal.
void dequantize_spectrum_reference(const ChannelSpectrum& spectrum, float* coefficients);

// A <- A + B, B <- A - B (from the old values, in float) for every bin
// whose band (band_of_bin) has its flag set.
void mid_side_reference(const int32_t* ms_flags, float* a, float* b);

// The all-pole filter across frequency: for every bin j after the region's
// first bin (band_first_bin(FILTER_FIRST_BAND)) in ascending order, the taps
// m = 1 .. min(order, j - first) that stay inside the region summed in
// double from 0 with m ascending, subtracted from x[j] and rounded once.
void prediction_filter_reference(int order, const float* a, float* x);
