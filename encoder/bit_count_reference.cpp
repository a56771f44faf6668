// The bit count by its definition: every bin quantized, every band of
// codebooks 1..5 measured by writing it field by field.
#include "encoder/bit_count_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/stream_format.h"
#include "encoder/bit_count.h"
#include "encoder/bit_writer.h"
#include "encoder/entropy_encoder.h"
#include "encoder/entropy_encoder_reference.h"

// NaN fails y > 0 and so counts as 0; values from 2^62 on are held at 2^62, so the cast to int64
// never overflows.
int64_t count_value_reference(double y) {
  if (!(y > 0.0)) return 0;
  if (y >= 4611686018427387904.0) return int64_t{1} << 62;
  return static_cast<int64_t>(y);
}

int count_channel_bits_reference(const float* w, int g, const int32_t precision[BAND_COUNT]) {
  // Each gain step scales by 2^-0.1875, kept in double: g = 16 gives s = 2^-3 = 0.125.
  const double s = std::pow(2.0, -0.1875 * g);
  std::vector<int64_t> q(BLOCK_LENGTH);
  int digits[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    int64_t largest = 0;
    for (int i = band_first_bin(b); i < band_first_bin(b) + band_bin_count(b); ++i) {
      q[i] = count_value_reference(static_cast<double>(w[i]) * s + static_cast<double>(QUANT_ROUNDING));
      largest = std::max(largest, q[i]);
    }
    digits[b] = codebook_for_magnitude(largest);
  }
  int count = SIDE_INFO_BITS;
  for (int b = 1; b < BAND_COUNT; ++b) {
    const int d = digits[b] - digits[b - 1];
    // Codebook differences within -10..10 take their code's length; any wider jump is counted as
    // 20 bits.
    count += (d >= -10 && d <= 10) ? CODEBOOK_DIFF_CODE[d + 10].length : 20;
    // Subtracting in int64 keeps the difference of two int32 precisions from overflowing;
    // differences beyond ±31 count as 16 bits.
    const int64_t p = static_cast<int64_t>(precision[b]) - precision[b - 1];
    count += (p >= -31 && p <= 31) ? SCF_DIFF_CODE[p + 31].length : 16;
  }
  std::vector<uint8_t> scratch(512);
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = digits[b];
    const int n = band_bin_count(b);
    if (c >= FIRST_RAW_CODEBOOK) {
      // Raw bands cost 1 + c bits per bin: 4 bins at c = 32 add 4 * 33 = 132 bits.
      count += n * (1 + c);
    } else if (c >= 1) {
      std::vector<int32_t> magnitude(n), ones(n, 1);
      for (int k = 0; k < n; ++k) magnitude[k] = static_cast<int32_t>(q[band_first_bin(b) + k]);
      BitWriter writer = bitwriter_create(scratch.data(), static_cast<int32_t>(scratch.size()));
      encode_band_values_reference(&writer, c, magnitude.data(), ones.data(), n);
      count += writer.bit_count;
    }
  }
  // The count always rises to the next multiple of 8 above: 800 gives 808, and 801 also gives 808.
  return count - count % 8 + 8;
}
