#include "decoder/reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/lpc.h"
#include "decoder/reconstruct_reference.h"
#include "tests/test_support.h"

namespace {

class Reconstruct : public ::testing::Test {
 protected:
  NoiseGenerator noise_;  // a new run's generator in every test
};

TEST_F(Reconstruct, DequantizesWithTheSinglePrecisionFourThirds) {
  struct Case {
    int32_t sign;
    int32_t magnitude;
    int32_t scalefactor;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case CASES[] = {
      {1, 1, 0, 1.0f},
      {-1, 1, 0, -1.0f},
      {1, 8, 0, 16.000002f},  // 8^1.3333333730697632, not exactly 16
      {1, 8, 4, 32.000004f},  // scalefactor 4 doubles
      {-1, 8, -4, -8.000001f},
      {1, 1, 2, 1.4142135f},  // 1.5 dB steps: 2^(1/2)
      {1, 0, 0, 0.0f},
      {-1, 0, 40, 0.0f},
      {1, -3, 0, 0.0f},  // negative magnitudes (raw widths > 31) are zero
      {1, std::numeric_limits<int32_t>::min(), 0, 0.0f},
      {1, 1, 155 + 24 * 31, inf},  // largest scalefactor: gain overflows float
      {-1, 1, 155 + 24 * 31, -inf},
      {1, 1, -100 - 24 * 31, 0.0f},  // smallest: gain underflows to 0
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.sign << " " << c.magnitude << " sf " << c.scalefactor);
    EXPECT_EQ(dequantize_value(c.sign, c.magnitude, scalefactor_gain(c.scalefactor)), c.expected);
  }
}

// Every magnitude up to 4096 and random ones up to 2^31 - 1, with both
// signs and a spread of gains, dequantize as the definition does, bin by bin
// in dequantize_spectrum_reference (the payload tests' yardstick) as well.
TEST_F(Reconstruct, DequantizationEqualsItsDefinitionForEveryMagnitude) {
  std::mt19937 rng(21);
  std::vector<int32_t> magnitudes;
  for (int32_t m = -2; m <= 4096; ++m) magnitudes.push_back(m);
  for (int n = 0; n < 2000; ++n) magnitudes.push_back(static_cast<int32_t>(rng() >> 1));
  for (int32_t scalefactor : {-100, -37, 0, 1, 5, 60, 155}) {
    const float gain = scalefactor_gain(scalefactor);
    for (int32_t m : magnitudes) {
      for (int32_t sign : {1, -1}) {
        ASSERT_EQ(dequantize_value(sign, m, gain), dequantize_value_reference(sign, m, gain))
            << "magnitude " << m << " sign " << sign << " scalefactor " << scalefactor;
      }
    }
  }
  ChannelSpectrum s{};
  for (int b = 0; b < BAND_COUNT; ++b) {
    s.codebook[b] = 1 + b % 9;
    s.scalefactor[b] = static_cast<int32_t>(rng() % 200) - 80;
  }
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    // Mostly table magnitudes, some zeros (a negative zero must not come
    // out), some beyond the table and some negative.
    switch (rng() % 8) {
      case 0: s.magnitude[i] = static_cast<int32_t>(rng()); break;
      case 1: s.magnitude[i] = 0; break;
      default: s.magnitude[i] = static_cast<int32_t>(rng() % 700); break;
    }
    s.sign[i] = rng() % 2 ? 1 : -1;
  }
  // Compared bit for bit.
  std::vector<float> x(BLOCK_LENGTH);
  dequantize_spectrum_reference(s, x.data());
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const int b = band_of_bin[i];
    const float expected = dequantize_value_reference(s.sign[i], s.magnitude[i], scalefactor_gain(s.scalefactor[b]));
    ASSERT_EQ(std::memcmp(&x[i], &expected, sizeof expected), 0) << "bin " << i << " magnitude " << s.magnitude[i];
  }
}

// Every scalefactor a stream can carry, and beyond, gives 2^(sf / 4)
// computed in double and rounded to float.
TEST_F(Reconstruct, ScalefactorGainEqualsItsDefinition) {
  for (int32_t sf = -2000; sf <= 2000; ++sf) {
    ASSERT_EQ(scalefactor_gain(sf), static_cast<float>(std::pow(2.0, sf * 0.25))) << sf;
  }
  for (int32_t sf : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(scalefactor_gain(sf), static_cast<float>(std::pow(2.0, sf * 0.25))) << sf;
  }
}

