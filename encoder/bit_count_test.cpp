#include "encoder/bit_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/cpu_features.h"
#include "common/stream_format.h"
#include "encoder/bit_count_reference.h"
#include "encoder/bit_writer.h"
#include "encoder/entropy_encoder.h"
#include "encoder/quantizer.h"
#include "encoder/rate_control.h"
#include "encoder/rate_control_reference.h"
#include "tests/test_support.h"

namespace {

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(7411u);
  return seed;
}

int first_bin(int b) { return band_first_bin(b); }
int end_bin(int b) { return band_first_bin(b) + band_bin_count(b); }

// Band 24 in codebook 3, every other band silent, all precisions 0: the
// count before rounding is built from code lengths and steered to the
// rounding edges.
TEST(BitCount, CountRoundsUpToTheNextMultipleOf8Above) {
  const int32_t precision[BAND_COUNT] = {};
  const int first = first_bin(24);
  const int n = band_bin_count(24);
  ASSERT_EQ(n, 297);
  const struct {
    int fours, ones;  // bins of value 4 and 1; the rest 0
    int raw, rounded;
  } CASES[] = {{58, 1, 799, 800}, {59, 0, 800, 808}, {59, 1, 801, 808}, {62, 1, 807, 808}, {62, 2, 808, 816}};
  for (const auto& c : CASES) {
    float w[BLOCK_LENGTH] = {};
    for (int k = 0; k < c.fours; ++k) w[first + k] = 4.0f;
    for (int k = 0; k < c.ones; ++k) w[first + c.fours + k] = 1.0f;
    const int raw = SIDE_INFO_BITS + 23 * CODEBOOK_DIFF_CODE[10].length + CODEBOOK_DIFF_CODE[13].length +
                    24 * SCF_DIFF_CODE[31].length + c.fours * CODEBOOK3[11].length +
                    c.ones * CODEBOOK3[8].length + (n - c.fours - c.ones) * CODEBOOK3[7].length;
    ASSERT_EQ(raw, c.raw);
    EXPECT_EQ(count_channel_bits(w, 0, precision), c.rounded) << c.raw;
  }
}

// The count is what encode_side_info and encode_band_values write, plus the
// fixed SIDE_INFO_BITS - 12, with the precision difference coded instead of
// the scalefactor difference, rounded up. Random bands of codebooks 0..9
// at random gains and precisions, measured on a real writer.
TEST(BitCount, CountMatchesTheBitsWritten) {
  std::mt19937 rng(test_seed());
  static uint8_t buf[PAYLOAD_CAPACITY];
  for (int trial = 0; trial < 400; ++trial) {
    const int g = static_cast<int>(rng() % 201) - 80;
    int32_t precision[BAND_COUNT], scalefactor[BAND_COUNT], codebook[BAND_COUNT];
    int32_t q[BLOCK_LENGTH];
    std::vector<int32_t> ones(BLOCK_LENGTH, 1);
    float w[BLOCK_LENGTH];
    const int widest = trial % 2 ? 5 : 9;
    for (int b = 0; b < BAND_COUNT; ++b) {
      precision[b] = static_cast<int32_t>(rng() % 8);
      scalefactor[b] = g - precision[b];
      codebook[b] = static_cast<int32_t>(rng() % (widest + 1));
      const int32_t largest = (1 << codebook[b]) - 1;
      for (int i = first_bin(b); i < end_bin(b); ++i) q[i] = static_cast<int32_t>(rng() % (largest + 1));
      q[first_bin(b) + static_cast<int>(rng() % band_bin_count(b))] = largest;
    }
    const double gain_factor = std::pow(2.0, 0.1875 * g);
    for (int i = 0; i < BLOCK_LENGTH; ++i) w[i] = static_cast<float>(q[i] * gain_factor);

    BitWriter writer = bitwriter_create(buf, PAYLOAD_CAPACITY);
    encode_side_info(&writer, scalefactor, codebook);
    for (int b = 0; b < BAND_COUNT; ++b) {
      if (codebook[b] >= 1) {
        encode_band_values(&writer, codebook[b], q + first_bin(b), ones.data() + first_bin(b), band_bin_count(b));
      }
    }
    int raw = writer.bit_count + SIDE_INFO_BITS - 12;
    for (int b = 1; b < BAND_COUNT; ++b) {
      const int d = precision[b] - precision[b - 1];
      raw += SCF_DIFF_CODE[d + 31].length - SCF_DIFF_CODE[-d + 31].length;
    }
    ASSERT_EQ(count_channel_bits(w, g, precision), raw - raw % 8 + 8) << "trial " << trial;
  }
}

