// The bit count as first written: every bin quantized at every count and
// every band measured by writing it, field by field, to a scratch writer.
// Slow and plain: the yardstick for the bounded, grouped count.
#pragma once

#include <cstdint>

#include "common/stream_format.h"

// trunc(y) for a count: 0 for NaN and y <= 0, 2^62 from 2^62 on.
int64_t count_value_reference(double y);

// count_channel_bits by its definition: side information by code lengths
// (the precision differences in place of the scalefactor differences), the
// bands of codebooks 1..5 written by encode_band_values_reference with
// every sign +1, raw bands at 1 + c bits per bin, rounded up to the next
// multiple of 8 above.
int count_channel_bits_reference(const float* weighted_magnitude, int g, const int32_t band_precision[BAND_COUNT]);