TEST_F(Reconstruct, DequantizeSpectrumSilencesNoiseAndSilentBands) {
  ChannelSpectrum s{};
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    s.magnitude[i] = 1;
    s.sign[i] = -1;
  }
  for (int b = 0; b < BAND_COUNT; ++b) s.codebook[b] = 1;
  s.codebook[3] = -1;  // noise band: zero even with magnitudes present
  s.scalefactor[5] = 4;
  std::vector<float> x(BLOCK_LENGTH, 99.0f);
  dequantize_spectrum_reference(s, x.data());
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const int b = band_of_bin[i];
    const float expected = b == 3 ? 0.0f : (b == 5 ? -2.0f : -1.0f);
    ASSERT_EQ(x[i], expected) << "bin " << i;
  }
}

TEST_F(Reconstruct, NoiseGeneratorIsTheLinearCongruentialSequenceFromStateOne) {
  // rand() after srand(1) of the 32-bit LCG x * 214013 + 2531011, bits 16..30.
  const int32_t EXPECTED[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int32_t e : EXPECTED) EXPECT_EQ(noise_next(&noise_), e);
  noise_reset(&noise_);
  EXPECT_EQ(noise_next(&noise_), 41);
}

TEST_F(Reconstruct, NoiseBandHasTheRootSumSquareOfItsLevel) {
  struct Case {
    int band;
    int32_t level;
  };
  const Case CASES[] = {{1, 8}, {0, 1}, {24, 255}, {12, 100}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << "band " << c.band << " level " << c.level);
    noise_reset(&noise_);
    std::vector<float> x(BLOCK_LENGTH, 7.0f);
    fill_noise_band(&noise_, c.band, c.level, x.data());
    const int first = band_first_bin(c.band), count = band_bin_count(c.band);
    double sum = 0;
    for (int i = first; i < first + count; ++i) sum += static_cast<double>(x[i]) * x[i];
    const double target = std::pow(2.0, c.level / 8.0);
    EXPECT_NEAR(std::sqrt(sum) / target, 1.0, 1e-6);
    // The first draw of a run (41) becomes -16342 before scaling; the
    // remaining draws keep their sign.
    EXPECT_LT(x[first], 0.0f);
    EXPECT_NEAR(x[first] / x[first + 1], -16342.0 / (18467 - 16383), 1e-5);
    // Bins outside the band are untouched.
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      if (i < first || i >= first + count) {
        ASSERT_EQ(x[i], 7.0f) << i;
      }
    }
  }
  // Level 8 on band 1 (5 bins) as the first noise of a run: root-sum-square 2.
  noise_reset(&noise_);
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  fill_noise_band(&noise_, 1, 8, x.data());
  const double values[5] = {-16342, 18467 - 16383, 6334 - 16383, 26500 - 16383, 19169 - 16383};
  double sum = 0;
  for (double v : values) sum += v * v;
  const double scale = 2.0 / static_cast<double>(static_cast<float>(std::sqrt(sum)));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(x[5 + i], static_cast<float>(values[i] * scale)) << i;
}

TEST_F(Reconstruct, MidSideOnlyInFlaggedBands) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-100, 100);
  std::vector<float> a(BLOCK_LENGTH), b(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    a[i] = dist(rng);
    b[i] = band_of_bin[i] == 7 ? 0.0f : dist(rng);
  }
  int32_t flags[BAND_COUNT] = {};
  flags[2] = 1;
  flags[7] = 1;  // B all zero here: A = B = the decoded A
  flags[24] = 1;
  const std::vector<float> a0 = a, b0 = b;
  apply_mid_side(flags, a.data(), b.data());
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    if (flags[band_of_bin[i]]) {
      ASSERT_EQ(a[i], a0[i] + b0[i]) << i;
      ASSERT_EQ(b[i], a0[i] - b0[i]) << i;
    } else {
      ASSERT_EQ(a[i], a0[i]) << i;
      ASSERT_EQ(b[i], b0[i]) << i;
    }
    if (band_of_bin[i] == 7) {
      ASSERT_EQ(a[i], b[i]);
    }
  }
}