// The step s = 2^(-0.1875 g) stays in double: a weighted magnitude whose
// quantized value lies below a power of two with s in double and on it with
// s rounded to float (or the reverse) is counted as the double-precision
// value, whose codebook number differs.
TEST(BitCount, CountKeepsTheStepInDouble) {
  const int32_t precision[BAND_COUNT] = {};
  const double rounding = static_cast<double>(0.4054f);
  int found = 0;
  for (int g = 1; g < 40 && found < 3; ++g) {
    const double s = std::pow(2.0, -0.1875 * g);
    const double s_single = static_cast<float>(s);
    for (int edge = 4; edge <= 256 && found < 3; edge *= 2) {
      float w = static_cast<float>((edge - rounding) / s);
      for (int k = 0; k < 4; ++k) w = std::nextafter(w, 0.0f);
      for (int k = 0; k < 8; ++k, w = std::nextafter(w, 1e9f)) {
        const int q = static_cast<int>(w * s + rounding);
        const int q_single = static_cast<int>(w * s_single + rounding);
        if (q == q_single) continue;
        float at_g[BLOCK_LENGTH] = {}, exact[BLOCK_LENGTH] = {}, other[BLOCK_LENGTH] = {};
        at_g[0] = w;
        exact[0] = static_cast<float>(q);
        other[0] = static_cast<float>(q_single);
        ASSERT_NE(count_channel_bits(exact, 0, precision), count_channel_bits(other, 0, precision));
        EXPECT_EQ(count_channel_bits(at_g, g, precision), count_channel_bits(exact, 0, precision))
            << "g " << g << " w " << w;
        ++found;
        break;
      }
    }
  }
  EXPECT_EQ(found, 3);
}

// Gains far below min_gain make quantized values beyond 2^31: counted in 64
// bits, each bin at (1 + c) bits, codebook jumps beyond 10 at 20 bits.
TEST(BitCount, CountAtGainsFarBelowMinGain) {
  const int32_t precision[BAND_COUNT] = {};
  float w[BLOCK_LENGTH] = {};
  w[0] = 3.0e9f;  // band 0 only: q = trunc(3e9 + 0.4054) at gain 0
  const int c = 32;  // binary digits of 3e9
  const int raw = SIDE_INFO_BITS + 20 + 23 + 24 + band_bin_count(0) * (1 + c);
  EXPECT_EQ(count_channel_bits(w, 0, precision), raw - raw % 8 + 8);
  // Values at the 2^62 bound and infinite ones count as 63 digits.
  w[0] = INFINITY;
  const int raw_inf = SIDE_INFO_BITS + 20 + 23 + 24 + band_bin_count(0) * (1 + 63);
  EXPECT_EQ(count_channel_bits(w, -300, precision), raw_inf - raw_inf % 8 + 8);
  w[0] = NAN;  // counts as 0
  EXPECT_EQ(count_channel_bits(w, 0, precision), 88);
}

