// The state of one stream being encoded: everything the coding stages carry
// from one block to the next (the transform's and the model's history, the
// rate control) and the work space they reuse within a block. A stream
// encoder owns one; separate states code separate streams at the same time.
#pragma once

#include <cstdint>

#include "common/mdct.h"
#include "common/stream_format.h"
#include "encoder/psy_model.h"
#include "encoder/rate_control.h"
#include "encoder/stereo.h"

// As constructed (every array zero) it is the state at the stream start.
// Large: allocate it on the heap.
struct EncoderState {
  MdctHistory mdct_history;             // the transform's previous block of each channel
  PsyState psy[MAX_CHANNELS] = {};      // the model's state of each channel
  // Shared by every channel in coding order; rate_control.settings is the
  // allowance (RateSettings), built-in unless a rate was chosen.
  RateControl rate_control;
  // Work space of one pair, nothing carried from one pair to the next.
  StereoWork stereo = {};               // mid and side states, side-by-side sums
  SpectrumWork spectrum = {};           // encode_channel_spectrum's arrays
  float frame_a[FRAME_LENGTH] = {};     // the pair's spectra (the transform's frames)
  float frame_b[FRAME_LENGTH] = {};
  int32_t ms_flags[BAND_COUNT] = {};
};
