// Channel-pair frame encoder: turns one block of two channels into one
// payload.
#pragma once

#include <cstdint>

#include "encoder/bit_writer.h"

// Prepares the per-channel state of every slot; called once at start after
// the shared tables are built.
void frame_encoder_init();

// Codes one ChannelPair of one block. samples_a and samples_b hold the
// block's new samples of channels c and c + 1 (count valid, 0..1024); the
// payload bits are appended to writer.
void encode_channel_pair(BitWriter* writer, const int16_t* samples_a, const int16_t* samples_b,
                         int count, int c);