TEST_F(Reconstruct, PredictionFilterOfOrderOneRunsAcrossFrequencyFromBin59) {
  ASSERT_EQ(band_first_bin(FILTER_FIRST_BAND), 59);
  float k[2] = {0.0f, reflection_from_q(4)};
  float a[2];
  reflection_to_lpc(1, k, a);
  EXPECT_FLOAT_EQ(a[1], 0.7431448f);

  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1000, 1000);
  std::vector<float> x(BLOCK_LENGTH);
  for (float& v : x) v = dist(rng);
  const std::vector<float> x0 = x;
  apply_prediction_filter(1, a, x.data());

  for (int i = 0; i <= 59; ++i) ASSERT_EQ(x[i], x0[i]) << i;
  EXPECT_EQ(x[60], static_cast<float>(x0[60] - static_cast<double>(a[1]) * x0[59]));
  // Every later bin uses its filtered neighbour: undoing the all-pole filter
  // with the matching FIR filter restores the input.
  for (int j = 61; j < BLOCK_LENGTH; ++j) {
    ASSERT_NEAR(x[j] + static_cast<double>(a[1]) * x[j - 1], x0[j], 1e-3) << j;
  }
}

TEST_F(Reconstruct, PredictionFilterHistoryStopsAtTheFirstBinOfTheRegion) {
  float k[MAX_FILTER_ORDER + 1] = {};
  for (int m = 1; m <= MAX_FILTER_ORDER; ++m) k[m] = reflection_from_q(m % 2 ? 3 : -2);
  float a[MAX_FILTER_ORDER + 1];
  reflection_to_lpc(MAX_FILTER_ORDER, k, a);

  // Huge values below the region would show in bin 61 if its sum reached them.
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  for (int i = 0; i < 59; ++i) x[i] = 1e6f;
  x[59] = 1.0f;
  apply_prediction_filter(MAX_FILTER_ORDER, a, x.data());
  const float x60 = static_cast<float>(0.0 - static_cast<double>(a[1]) * 1.0);
  EXPECT_EQ(x[60], x60);
  const double acc = static_cast<double>(a[1]) * x60 + static_cast<double>(a[2]) * 1.0;
  EXPECT_EQ(x[61], static_cast<float>(0.0 - acc));
  for (int i = 0; i < 59; ++i) ASSERT_EQ(x[i], 1e6f);

  // Order 0 changes nothing.
  std::vector<float> y(BLOCK_LENGTH, 5.0f);
  apply_prediction_filter(0, a, y.data());
  for (float v : y) ASSERT_EQ(v, 5.0f);
}

// ---- The all-pole filter against its definition ----