// Random spectra of every loudness, with zeros, negative values, NaN and
// infinities among the weighted magnitudes, at gains from far below to far
// above any search (including gains whose scale underflows to 0 or
// overflows to infinity), and the whole gain search on top.
TEST(BitCount, EqualsFirstWrittenCountAtEveryGain) {
  std::mt19937 rng(test_seed() + 50);
  auto uniform = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  std::vector<float> w(BLOCK_LENGTH);
  int32_t precision[BAND_COUNT];
  for (int trial = 0; trial < 300; ++trial) {
    const double loudness = std::pow(10.0, 6.0 * uniform());
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      const int b = band_of_bin[i];
      w[i] = static_cast<float>(loudness * std::pow(uniform(), 3.0) * std::pow(0.8, b * (trial % 3)));
      if (rng() % 50 == 0) w[i] = 0.0f;
    }
    if (trial % 4 == 1) {
      for (int k = 0; k < 10; ++k) {
        const float specials[] = {-1.0f, -0.0f, NAN, -INFINITY, INFINITY, 3.0e38f};
        w[rng() % BLOCK_LENGTH] = specials[rng() % 6];
      }
    }
    if (trial % 9 == 2) std::fill(w.begin() + first_bin(rng() % BAND_COUNT), w.begin() + end_bin(24), NAN);
    for (int b = 0; b < BAND_COUNT; ++b) precision[b] = static_cast<int32_t>(rng() % 8);
    std::vector<int> gains = {-6000, -5500, -300, 5800, 6000};
    for (int k = 0; k < 24; ++k) gains.push_back(static_cast<int>(rng() % 400) - 150);
    for (int g : gains) {
      const int expected = count_channel_bits_reference(w.data(), g, precision);
      for (SimdLevel level : simd_levels_available()) {
        ScopedKernelLevel guard(level);
        ASSERT_EQ(count_channel_bits(w.data(), g, precision), expected)
            << "trial " << trial << " gain " << g << " " << simd_level_name(level);
      }
    }
    // The search visits the same gains with the same counts (a band of
    // infinities never fits).
    const int min_gain = static_cast<int>(rng() % 200) - 100;
    const int budget = BUDGET_MIN + static_cast<int>(rng() % (BUDGET_MAX - BUDGET_MIN));
    int gain = 0, count = 0;
    auto count_at = [&](int g) { return count_channel_bits_reference(w.data(), g, precision); };
    if (search_global_gain_reference(count_at, min_gain, budget, &gain, &count)) {
      for (SimdLevel level : simd_levels_available()) {
        ScopedKernelLevel guard(level);
        int bits = 0;
        EXPECT_EQ(search_global_gain(w.data(), precision, min_gain, budget, &bits), gain)
            << "trial " << trial << " " << simd_level_name(level);
        EXPECT_EQ(bits, count) << "trial " << trial << " " << simd_level_name(level);
      }
    }
  }
}

// Code length of codebook c's group of values (all signs +1): a triple or
// pair for codebook 1, a pair or single for codebook 2, a single above.
int group_length(int c, const std::vector<int>& v) {
  if (c == 1) {
    return v.size() == 3 ? CODEBOOK1_TRIPLES[9 * (v[0] + 1) + 3 * (v[1] + 1) + (v[2] + 1)].length
                         : CODEBOOK1_PAIRS[3 * (v[0] + 1) + (v[1] + 1)].length;
  }
  if (c == 2) return v.size() == 2 ? CODEBOOK2_PAIRS[7 * (v[0] + 3) + (v[1] + 3)].length : CODEBOOK2_SINGLES[v[0] + 3].length;
  const CodeEntry* table = c == 3 ? CODEBOOK3 : c == 4 ? CODEBOOK4 : CODEBOOK5;
  return table[v[0] + (1 << c) - 1].length;
}

// The group of `size` values of codebook c with the longest (or shortest)
// code; with `top`, among groups holding a value of c binary digits.
std::vector<int> extreme_group(int c, int size, bool longest, bool top) {
  std::vector<int> best, v(size, 0);
  int best_length = longest ? -1 : 1 << 20;
  const int values = 1 << c;
  int combos = 1;
  for (int k = 0; k < size; ++k) combos *= values;
  for (int index = 0; index < combos; ++index) {
    for (int k = 0, x = index; k < size; ++k, x /= values) v[k] = x % values;
    if (top && *std::max_element(v.begin(), v.end()) < values / 2) continue;
    const int length = group_length(c, v);
    if (longest ? length > best_length : length < best_length) {
      best_length = length;
      best = v;
    }
  }
  return best;
}

