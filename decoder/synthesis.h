// Synthesis: inverse MDCT of both channels of a pair, the codec window, and
// overlap-add with the second half of each channel's previous frame, rounded
// and clipped to 16-bit samples.
#pragma once

#include <cstdint>

#include "common/stream_format.h"

// The second half of each channel's last windowed frame, by channel index:
// what one stream carries from frame to frame.
struct OverlapStore {
  float samples[MAX_CHANNELS][BLOCK_LENGTH];
};

// Zeroes every entry: the silence before a stream's first frame.
void overlap_store_clear(OverlapStore* store);

// Rounds half away from zero and clips to -32767..32767; NaN gives -32767.
int16_t round_to_pcm16(double value);

// frame_a, frame_b: float[FRAME_LENGTH] whose first 1024 values are the
// coefficients of channels p and p + 1; clobbered (used as scratch). Writes
// 1024 samples to out_a and out_b and stores the frames' second halves in
// the store's entries p and p + 1. p must be 0..MAX_CHANNELS - 2.
void synthesize_pair(OverlapStore* store, int p, float* frame_a, float* frame_b, int16_t* out_a,
                     int16_t* out_b);
