// Bit count of a channel spectrum at a gain: codebook numbers from the band
// maxima, side information and raw bands from code lengths and widths, the
// bands of codebooks 1..5 bounded from their fewest and most bits per group
// and, where asked, counted exactly by quantizing their weighted magnitudes
// and adding the lengths of the code words code_small_band forms.
#include "encoder/bit_count.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/cpu_features.h"
#include "common/stream_format.h"
#include "encoder/bit_count_kernels.h"

namespace {

constexpr int LONGEST_CODEBOOK_DIFF = 20;  // longest CODEBOOK_DIFF_CODE word
constexpr int LONGEST_SCF_DIFF = 16;       // longest SCF_DIFF_CODE word

// ---- The portable kernels ----

void band_maxima_portable(const float* weighted_magnitude, const int* first, float* maxima) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    float largest = -std::numeric_limits<float>::infinity();
    for (int i = first[b]; i < first[b + 1]; ++i) {
      if (weighted_magnitude[i] > largest) largest = weighted_magnitude[i];
    }
    maxima[b] = largest;
  }
}

int small_band_bits_portable(int c, const float* w, int first, int end, double s, float* step_one) {
  (void)step_one;  // serves the vector kernels only
  int32_t quantized[BLOCK_LENGTH];  // the band's count values, 0..31, at their bins
  quantize_count_values(w, first, end, s, quantized);
  return band_code_bits(c, quantized + first, end - first);
}

#if defined(__x86_64__)
const BitCountKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {&BIT_COUNT_KERNELS_PORTABLE, &BIT_COUNT_KERNELS_AVX2,
                                                           &BIT_COUNT_KERNELS_AVX2};
#else
const BitCountKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {&BIT_COUNT_KERNELS_PORTABLE, &BIT_COUNT_KERNELS_PORTABLE,
                                                           &BIT_COUNT_KERNELS_PORTABLE};
#endif

// codebook_for_magnitude(count_value(y)) without the conversion: for
// 1 <= y < 2^62 the integer part of y has as many binary digits as y's
// binary exponent plus one (biased exponent - 1022); below 1 (and for NaN)
// the count value is 0, from 2^62 on it is 2^62, 63 digits.
inline int count_digits(double y) {
  uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const int digits = static_cast<int>(bits >> 52) - 1022;  // for 1 <= y < 2^62
  return !(y >= 1.0) ? 0 : (y >= COUNT_VALUE_LIMIT ? 63 : digits);
}

// The fewest and most bits of each kind of group codebooks 1..5 write for
// values in their range (signs +1).
// A band of codebook c holds a value of c binary digits (a top value), so
// one of its groups is at least as long as the shortest group with one:
// top_low, the same as low when that group is one of the shortest.
struct GroupBounds {
  int low[FIRST_RAW_CODEBOOK];   // by codebook: triples (1), pairs (2), singles (3..5)
  int high[FIRST_RAW_CODEBOOK];
  int top_low[FIRST_RAW_CODEBOOK];
  int pair_low, pair_high, pair_top_low;        // codebook 1's pairs
  int single_low, single_high, single_top_low;  // codebook 2's singles
};