// Spectra whose bands of codebooks 1..5 hold only their longest (or only
// their shortest) code words at gain 0, searched from min_gain 0 with
// budgets just below, at and above the count there: the search steers by
// that first count exactly as a search that counts every gain in full.
TEST(BitCount, SearchSteersByExtremeCodeLengths) {
  std::mt19937 rng(test_seed() + 52);
  int32_t precision[BAND_COUNT] = {};
  std::vector<float> w(BLOCK_LENGTH);
  for (int trial = 0; trial < 60; ++trial) {
    const bool longest = trial % 2 == 0;
    for (int b = 0; b < BAND_COUNT; ++b) {
      const int c = trial % 3 == 0 ? 1 + b % 5 : 1 + static_cast<int>(rng() % 5);
      const int n = end_bin(b) - first_bin(b);
      std::vector<int> q;
      // encode_band_values' groups: triples then pairs (1), pairs then a
      // single (2), singles (3..5); the first group holds the top value.
      const int triples = c == 1 ? (n % 3 == 0 ? n / 3 : n % 3 == 2 ? (n - 2) / 3 : (n - 4) / 3) : 0;
      while (static_cast<int>(q.size()) < n) {
        const int left = n - static_cast<int>(q.size());
        const int size = c == 1 ? (static_cast<int>(q.size()) < 3 * triples ? 3 : 2) : c == 2 ? std::min(left, 2) : 1;
        const std::vector<int> group = extreme_group(c, size, longest, q.empty());
        q.insert(q.end(), group.begin(), group.end());
      }
      // Weighted magnitudes quantizing to q at gain 0 (scale 1).
      for (int k = 0; k < n; ++k) w[first_bin(b) + k] = static_cast<float>(q[k] + 0.5 - QUANT_ROUNDING);
    }
    const int count = count_channel_bits(w.data(), 0, precision);
    for (int budget : {count - 9, count - 8, count - 1, count, count + 7, count + 8}) {
      int gain = 0, expected = 0;
      auto count_at = [&](int g) { return count_channel_bits(w.data(), g, precision); };
      ASSERT_TRUE(search_global_gain_reference(count_at, 0, budget, &gain, &expected));
      for (SimdLevel level : simd_levels_available()) {
        ScopedKernelLevel guard(level);
        int bits = -1;
        EXPECT_EQ(search_global_gain(w.data(), precision, 0, budget, &bits), gain)
            << "trial " << trial << " budget " << budget << " " << simd_level_name(level);
        EXPECT_EQ(bits, expected) << "trial " << trial << " budget " << budget << " " << simd_level_name(level);
      }
    }
  }
}

// Bands of codebook 1 whose weighted magnitudes sit on the quantizer's
// first step at the counted gain (the smallest float that reaches 1 and
// its neighbours below and above), with NaN among them: counted as the
// first-written count counts them, at gains across the search's range.
TEST(BitCount, ValuesOnTheFirstStep) {
  std::mt19937 rng(test_seed() + 53);
  int32_t precision[BAND_COUNT] = {};
  std::vector<float> w(BLOCK_LENGTH);
  for (int trial = 0; trial < 300; ++trial) {
    const int g = static_cast<int>(rng() % 400) - 150;
    const double s = std::pow(2.0, -0.1875 * g);
    auto reaches = [s](float v) { return count_value_reference(static_cast<double>(v) * s + static_cast<double>(QUANT_ROUNDING)) >= 1; };
    float step = static_cast<float>((1.0 - static_cast<double>(QUANT_ROUNDING)) / s);
    while (!reaches(step)) step = std::nextafter(step, INFINITY);
    while (reaches(std::nextafter(step, 0.0f))) step = std::nextafter(step, 0.0f);
    const float below = std::nextafter(step, 0.0f);
    const float above = std::nextafter(step, INFINITY);
    for (int b = 0; b < BAND_COUNT; ++b) {
      for (int i = first_bin(b); i < end_bin(b); ++i) {
        const uint32_t pick = rng() % 9;
        w[i] = pick < 3 ? below : pick < 5 ? step : pick < 6 ? above : pick < 8 ? 0.0f : NAN;
      }
      w[first_bin(b) + static_cast<int>(rng() % (end_bin(b) - first_bin(b)))] = step;
    }
    for (int b = 0; b < BAND_COUNT; ++b) precision[b] = static_cast<int32_t>(rng() % 8);
    const int expected = count_channel_bits_reference(w.data(), g, precision);
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      ASSERT_EQ(count_channel_bits(w.data(), g, precision), expected)
          << "trial " << trial << " gain " << g << " " << simd_level_name(level);
    }
  }
}

}  // namespace

