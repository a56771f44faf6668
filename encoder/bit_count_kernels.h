// Kernels of the bit count, one table per instruction-set level, and the
// pieces the portable code and the kernels share: the count's quantization
// of weighted magnitudes, the code lengths, and the bits of a band's groups
// through code_small_band. Every level gives the portable kernels' counts.
#pragma once

#include <cstdint>

#include "common/code_tables.h"
#include "encoder/band_grouping.h"
#include "encoder/quantizer.h"

// Quantized values are counted below this bound: never reached by a gain
// the search visits for audio, and far inside int64.
constexpr double COUNT_VALUE_LIMIT = 4611686018427387904.0;  // 2^62

// trunc(y) for a count: NaN and negative values as 0, large ones held
// below 2^62.
inline int64_t count_value(double y) {
  if (!(y > 0.0)) return 0;
  if (y >= COUNT_VALUE_LIMIT) return static_cast<int64_t>(COUNT_VALUE_LIMIT);
  return static_cast<int64_t>(y);
}

// count_value(w[i] s + 0.4054) of bins first..end - 1 of a band whose
// largest such value is at most 31 (its codebook number is 1..5), so that
// every value fits: y > 0 truncated, NaN and y <= 0 as 0.
inline void quantize_count_values(const float* w, int first, int end, double s, int32_t* q) {
  for (int i = first; i < end; ++i) q[i] = static_cast<int32_t>(count_value(static_cast<double>(w[i]) * s + QUANT_ROUNDING_DOUBLE));
}

// Code lengths of the five codebooks' tables, as bytes.
struct LengthTables {
  uint8_t triples1[CODEBOOK1_TRIPLES_SIZE];
  uint8_t pairs1[CODEBOOK1_PAIRS_SIZE];
  uint8_t pairs2[CODEBOOK2_PAIRS_SIZE];
  uint8_t singles2[CODEBOOK2_SINGLES_SIZE];
  uint8_t singles3[CODEBOOK3_SIZE];
  uint8_t singles4[CODEBOOK4_SIZE];
  uint8_t singles5[CODEBOOK5_SIZE];
};

inline const LengthTables& length_tables() {
  static const LengthTables tables = [] {
    LengthTables t{};
    for (int i = 0; i < CODEBOOK1_TRIPLES_SIZE; ++i) t.triples1[i] = CODEBOOK1_TRIPLES[i].length;
    for (int i = 0; i < CODEBOOK1_PAIRS_SIZE; ++i) t.pairs1[i] = CODEBOOK1_PAIRS[i].length;
    for (int i = 0; i < CODEBOOK2_PAIRS_SIZE; ++i) t.pairs2[i] = CODEBOOK2_PAIRS[i].length;
    for (int i = 0; i < CODEBOOK2_SINGLES_SIZE; ++i) t.singles2[i] = CODEBOOK2_SINGLES[i].length;
    for (int i = 0; i < CODEBOOK3_SIZE; ++i) t.singles3[i] = CODEBOOK3[i].length;
    for (int i = 0; i < CODEBOOK4_SIZE; ++i) t.singles4[i] = CODEBOOK4[i].length;
    for (int i = 0; i < CODEBOOK5_SIZE; ++i) t.singles5[i] = CODEBOOK5[i].length;
    return t;
  }();
  return tables;
}

// The code_small_band sink that adds up the code words' lengths.
struct CodeLengthSink {
  const LengthTables& t;
  int bits = 0;
  template <GroupTable T>
  void put(int index) {
    if constexpr (T == GroupTable::codebook1_triples) bits += t.triples1[index];
    if constexpr (T == GroupTable::codebook1_pairs) bits += t.pairs1[index];
    if constexpr (T == GroupTable::codebook2_pairs) bits += t.pairs2[index];
    if constexpr (T == GroupTable::codebook2_singles) bits += t.singles2[index];
    if constexpr (T == GroupTable::codebook3) bits += t.singles3[index];
    if constexpr (T == GroupTable::codebook4) bits += t.singles4[index];
    if constexpr (T == GroupTable::codebook5) bits += t.singles5[index];
  }
};

// Bits encode_band_values writes for values q[0..n) (all >= 0, within
// codebook c's range, c 1..5) with every sign +1.
inline int band_code_bits(int c, const int32_t* q, int n) {
  CodeLengthSink sink{length_tables()};
  code_small_band(&sink, c, n, [q](int i) { return q[i]; });
  return sink.bits;
}

struct BitCountKernels {
  // band_maxima of all 25 bands.
  void (*band_maxima)(const float* weighted_magnitude, const int* first, float* maxima);
  // band_code_bits of the count values of bins first..end - 1 of w at scale
  // s, for a band whose codebook number at s is c (1..5). *step_one is
  // scratch shared by the bands of one count, -1 before the first band.
  int (*small_band_bits)(int c, const float* w, int first, int end, double s, float* step_one);
};

extern const BitCountKernels BIT_COUNT_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const BitCountKernels BIT_COUNT_KERNELS_AVX2;
#endif

// The table of the active kernel level.
const BitCountKernels& bit_count_kernels();