const GroupBounds& group_bounds() {
  static const GroupBounds bounds = [] {
    const LengthTables& t = length_tables();
    // The shortest and longest of lengths[i] over the indices.
    auto range_of = [](const uint8_t* lengths, const std::vector<int>& indices, int* low, int* high) {
      *low = 255;
      *high = 0;
      for (int i : indices) {
        *low = std::min(*low, static_cast<int>(lengths[i]));
        *high = std::max(*high, static_cast<int>(lengths[i]));
      }
    };
    int unused = 0;
    std::vector<int> triples, pairs1, pairs2, singles2, top_triples, top_pairs1, top_pairs2, top_singles2;
    for (int a = 0; a <= 1; ++a) {
      for (int b = 0; b <= 1; ++b) {
        pairs1.push_back(3 * (a + 1) + (b + 1));
        if (a + b > 0) top_pairs1.push_back(pairs1.back());
        for (int d = 0; d <= 1; ++d) {
          triples.push_back(9 * (a + 1) + 3 * (b + 1) + (d + 1));
          if (a + b + d > 0) top_triples.push_back(triples.back());
        }
      }
    }
    for (int a = 0; a <= 3; ++a) {
      singles2.push_back(a + 3);
      if (a >= 2) top_singles2.push_back(singles2.back());
      for (int b = 0; b <= 3; ++b) {
        pairs2.push_back(7 * (a + 3) + (b + 3));
        if (a >= 2 || b >= 2) top_pairs2.push_back(pairs2.back());
      }
    }
    GroupBounds g{};
    range_of(t.triples1, triples, &g.low[1], &g.high[1]);
    range_of(t.triples1, top_triples, &g.top_low[1], &unused);
    range_of(t.pairs1, pairs1, &g.pair_low, &g.pair_high);
    range_of(t.pairs1, top_pairs1, &g.pair_top_low, &unused);
    range_of(t.pairs2, pairs2, &g.low[2], &g.high[2]);
    range_of(t.pairs2, top_pairs2, &g.top_low[2], &unused);
    range_of(t.singles2, singles2, &g.single_low, &g.single_high);
    range_of(t.singles2, top_singles2, &g.single_top_low, &unused);
    const uint8_t* singles[3] = {t.singles3, t.singles4, t.singles5};
    for (int c = 3; c <= 5; ++c) {
      std::vector<int> values, top_values;
      for (int v = 0; v < (1 << c); ++v) {
        values.push_back(v + (1 << c) - 1);
        if (v >= 1 << (c - 1)) top_values.push_back(values.back());
      }
      range_of(singles[c - 3], values, &g.low[c], &g.high[c]);
      range_of(singles[c - 3], top_values, &g.top_low[c], &unused);
    }
    return g;
  }();
  return bounds;
}

// Lengths of the codebook differences -63..63 (digits are 0..63), the
// longest code word's length outside the table's -10..10.
const int* codebook_diff_lengths() {
  static const auto table = [] {
    struct {
      int length[127];
    } t{};
    for (int d = -63; d <= 63; ++d) {
      t.length[d + 63] = (d >= -CODEBOOK_DIFF_OFFSET && d <= CODEBOOK_DIFF_OFFSET)
                             ? CODEBOOK_DIFF_CODE[d + CODEBOOK_DIFF_OFFSET].length
                             : LONGEST_CODEBOOK_DIFF;
    }
    return t;
  }();
  return table.length + 63;
}

}  // namespace

const BitCountKernels BIT_COUNT_KERNELS_PORTABLE = {band_maxima_portable, small_band_bits_portable};

const BitCountKernels& bit_count_kernels() { return active_kernels(BY_LEVEL); }

// Per band, the bounds on the bits of codebooks 1..5 (index 0: nothing).
struct SmallBandBounds {
  int low[BAND_COUNT][FIRST_RAW_CODEBOOK];
  int high[BAND_COUNT][FIRST_RAW_CODEBOOK];
};

namespace {

void compute_small_band_bounds(const int first[BAND_COUNT + 1], SmallBandBounds* out) {
  const GroupBounds& bounds = group_bounds();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int n = first[b + 1] - first[b];
    out->low[b][0] = 0;
    out->high[b][0] = 0;
    // Codebook 1: the top value in a triple or in a pair, whichever costs less.
    const int triples = codebook1_triples(n);
    const int pairs = (n - 3 * triples + 1) / 2;
    int extra = 1 << 20;
    if (triples > 0) extra = bounds.top_low[1] - bounds.low[1];
    if (pairs > 0) extra = std::min(extra, bounds.pair_top_low - bounds.pair_low);
    out->low[b][1] = triples * bounds.low[1] + pairs * bounds.pair_low + extra;
    out->high[b][1] = triples * bounds.high[1] + pairs * bounds.pair_high;
    // Codebook 2: pairs and a last single.
    extra = 1 << 20;
    if (n >= 2) extra = bounds.top_low[2] - bounds.low[2];
    if (n % 2 == 1) extra = std::min(extra, bounds.single_top_low - bounds.single_low);
    out->low[b][2] = (n / 2) * bounds.low[2] + (n % 2) * bounds.single_low + extra;
    out->high[b][2] = (n / 2) * bounds.high[2] + (n % 2) * bounds.single_high;
    for (int c = 3; c < FIRST_RAW_CODEBOOK; ++c) {
      out->low[b][c] = n * bounds.low[c] + (bounds.top_low[c] - bounds.low[c]);
      out->high[b][c] = n * bounds.high[c];
    }
  }
}

}  // namespace