// Equal bit for bit, except that any two NaNs count as equal (which NaN
// operand an addition passes on follows the compiler's operand order, and
// no output sample depends on it).
bool same_bits(const std::vector<float>& p, const std::vector<float>& q) {
  if (p.size() != q.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::isnan(p[i]) && std::isnan(q[i])) continue;
    if (std::memcmp(&p[i], &q[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// One filter input with the definition's output.
struct FilterCase {
  int order = 0;
  float a[MAX_FILTER_ORDER + 1] = {};
  std::vector<float> input;
  std::vector<float> expected;
};

// Coefficients from quantized reflection coefficients (as streams carry
// them) or random ones; inputs with a wide dynamic range, zeros of both
// signs, runs of zeros, and bins whose input nearly equals the filter's
// prediction (so that x[j] - acc cancels and only the exact sum settles the
// float). Some inputs hold infinities or NaN.
FilterCase make_filter_case(std::mt19937* rng, int trial, int order, int* cancelling) {
  auto uniform = [rng] { return static_cast<double>((*rng)()) / 4294967296.0 * 2.0 - 1.0; };
  FilterCase c;
  c.order = order;
  if (trial % 3 == 0) {
    c.a[0] = 1.0f;
    for (int m = 1; m <= order; ++m) c.a[m] = static_cast<float>(uniform() * 2.0);
  } else {
    float k[MAX_FILTER_ORDER + 1] = {};
    for (int m = 1; m <= order; ++m) k[m] = reflection_from_q(static_cast<int32_t>((*rng)() % 15) - 7);
    reflection_to_lpc(order, k, c.a);
  }
  // Taps beyond the order (stale values of an earlier filter) must not count.
  for (int m = order + 1; m <= MAX_FILTER_ORDER; ++m) c.a[m] = 1000.0f;
  std::vector<float>& x = c.input;
  x.resize(BLOCK_LENGTH);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    const double level = std::pow(10.0, -8.0 * j / BLOCK_LENGTH + 3.0 * uniform());  // -160 dB over the block
    x[j] = static_cast<float>(30000.0 * level * uniform());
    if ((*rng)() % 16 == 0) x[j] = (*rng)() % 2 ? 0.0f : -0.0f;
  }
  if (trial % 5 == 1) std::fill(x.begin() + 300 + (*rng)() % 400, x.end(), 0.0f);
  if (trial % 50 == 7) x[100 + (*rng)() % 900] = (*rng)() % 2 ? INFINITY : NAN;
  // Walk the definition and, at random bins, make the input equal (to
  // float precision) to the prediction from the bins before.
  c.expected = x;
  const int start = 59;
  for (int j = start + 1; j < BLOCK_LENGTH; ++j) {
    const int taps = std::min(order, j - start);
    double acc = 0.0;
    for (int m = 1; m <= taps; ++m) acc += static_cast<double>(c.a[m]) * static_cast<double>(c.expected[j - m]);
    if (trial % 2 == 0 && (*rng)() % 3 == 0) {
      x[j] = static_cast<float>(acc);
      ++*cancelling;
    }
    c.expected[j] = static_cast<float>(static_cast<double>(x[j]) - acc);
  }
  return c;
}

// Every order, alone and paired with every other order: the filter must
// give the definition's bits everywhere.
TEST_F(Reconstruct, PredictionFilterEqualsItsDefinitionBitForBit) {
  std::mt19937 rng(31);
  int cancelling = 0;
  FilterCase previous;
  for (int trial = 0; trial < 600; ++trial) {
    const int order = 1 + trial % MAX_FILTER_ORDER;
    const FilterCase c = make_filter_case(&rng, trial, order, &cancelling);
    std::vector<float> reference = c.input;
    prediction_filter_reference(order, c.a, reference.data());
    ASSERT_TRUE(same_bits(reference, c.expected));
    std::vector<float> x = c.input;
    apply_prediction_filter(order, c.a, x.data());
    ASSERT_TRUE(same_bits(x, c.expected)) << "trial " << trial << " order " << order;

    // Paired with an earlier case of another order (the same order every
    // 17th trial), in both roles.
    const FilterCase& other = trial % 17 == 0 ? c : previous;
    for (SimdLevel level : simd_levels_available()) {
      if (other.input.empty()) break;
      ScopedKernelLevel guard(level);
      std::vector<float> xa = c.input, xb = other.input;
      apply_prediction_filters(c.order, c.a, xa.data(), other.order, other.a, xb.data());
      ASSERT_TRUE(same_bits(xa, c.expected)) << "trial " << trial << " orders " << c.order << ", " << other.order
                                             << " level " << simd_level_name(level);
      ASSERT_TRUE(same_bits(xb, other.expected)) << "trial " << trial << " orders " << c.order << ", "
                                                 << other.order << " level " << simd_level_name(level);
    }
    if (trial % 7 != 0) previous = c;  // pairs of orders further apart than neighbours too
  }
  EXPECT_GT(cancelling, 10000);
}

// Mid/side applies to exactly the bins of flagged bands: random flags and
// values against the bin-by-bin definition through band_of_bin.
TEST_F(Reconstruct, MidSideTouchesExactlyTheFlaggedBands) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 50; ++trial) {
    int32_t flags[BAND_COUNT];
    for (int32_t& f : flags) f = static_cast<int32_t>(rng() % 3) - (trial % 2);  // also -1 and 2 as "set"
    std::vector<float> a(BLOCK_LENGTH), b(BLOCK_LENGTH);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      a[i] = static_cast<float>(static_cast<int32_t>(rng() % 20001) - 10000) / 7.0f;
      b[i] = static_cast<float>(static_cast<int32_t>(rng() % 20001) - 10000) / 3.0f;
    }
    std::vector<float> ea = a, eb = b;
    mid_side_reference(flags, ea.data(), eb.data());
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      std::vector<float> ga = a, gb = b;
      apply_mid_side(flags, ga.data(), gb.data());
      ASSERT_EQ(ga, ea) << trial << " level " << simd_level_name(level);
      ASSERT_EQ(gb, eb) << trial << " level " << simd_level_name(level);
    }
  }
}

}  // namespace
