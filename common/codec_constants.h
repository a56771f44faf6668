// Constants shared by the encoder and the decoder: block geometry, channel
// slots and payload limits of the SV1 stream.
#pragma once

#include <cstdint>

constexpr int BLOCK_LENGTH = 1024;       // samples per channel per block
constexpr int FRAME_LENGTH = 2048;       // one MDCT frame (two blocks)
constexpr int BAND_COUNT = 25;           // critical bands per frame
constexpr int MAX_CHANNELS = 8;          // per-channel state slots
constexpr int PAYLOAD_CAPACITY = 65535;  // payload buffer and largest record
constexpr int MAX_FILTER_ORDER = 16;
constexpr int FILTER_FIRST_BAND = 10;    // band of bin 59
constexpr int SCALEFACTOR_OFFSET = 100;