void band_maxima(const float* weighted_magnitude, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]) {
  bit_count_kernels().band_maxima(weighted_magnitude, first, maxima);
}

int precision_bits(const int32_t band_precision[BAND_COUNT]) {
  int count = 0;
  for (int b = 1; b < BAND_COUNT; ++b) {
    const int64_t p = static_cast<int64_t>(band_precision[b]) - band_precision[b - 1];
    count += (p >= -SCF_DIFF_OFFSET && p <= SCF_DIFF_OFFSET)
                 ? SCF_DIFF_CODE[p + SCF_DIFF_OFFSET].length
                 : LONGEST_SCF_DIFF;
  }
  return count;
}

int silent_channel_bits(const int32_t band_precision[BAND_COUNT]) {
  // Every codebook number 0: 24 differences of 0.
  const int codebook_bits = (BAND_COUNT - 1) * CODEBOOK_DIFF_CODE[CODEBOOK_DIFF_OFFSET].length;
  return rounded_count(SIDE_INFO_BITS + codebook_bits + precision_bits(band_precision));
}

const SmallBandBounds& small_band_bounds() {
  static const SmallBandBounds bounds = [] {
    SmallBandBounds b;
    compute_small_band_bounds(BAND_LAYOUT.start, &b);
    return b;
  }();
  return bounds;
}

void count_fixed_part(const float maxima[BAND_COUNT], const int first[BAND_COUNT + 1], int g, int precision_bits,
                      const SmallBandBounds& bounds, PartialCount* p) {
  p->scale = gain_scale(g);
  for (int b = 0; b < BAND_COUNT; ++b) {
    p->digits[b] = count_digits(static_cast<double>(maxima[b]) * p->scale + QUANT_ROUNDING_DOUBLE);
  }
  const int* diff_length = codebook_diff_lengths();
  int count = SIDE_INFO_BITS + precision_bits;
  for (int b = 1; b < BAND_COUNT; ++b) count += diff_length[p->digits[b] - p->digits[b - 1]];
  int low = 0;
  int high = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = p->digits[b];
    const bool raw = c >= FIRST_RAW_CODEBOOK;
    count += raw ? (first[b + 1] - first[b]) * raw_value_bits(c) : 0;
    const int small = raw ? 0 : c;
    low += bounds.low[b][small];
    high += bounds.high[b][small];
  }
  p->fixed = count;
  p->small_low = low;
  p->small_high = high;
}

int count_small_bands(const float* weighted_magnitude, const int first[BAND_COUNT + 1], const PartialCount& p,
                      BandWeights* weights) {
  const BitCountKernels& kernels = bit_count_kernels();
  float step_one = -1.0f;
  int count = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = p.digits[b];
    if (c < 1 || c >= FIRST_RAW_CODEBOOK) continue;
    if (weights && !weights->ready[b]) weights->fill(b, first);
    count += kernels.small_band_bits(c, weighted_magnitude, first[b], first[b + 1], p.scale, &step_one);
  }
  return count;
}

int count_channel_bits(const float* weighted_magnitude, int g,
                       const int32_t band_precision[BAND_COUNT]) {
  const int* first = BAND_LAYOUT.start;
  float maxima[BAND_COUNT];
  band_maxima(weighted_magnitude, first, maxima);
  const SmallBandBounds& bounds = small_band_bounds();
  PartialCount p;
  count_fixed_part(maxima, first, g, precision_bits(band_precision), bounds, &p);
  return rounded_count(p.fixed + count_small_bands(weighted_magnitude, first, p, nullptr));
}
