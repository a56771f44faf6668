// Bit count of one channel spectrum at a gain, as the gain search needs it:
// side information by code lengths, bands of codebooks 1..5 by the lengths
// of the code words code_small_band (the entropy encoder's grouping) forms,
// raw bands at raw_value_bits per bin. A band's codebook number follows from
// its largest weighted magnitude; bounds on the rest often decide a search.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/quantizer.h"

constexpr int SIDE_INFO_BITS = 34;  // fixed part of the bit count

// Estimated bits of a channel spectrum at gain g: side information by code
// lengths, bands of codebooks 1..5 exactly as encode_band_values writes them
// with every sign +1, wider bands at (1 + c) bits per bin; rounded up to the
// next multiple of 8 above the count. Quantized values are counted in 64
// bits, at most 2^62 (NaN or negative weighted magnitudes count as 0); a
// codebook difference outside -10..10 counts 20 bits.
int count_channel_bits(const float* weighted_magnitude, int g,
                       const int32_t band_precision[BAND_COUNT]);

// ---- The count in parts, for the gain search ----
//
// A band's largest quantized value is the count value of its largest
// weighted magnitude: w -> fl(fl(w s) + 0.4054) is non-decreasing for s >= 0
// (correct rounding is monotonic) and so is the truncation, NaN giving 0 as
// every other value at or below 0 does (and where s is 0 or infinite, the
// products 0 s and inf 0 that turn into NaN occur at the maximum exactly
// when every value of the band turns into 0). So only bands whose codebook
// number comes out 1..5 need their values; their bits are first bounded
// from their group counts and the fewest and most bits of a group.

// Largest weighted magnitude of every band, NaN skipped (-inf for a band of
// NaN only).
void band_maxima(const float* weighted_magnitude, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]);

// The side information's bits for the precision differences, the same at
// every gain.
int precision_bits(const int32_t band_precision[BAND_COUNT]);

// Per band and codebook 1..5, the fewest and most bits its values can take.
struct SmallBandBounds;
// The bounds for the band layout (BAND_LAYOUT), built on first use
// (thread-safely) and never written again.
const SmallBandBounds& small_band_bounds();

// The count of one gain in two parts: everything but the bands of codebooks
// 1..5, and bounds on those bands' bits.
struct PartialCount {
  double scale;
  int digits[BAND_COUNT];
  int fixed;       // side information and raw bands
  int small_low;   // bounds on the bits of the bands of codebooks 1..5
  int small_high;
};
void count_fixed_part(const float maxima[BAND_COUNT], const int first[BAND_COUNT + 1], int g, int precision_bits,
                      const SmallBandBounds& bounds, PartialCount* p);

// The exact bits of the bands of codebooks 1..5; with weights, a band's
// weighted magnitudes are filled in when it is first counted.
int count_small_bands(const float* weighted_magnitude, const int first[BAND_COUNT + 1], const PartialCount& p,
                      BandWeights* weights);

// The final rounding: the next multiple of 8 above (non-decreasing).
inline int rounded_count(int count) { return count - count % 8 + 8; }

// The count of a channel whose values all quantize to 0 (the count at a
// gain high enough), which no search can go below: a budget at least this
// large always ends the search.
int silent_channel_bits(const int32_t band_precision[BAND_COUNT]);
