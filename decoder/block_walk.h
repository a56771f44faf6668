// One block's records without synthesis: where the block ends, from the
// records' length fields, and the noise generator's state after it, from
// reading every payload's syntax as decoding reads it. A parser frames a
// stream with the first and hands a decoder the second to start it at any
// block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/stream_decoder.h"

// The bytes of the records of the block of channels channels that begins at
// in, when they all lie within size bytes; else 0, with *need (when not
// null) set to the fewest bytes, more than size, that the block can take
// by what the first size bytes show.
size_t block_records_bytes(int channels, const uint8_t* in, size_t size, size_t* need);

// Follows walker's noise generator through the whole block of records at
// records (block_records_bytes of them) without reconstructing anything.
void block_walk_noise(StreamDecoder* walker, int channels, const uint8_t* records);
