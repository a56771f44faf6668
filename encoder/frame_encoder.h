// Channel-pair frame encoder: turns one block of two channels into one
// payload.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/rate_control.h"

// Builds the tables the stages read (the transform's and the model's), once
// per process: later calls, also from other threads at the same time,
// return when they are built. Called before the first encode_channel_pair.
void encoder_tables_init();

// What one encode_channel_pair call wrote, for inspection by tests.
struct PairCoding {
  int filter_order[2];
  int32_t filter_q[2][MAX_FILTER_ORDER + 1];  // entries 1..order
  int32_t ms_flags[BAND_COUNT];
  ChannelCoding channel[2];
};

// Codes one ChannelPair of one block of the stream whose state is *state.
// samples_a and samples_b hold the block's new samples of channels c and
// c + 1 (count valid, 0..1024); the payload bits are appended to writer.
// record, when given, receives what was written.
void encode_channel_pair(EncoderState* state, BitWriter* writer, const int16_t* samples_a,
                         const int16_t* samples_b, int count, int c, PairCoding* record = nullptr);
