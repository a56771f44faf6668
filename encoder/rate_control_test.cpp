#include "encoder/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/code_tables.h"
#include "common/stream_format.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "encoder/entropy_encoder.h"
#include "encoder/psy_model.h"
#include "tests/test_support.h"

namespace {

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(7411u);
  return seed;
}

int first_bin(int b) { return band_first_bin(b); }
int end_bin(int b) { return band_first_bin(b) + band_bin_count(b); }

// One channel spectrum read back by the decoder; all its bits are used.
const ChannelSpectrum& parse_spectrum(const BitWriter& w) {
  static ChannelSpectrum spectrum;
  static float coefficients[BLOCK_LENGTH];
  BitWriter copy = w;
  bitwriter_flush(&copy);
  BitReader r = bitreader_create(copy.buffer, copy.byte_count);
  decode_channel_spectrum(&r, &spectrum, coefficients);
  EXPECT_EQ(r.bits_consumed, w.bit_count) << "trailing or missing bits";
  return spectrum;
}

// Quantization of one finite coefficient at scalefactor sf, evaluated
// directly and saturated at 511.
int64_t quantized(float x, int32_t sf) {
  const double y =
      std::pow(std::pow(2.0, -0.25 * sf) * std::fabs(static_cast<double>(x)), 0.75) + static_cast<double>(0.4054f);
  return y >= MAX_MAGNITUDE ? MAX_MAGNITUDE : static_cast<int64_t>(y);
}

// Thresholds and band energies of the model state of `channel`.
void set_model(int channel, const float threshold[BAND_COUNT], const float energy[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    psy_lr[channel].threshold[b] = threshold[b];
    psy_lr[channel].band_energy[b] = energy[b];
  }
}

// Masking ratio m in every band (energy 1, threshold m).
void set_uniform_ratio(int channel, float m) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    t[b] = m;
    e[b] = 1.0f;
  }
  set_model(channel, t, e);
}

// Precisions the model of `channel` gives.
std::vector<int32_t> precisions(int channel) {
  std::vector<int32_t> p(BAND_COUNT);
  static float unused[BLOCK_LENGTH];
  compute_band_precision(channel, unused, p.data());
  return p;
}

class RateControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psy_init();
    rate_control_init();
  }
};

TEST_F(RateControlTest, BandPrecisionAndDemandFollowTheMaskingRatio) {
  struct Case {
    float threshold, energy;
    int precision;
    int demand_per_bin;  // bits per bin over all 1024 bins
  };
  // The documented examples; then both sides of each precision boundary.
  // The boundaries lie at m = 0.009507, 0.082058, 0.169208, 0.278352,
  // 0.424480, 0.646329 and 1.123450, so at the rounded values 0.0821,
  // 0.2784, 0.4245 and 1.1235 the precision is already the lower one.
  const Case CASES[] = {
      {0.01f, 1.0f, 6, 5},    {0.5f, 1.0f, 2, 3},    {1.0f, 1.0f, 1, 0},    {2.0f, 2.0f, 1, 0},
      {0.0094f, 1.0f, 7, 5},  {0.0096f, 1.0f, 6, 5}, {0.0820f, 1.0f, 6, 4}, {0.0822f, 1.0f, 5, 4},
      {0.1691f, 1.0f, 5, 4},  {0.1693f, 1.0f, 4, 4}, {0.2783f, 1.0f, 4, 3}, {0.2785f, 1.0f, 3, 3},
      {0.4244f, 1.0f, 3, 3},  {0.4246f, 1.0f, 2, 3}, {0.6462f, 1.0f, 2, 2}, {0.6464f, 1.0f, 1, 2},
      {1.1234f, 1.0f, 1, 0},  {1.1236f, 1.0f, 0, 0}, {0.0f, 1.0f, 7, 5},    {5.0f, 0.0f, 0, 0},
      // Ratios within an ulp of a boundary, where v rounded to single
      // precision lands on the other side than v in double.
      {0.009506870f, 1.0f, 7, 5}, {0.16920770704746246f, 1.0f, 4, 4}, {0.27835217118263245f, 1.0f, 3, 3},
      // Outside the model's range: both powers 0 (NaN ratio), a negative
      // threshold, infinities.
      {0.0f, 0.0f, 0, 0},     {-1.0f, 1.0f, 7, 0},   {INFINITY, 1.0f, 0, 0},
      {1.0f, INFINITY, 7, 5}, {INFINITY, INFINITY, 0, 0},
  };
  for (const Case& c : CASES) {
    float t[BAND_COUNT], e[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) {
      t[b] = c.threshold;
      e[b] = c.energy;
    }
    set_model(3, t, e);
    int32_t p[BAND_COUNT];
    float x[BLOCK_LENGTH] = {};
    const int demand = compute_band_precision(3, x, p);
    for (int b = 0; b < BAND_COUNT; ++b) ASSERT_EQ(p[b], c.precision) << c.threshold << "/" << c.energy;
    EXPECT_EQ(demand, c.demand_per_bin * BLOCK_LENGTH) << c.threshold << "/" << c.energy;
  }
}

// compute_band_precision against its first-written form (a pow call for
// every band) over masking ratios from 1e-5 to 1e3 in fine steps, denser
// around 0.009 and 1.2, and with zero, infinite, NaN and negative powers.
TEST_F(RateControlTest, BandPrecisionEqualsFirstWrittenForm) {
  std::mt19937 rng(test_seed() + 3);
  std::vector<float> ratios;
  for (int k = -500; k <= 300; ++k) ratios.push_back(static_cast<float>(std::pow(10.0, k / 100.0)));
  for (double edge : {0.009, 1.2}) {
    for (int k = -200; k <= 200; ++k) ratios.push_back(static_cast<float>(edge * (1.0 + k * 1e-7)));
  }
  const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -1.0f, 1e-45f, 3e38f};
  for (size_t start = 0; start < ratios.size(); start += BAND_COUNT) {
    float t[BAND_COUNT], e[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) {
      const float ratio = ratios[std::min(start + b, ratios.size() - 1)];
      e[b] = static_cast<float>(std::ldexp(1.0, static_cast<int>(rng() % 60) - 20));
      t[b] = ratio * e[b];
      if (rng() % 10 == 0) (rng() % 2 ? t[b] : e[b]) = specials[rng() % 8];
    }
    set_model(2, t, e);
    int expected_demand = 0;
    int32_t expected[BAND_COUNT], p[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) {
      const double threshold = t[b];
      const double energy = e[b];
      double v = 10.0 * std::pow(10.0, -(threshold / energy));
      if (!(v >= 0.0)) v = 0.0;
      if (v > 10.0) v = 10.0;
      if (energy / threshold > 1.0) {
        expected_demand += static_cast<int>(std::ceil(1.0 + v * static_cast<double>(0.33333334f))) * band_bin_count(b);
      }
      const double rounded_v = static_cast<float>(v);
      expected[b] = std::min(7, static_cast<int>(std::trunc(rounded_v * static_cast<double>(0.6643856f) + 0.5)));
    }
    EXPECT_EQ(compute_band_precision(2, nullptr, p), expected_demand) << "ratios from " << start;
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(p[b], expected[b]) << t[b] << "/" << e[b];
  }
}

TEST_F(RateControlTest, DemandCountsTheBinsOfDemandingBandsOnly) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = b % 3 == 0 ? 0.01f : 2.0f;  // 5 bits per bin, or none
  }
  set_model(0, t, e);
  int expected = 0;
  for (int b = 0; b < BAND_COUNT; b += 3) expected += 5 * band_bin_count(b);
  int32_t p[BAND_COUNT];
  EXPECT_EQ(compute_band_precision(0, nullptr, p), expected);
}

TEST(MinGain, LowestGainKeepingThePeakWithin511) {
  const struct {
    float peak;
    int maxp;
    int min_gain;
  } CASES[] = {
      {1000000.0f, 0, 32},
      {1000000.0f, 5, 37},
      {0.0f, 7, -100},
      // ceil(...) = -105: the clamp applies to the sum, not to the logarithm.
      {4.694204e-05f, 0, -100},
      {4.694204e-05f, 7, -98},
      // ceil(...) = 153.
      {1.2246052e15f, 0, 153},
      {1.2246052e15f, 7, 155},
      {FLT_MAX, 0, 155},
      {INFINITY, 3, 155},
      {NAN, 3, -100},
      {FLT_MIN, 7, -100},
  };
  for (const auto& c : CASES) EXPECT_EQ(compute_min_gain(c.peak, c.maxp), c.min_gain) << c.peak << " " << c.maxp;
}

TEST(BitBudget, FormulaAndClamps) {
  const struct {
    const char* what;
    int demand;
    int64_t average;
    int64_t reservoir;
    int budget;
  } CASES[] = {
      {"demand at the average, empty reservoir", 3000, 3000, 0, 1331},
      {"first spectrum of a run", 500, 3500, 0, 503},
      {"raised to the minimum", 10, 3000, 0, 275},
      {"no demand", 0, 3000, 50000, 275},
      {"capped at demand + 275", 100, 0, 100000, 375},
      {"capped at reservoir + 1486", 5000, 0, 0, 1486},
      {"no spill at 256000", 1000, 1000, 256000, 1275},
      {"spill of 1 at 256001", 1000, 1000, 256001, 1276},
      {"spill above 256000", 1000, 1000, 257000, 2275},
      {"spill capped at the maximum", 5000, 0, 260000, 8250},
      {"reservoir beyond 32 bits", 5000, 0, int64_t{1} << 40, 8250},
      {"average beyond 32 bits", 3000, int64_t{1} << 40, 0, 275},
      {"negative reservoir", 3000, 3000, -5000, 275},
  };
  for (const auto& c : CASES) EXPECT_EQ(compute_bit_budget(c.demand, c.average, c.reservoir), c.budget) << c.what;
}

// Band 24 in codebook 3, every other band silent, all precisions 0: the
// count before rounding is built from code lengths and steered to the
// rounding edges.
TEST_F(RateControlTest, CountRoundsUpToTheNextMultipleOf8Above) {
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
TEST_F(RateControlTest, CountMatchesTheBitsWritten) {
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
TEST_F(RateControlTest, CountKeepsTheStepInDouble) {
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
TEST_F(RateControlTest, CountAtGainsFarBelowMinGain) {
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

// Noise-like weighted magnitudes. For every gain G* whose count fits a
// budget that every lower gain in reach exceeds (and every higher one fits),
// the search returns exactly G*; for G* of min_gain's parity the binary
// steps end one below and only the climb reaches it.
TEST_F(RateControlTest, SearchFindsTheThresholdGainAndNeverExceedsTheBudget) {
  std::mt19937 rng(test_seed() + 1);
  std::normal_distribution<double> normal(0.0, 1.0);
  int32_t precision[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) precision[b] = static_cast<int32_t>(rng() % 8);
  float w[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const double x = 20000.0 * std::exp(-i / 150.0) * normal(rng);
    w[i] = static_cast<float>(std::pow(std::fabs(x), 0.75) * std::pow(2.0, 0.1875 * precision[band_of_bin[i]]));
  }
  const int g0 = 10;
  std::vector<int> count;  // count[g - (g0 - 127)] for g0 - 127 .. g0 + 128
  for (int g = g0 - 127; g <= g0 + 128; ++g) count.push_back(count_channel_bits(w, g, precision));
  int tested = 0, climbs = 0;
  for (int k = 1; k < static_cast<int>(count.size()); ++k) {
    int highest_above = 0;
    for (size_t j = k; j < count.size(); ++j) highest_above = std::max(highest_above, count[j]);
    int lowest_below = 1 << 30;
    for (int j = 0; j < k; ++j) lowest_below = std::min(lowest_below, count[j]);
    if (lowest_below <= highest_above || highest_above < BUDGET_MIN || highest_above > BUDGET_MAX) continue;
    const int target = g0 - 127 + k;
    int bits = -1;
    EXPECT_EQ(search_global_gain(w, precision, g0, highest_above, &bits), target) << "budget " << highest_above;
    EXPECT_EQ(bits, count[k]);
    ++tested;
    if ((target - g0) % 2 == 0) ++climbs;
  }
  EXPECT_GT(climbs, 5);
  EXPECT_GT(tested, 10);

  // Any budget: the last count fits, and it is the count at the returned
  // gain unless that gain was raised to min_gain.
  for (int budget = BUDGET_MIN; budget <= BUDGET_MAX; budget += 97) {
    int bits = -1;
    const int g = search_global_gain(w, precision, g0, budget, &bits);
    EXPECT_LE(bits, budget);
    EXPECT_GE(g, g0);
    if (g > g0) {
      EXPECT_EQ(bits, count_channel_bits(w, g, precision));
    }
  }
}

TEST(QuantizeSpectrum, PowerLawWithTheRoundingOffset) {
  build_band_table();
  float x[BLOCK_LENGTH] = {};
  int32_t offsets[BAND_COUNT] = {};
  const int b = 10;
  offsets[b] = 4 - 20;  // precision 4 at gain 20: scalefactor 16
  const int i = first_bin(b);
  x[i] = 1000.0f;        // (1000 * 2^-4)^0.75 + 0.4054 = 22.63
  x[i + 1] = -1000.0f;
  x[i + 2] = 0.0f;       // sign +1, magnitude 0
  x[i + 3] = -0.0f;
  x[i + 4] = -0.01f;     // magnitude 0 from a negative coefficient
  x[i + 5] = NAN;
  offsets[3] = 400;      // tiny step: saturates at 511
  x[first_bin(3)] = 1.0e30f;
  x[first_bin(3) + 1] = -INFINITY;
  offsets[5] = -600;     // huge step: 0
  x[first_bin(5)] = FLT_MAX;
  int32_t magnitude[BLOCK_LENGTH], sign[BLOCK_LENGTH], codebook[BAND_COUNT];
  quantize_spectrum(x, offsets, magnitude, sign, codebook);
  const int32_t expected_magnitude[6] = {22, 22, 0, 0, 0, 0};
  const int32_t expected_sign[6] = {1, -1, 1, 1, -1, -1};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(magnitude[i + k], expected_magnitude[k]) << k;
    EXPECT_EQ(sign[i + k], expected_sign[k]) << k;
  }
  EXPECT_EQ(magnitude[first_bin(3)], MAX_MAGNITUDE);
  EXPECT_EQ(magnitude[first_bin(3) + 1], MAX_MAGNITUDE);
  EXPECT_EQ(magnitude[first_bin(5)], 0);
  for (int k = 0; k < BAND_COUNT; ++k) {
    EXPECT_EQ(codebook[k], k == b ? 5 : k == 3 ? 9 : 0) << k;
  }
}

// All-zero coefficients: no search, gain -100, codebooks 0, scalefactor
// -100 - precision, the full credit kept. Band 0 is given precision 0.
TEST_F(RateControlTest, SilentChannel) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = b == 0 ? 0.0f : 1.0f;
    t[b] = b == 0 ? 1.0f : 0.05f * static_cast<float>(b % 9);
  }
  set_model(1, t, e);
  const std::vector<int32_t> p = precisions(1);
  ASSERT_EQ(p[0], 0);
  ASSERT_GT(p[2], 0);
  rate_control.reservoir = 5000;
  const float x[BLOCK_LENGTH] = {};
  uint8_t buf[64];
  BitWriter w = bitwriter_create(buf, sizeof buf);
  encode_channel_spectrum(&w, x, 1);
  EXPECT_EQ(rate_control.reservoir, 5000 + BITS_PER_CHANNEL_BLOCK);
  EXPECT_EQ(rate_control.demand_count, 1);
  const ChannelSpectrum& parsed = parse_spectrum(w);
  for (int b = 0; b < BAND_COUNT; ++b) {
    EXPECT_EQ(parsed.scalefactor[b], -100 - p[b]) << b;
    EXPECT_EQ(parsed.codebook[b], 0) << b;
  }
}

struct ChannelRun {
  ChannelSpectrum parsed;
  int64_t debited;  // bits taken from the reservoir
  int budget;
  int global_gain;  // scalefactor[b] + precision[b], the same for every band
  int min_gain;
};

// Codes x through the shared rate control and reads it back; checks that
// every band's values are the quantization of x at its transmitted
// scalefactor, that codebook numbers follow the rule, and the budget.
ChannelRun code_and_check(const float* x, int channel) {
  const std::vector<int32_t> p = precisions(channel);
  int32_t unused[BAND_COUNT];
  const int demand = compute_band_precision(channel, x, unused);
  const RateControl before = rate_control;
  const int64_t average = (before.demand_total + demand) / (before.demand_count + 1);
  ChannelRun run{};
  run.budget = compute_bit_budget(demand, average, before.reservoir);
  static uint8_t buf[PAYLOAD_CAPACITY];
  BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
  encode_channel_spectrum(&w, x, channel);
  run.parsed = parse_spectrum(w);
  run.debited = before.reservoir + BITS_PER_CHANNEL_BLOCK - rate_control.reservoir;
  EXPECT_EQ(rate_control.demand_total, before.demand_total + demand);
  EXPECT_EQ(rate_control.demand_count, before.demand_count + 1);
  EXPECT_LE(run.debited, run.budget);
  const ChannelSpectrum& s = run.parsed;
  run.global_gain = s.scalefactor[0] + p[0];
  EXPECT_GE(s.scalefactor[0], -100);
  EXPECT_LE(s.scalefactor[0], 155);
  // Unless the gain was raised to min_gain or moved for scalefactor[0], the
  // reservoir pays the count at the transmitted gain.
  float peak = 0.0f;
  static float weighted[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const float v = std::isnan(x[i]) ? 0.0f : std::max(-FLT_MAX, std::min(FLT_MAX, x[i]));
    peak = std::max(peak, std::fabs(v));
    weighted[i] = static_cast<float>(std::pow(std::fabs(static_cast<double>(v)), 0.75) *
                                     std::pow(2.0, 0.1875 * p[band_of_bin[i]]));
  }
  const int maxp = *std::max_element(p.begin(), p.end());
  run.min_gain = compute_min_gain(peak, maxp);
  if (peak > 0.0f && run.global_gain > run.min_gain && s.scalefactor[0] > -100 && s.scalefactor[0] < 155) {
    EXPECT_EQ(run.debited, count_channel_bits(weighted, run.global_gain, p.data()));
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    EXPECT_EQ(s.scalefactor[b] + p[b], run.global_gain) << b;
    int64_t largest = 0;
    for (int i = first_bin(b); i < end_bin(b); ++i) {
      float v = x[i];
      if (std::isnan(v)) v = 0.0f;
      v = std::max(-FLT_MAX, std::min(FLT_MAX, v));
      const int64_t m = quantized(v, s.scalefactor[b]);
      EXPECT_EQ(s.magnitude[i], m) << "bin " << i;
      if (m != 0 || s.codebook[b] >= 6) {
        EXPECT_EQ(s.sign[i], v >= 0.0f ? 1 : -1) << "bin " << i;
      }
      largest = std::max(largest, m);
    }
    EXPECT_EQ(s.codebook[b], codebook_for_magnitude(largest)) << b;
  }
  return run;
}

void random_spectrum(std::mt19937* rng, double level, float* x) {
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    x[i] = static_cast<float>(level * (std::exp(-i / 120.0) + 0.002) * normal(*rng));
  }
}

void random_model(std::mt19937* rng, int channel) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = static_cast<float>((*rng)() % 1500) / 1000.0f;
  }
  set_model(channel, t, e);
}

// A run of channel spectra at mixed levels: each parses back to exactly the
// quantization at its scalefactors, stays within its budget, and the
// reservoir never goes negative.
TEST_F(RateControlTest, ChannelsParseBackToWhatWasQuantized) {
  std::mt19937 rng(test_seed() + 2);
  const double levels[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03};
  float x[BLOCK_LENGTH];
  for (int k = 0; k < 40; ++k) {
    random_model(&rng, k % 2);
    random_spectrum(&rng, levels[k % 5], x);
    code_and_check(x, k % 2);
    ASSERT_GE(rate_control.reservoir, 0);
    if (HasFailure()) return;
  }
}

// One strong coefficient: every gain below min_gain fits the budget, the
// search ends 127 below it and the gain is raised to min_gain, where the
// peak just fits 9 bits.
TEST_F(RateControlTest, IsolatedPeakEndsAtMinGain) {
  set_uniform_ratio(0, 0.3f);
  float x[BLOCK_LENGTH] = {};
  x[2] = -1000.0f;
  const ChannelRun run = code_and_check(x, 0);
  EXPECT_EQ(run.global_gain, run.min_gain);
  EXPECT_EQ(run.parsed.codebook[0], 9);
  // The reservoir pays the last count, taken 127 below min_gain.
  float w[BLOCK_LENGTH] = {};
  w[2] = static_cast<float>(std::pow(1000.0, 0.75) * std::pow(2.0, 0.1875 * 3));
  const std::vector<int32_t> p = precisions(0);
  ASSERT_EQ(p[0], 3);
  EXPECT_EQ(run.debited, count_channel_bits(w, run.min_gain - 127, p.data()));
  EXPECT_GT(run.debited, count_channel_bits(w, run.min_gain, p.data()));
}

// Nearly silent (a few micro-units in band 0) with band 0 at precision 6:
// min_gain is clamped at -100 and every lower gain fits the budget, so
// scalefactor[0] would be -106; the gain moves to -94.
TEST_F(RateControlTest, NearlySilentChannelKeepsScalefactor0InRange) {
  set_uniform_ratio(0, 0.05f);
  ASSERT_EQ(precisions(0)[0], 6);
  float x[BLOCK_LENGTH] = {};
  for (int i = 0; i < band_bin_count(0); ++i) x[i] = static_cast<float>(i - 2) * 3.0e-6f;
  ASSERT_EQ(compute_min_gain(6.0e-6f, 6), -100);
  const ChannelRun run = code_and_check(x, 0);
  EXPECT_EQ(run.parsed.scalefactor[0], -100);
  EXPECT_EQ(run.global_gain, -94);
  EXPECT_GT(run.parsed.codebook[0], 0);
}

// Loud enough that every gain up to 155 exceeds the largest budget, band 0
// at precision 0 and the rest at 7: the search ends above 155 and the gain
// moves down to 155; magnitudes still fit 9 bits.
TEST_F(RateControlTest, VeryLoudChannelKeepsScalefactor0InRange) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = b == 0 ? 2.0f : 0.0f;
  }
  set_model(0, t, e);
  ASSERT_EQ(precisions(0)[0], 0);
  ASSERT_EQ(precisions(0)[1], 7);
  const float level = 1.0e14f;
  float x[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) x[i] = i % 2 ? level : -level;
  const int min_gain = compute_min_gain(level, 7);
  ASSERT_LT(min_gain, 155);
  rate_control.reservoir = 400000;  // budget 8250
  const ChannelRun run = code_and_check(x, 0);
  EXPECT_EQ(run.budget, BUDGET_MAX);
  EXPECT_EQ(run.parsed.scalefactor[0], 155);
  EXPECT_EQ(run.global_gain, 155);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_LE(run.parsed.codebook[b], 9);
}

// Float extremes, infinities and NaN: defined behaviour, a parseable
// spectrum, magnitudes saturated at 511, codebooks within 0..9.
TEST_F(RateControlTest, NonFiniteAndExtremeCoefficients) {
  set_uniform_ratio(0, 0.0f);
  float x[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const float values[] = {FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, 1.0f, 0.0f};
    x[i] = values[i % 7];
  }
  const ChannelRun run = code_and_check(x, 0);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(run.parsed.codebook[b], 9) << b;
}

// Counters beyond the 32-bit range stay exact and the budgets sane.
TEST_F(RateControlTest, ReservoirAndDemandBeyond32Bits) {
  const int64_t start = (int64_t{1} << 31) - 100;
  rate_control.demand_total = start;
  rate_control.demand_count = 1;
  rate_control.reservoir = start;
  std::mt19937 rng(test_seed() + 3);
  random_model(&rng, 0);
  float x[BLOCK_LENGTH];
  random_spectrum(&rng, 30000.0, x);
  int32_t p[BAND_COUNT];
  const int demand = compute_band_precision(0, x, p);
  ASSERT_GT(demand, 100);
  const ChannelRun run = code_and_check(x, 0);
  EXPECT_EQ(rate_control.demand_total, start + demand);
  EXPECT_GT(rate_control.demand_total, int64_t{INT32_MAX});
  EXPECT_EQ(run.budget, BUDGET_MAX);  // the reservoir spills
  EXPECT_GT(run.debited, BUDGET_MIN);

  // A silent channel credits the full 1486 across the 32-bit limit.
  rate_control.reservoir = INT32_MAX - 100;
  const float silent[BLOCK_LENGTH] = {};
  uint8_t buf[64];
  BitWriter w = bitwriter_create(buf, sizeof buf);
  encode_channel_spectrum(&w, silent, 0);
  EXPECT_EQ(rate_control.reservoir, int64_t{INT32_MAX} - 100 + BITS_PER_CHANNEL_BLOCK);
}

// ---- The 0.75 power law against pow ----

float weighted_by_definition(double magnitude, double factor) {
  return static_cast<float>(std::pow(magnitude, 0.75) * factor);
}

int32_t quantized_by_definition(double v) {
  const double y = std::pow(v, 0.75) + static_cast<double>(QUANT_ROUNDING);
  if (y >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;
  if (y > 0.0) return static_cast<int32_t>(y);
  return 0;
}

bool same_float_bits(float p, float q) { return std::memcmp(&p, &q, sizeof p) == 0 || (p != p && q != q); }

// Float magnitudes across every binade (a stride through all bit patterns)
// with every precision's factor, and magnitudes whose weighted value lies
// within about 2^-52 of a rounding boundary between two floats, where only
// pow's own value decides.
TEST(PowerLaw, WeightedMagnitudeEqualsPowDefinition) {
  std::mt19937 rng(test_seed() + 40);
  for (int p = 0; p <= MAX_BAND_PRECISION; ++p) {
    const double factor = std::pow(2.0, 0.1875 * p);
    for (uint32_t bits = 0; bits < 0x7F800000u; bits += 65521u) {
      float f;
      std::memcpy(&f, &bits, sizeof f);
      ASSERT_TRUE(same_float_bits(weighted_magnitude(f, factor), weighted_by_definition(f, factor)))
          << "magnitude " << f << " precision " << p;
    }
    for (int n = 0; n < 20000; ++n) {
      // A float w and its successor; their midpoint is exact in double.
      const float w = static_cast<float>(std::ldexp(1.0 + (rng() % (1u << 23)) / 8388608.0, static_cast<int>(rng() % 80) - 40));
      const double midpoint = (static_cast<double>(w) + static_cast<double>(std::nextafter(w, INFINITY))) / 2.0;
      const double magnitude = static_cast<double>(std::pow(static_cast<long double>(midpoint) / factor, 4.0L / 3.0L));
      for (double m : {magnitude, std::nextafter(magnitude, 0.0), std::nextafter(magnitude, INFINITY)}) {
        ASSERT_TRUE(same_float_bits(weighted_magnitude(m, factor), weighted_by_definition(m, factor)))
            << "magnitude " << m << " precision " << p;
      }
    }
  }
  for (double m : {0.0, static_cast<double>(INFINITY), static_cast<double>(FLT_MAX), static_cast<double>(FLT_TRUE_MIN)}) {
    EXPECT_TRUE(same_float_bits(weighted_magnitude(m, 1.0), weighted_by_definition(m, 1.0))) << m;
  }
  EXPECT_TRUE(std::isnan(weighted_magnitude(NAN, 1.0)));
}

// Values whose y = v^0.75 + 0.4054 lies on, just below or just above every
// integer up to beyond the saturation point, random values, and the
// special ones.
TEST(PowerLaw, QuantizedMagnitudeEqualsPowDefinition) {
  std::mt19937 rng(test_seed() + 41);
  const long double rounding = static_cast<double>(QUANT_ROUNDING);
  for (int m = 1; m <= MAX_MAGNITUDE + 8; ++m) {
    const double v = static_cast<double>(std::pow(static_cast<long double>(m) - rounding, 4.0L / 3.0L));
    double below = v, above = v;
    for (int step = 0; step < 6; ++step) {
      for (double x : {below, above}) {
        ASSERT_EQ(quantized_magnitude(x), quantized_by_definition(x)) << "v " << x << " near " << m;
      }
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, INFINITY);
    }
  }
  for (int n = 0; n < 200000; ++n) {
    const double v = std::ldexp(static_cast<double>(rng()) / 4294967296.0, static_cast<int>(rng() % 40) - 20);
    ASSERT_EQ(quantized_magnitude(v), quantized_by_definition(v)) << "v " << v;
  }
  for (double v : {0.0, -0.0, 1e300, static_cast<double>(INFINITY), static_cast<double>(FLT_MAX) * 1e8}) {
    EXPECT_EQ(quantized_magnitude(v), quantized_by_definition(v)) << v;
  }
  EXPECT_EQ(quantized_magnitude(NAN), 0);
  EXPECT_EQ(quantized_magnitude(-1.0), 0);
}

// ---- The bit count against its first-written form ----

int64_t reference_count_value(double y) {
  if (!(y > 0.0)) return 0;
  if (y >= 4611686018427387904.0) return int64_t{1} << 62;
  return static_cast<int64_t>(y);
}

// count_channel_bits as first written: every bin quantized at every count,
// bands measured by writing their values to a scratch writer.
int reference_count_channel_bits(const float* w, int g, const int32_t precision[BAND_COUNT]) {
  const double s = std::pow(2.0, -0.1875 * g);
  std::vector<int64_t> q(BLOCK_LENGTH);
  int digits[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    int64_t largest = 0;
    for (int i = first_bin(b); i < end_bin(b); ++i) {
      q[i] = reference_count_value(static_cast<double>(w[i]) * s + static_cast<double>(QUANT_ROUNDING));
      largest = std::max(largest, q[i]);
    }
    digits[b] = codebook_for_magnitude(largest);
  }
  int count = SIDE_INFO_BITS;
  for (int b = 1; b < BAND_COUNT; ++b) {
    const int d = digits[b] - digits[b - 1];
    count += (d >= -10 && d <= 10) ? CODEBOOK_DIFF_CODE[d + 10].length : 20;
    const int64_t p = static_cast<int64_t>(precision[b]) - precision[b - 1];
    count += (p >= -31 && p <= 31) ? SCF_DIFF_CODE[p + 31].length : 16;
  }
  std::vector<uint8_t> scratch(512);
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = digits[b];
    const int n = end_bin(b) - first_bin(b);
    if (c >= FIRST_RAW_CODEBOOK) {
      count += n * (1 + c);
    } else if (c >= 1) {
      std::vector<int32_t> magnitude(n), ones(n, 1);
      for (int k = 0; k < n; ++k) magnitude[k] = static_cast<int32_t>(q[first_bin(b) + k]);
      BitWriter writer = bitwriter_create(scratch.data(), static_cast<int32_t>(scratch.size()));
      encode_band_values(&writer, c, magnitude.data(), ones.data(), n);
      count += writer.bit_count;
    }
  }
  return count - count % 8 + 8;
}

// Random spectra of every loudness, with zeros, negative values, NaN and
// infinities among the weighted magnitudes, at gains from far below to far
// above any search (including gains whose scale underflows to 0 or
// overflows to infinity), and the whole gain search on top.
TEST(BitCount, EqualsFirstWrittenCountAtEveryGain) {
  build_band_table();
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
      const int expected = reference_count_channel_bits(w.data(), g, precision);
      for (bool simd : {true, false}) {
        set_simd_kernels(simd);
        ASSERT_EQ(count_channel_bits(w.data(), g, precision), expected)
            << "trial " << trial << " gain " << g << " simd " << simd;
      }
      set_simd_kernels(true);
    }
    // The search visits the same gains with the same counts.
    const int min_gain = static_cast<int>(rng() % 200) - 100;
    const int budget = BUDGET_MIN + static_cast<int>(rng() % (BUDGET_MAX - BUDGET_MIN));
    int g = min_gain;
    int step = FIRST_GAIN_STEP;
    int count = 0;
    for (;;) {
      count = reference_count_channel_bits(w.data(), g, precision);
      step /= 2;
      if (step == 0) {
        if (count <= budget) break;
        step = 1;
        g += 1;
      } else {
        g = count > budget ? g + step : g - step;
      }
      if (g > 2000) break;  // a band of infinities never fits
    }
    if (g <= 2000) {
      int bits = 0;
      EXPECT_EQ(search_global_gain(w.data(), precision, min_gain, budget, &bits), std::max(g, min_gain));
      EXPECT_EQ(bits, count);
    }
  }
}

// ---- Vector and portable quantization paths ----

// quantize_spectrum with the vector kernels on and off, and against
// quantized_magnitude bin by bin: spectra of every level with zeros of both
// signs, NaN, infinities and the largest floats, at offsets from -160 to 60.
TEST(QuantizeKernels, VectorAndPortableQuantizationAgree) {
  build_band_table();
  std::mt19937 rng(test_seed() + 70);
  std::vector<float> x(BLOCK_LENGTH);
  for (int trial = 0; trial < 300; ++trial) {
    const double level = std::pow(10.0, static_cast<double>(rng() % 12) - 2.0);
    for (float& v : x) v = static_cast<float>(level * (static_cast<double>(rng()) / 2147483648.0 - 1.0));
    for (int k = 0; k < 12; ++k) {
      const float specials[] = {0.0f, -0.0f, NAN, -NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_TRUE_MIN};
      x[rng() % BLOCK_LENGTH] = specials[rng() % 9];
    }
    int32_t offsets[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) offsets[b] = static_cast<int32_t>(rng() % 220) - 160;
    int32_t magnitude[2][BLOCK_LENGTH], sign[2][BLOCK_LENGTH], codebook[2][BAND_COUNT];
    for (int simd = 0; simd < 2; ++simd) {
      set_simd_kernels(simd == 1);
      quantize_spectrum(x.data(), offsets, magnitude[simd], sign[simd], codebook[simd]);
    }
    set_simd_kernels(true);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      const double scale = std::pow(2.0, 0.25 * offsets[band_of_bin[i]]);
      ASSERT_EQ(magnitude[0][i], quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])))) << i;
      ASSERT_EQ(magnitude[1][i], magnitude[0][i]) << "trial " << trial << " bin " << i << " x " << x[i];
      ASSERT_EQ(sign[0][i], x[i] >= 0.0f ? 1 : -1) << i;
      ASSERT_EQ(sign[1][i], sign[0][i]) << "trial " << trial << " bin " << i << " x " << x[i];
    }
    for (int b = 0; b < BAND_COUNT; ++b) ASSERT_EQ(codebook[1][b], codebook[0][b]) << b;
  }
}

// Whole channel spectra through the rate control (weighted magnitudes, gain
// search, quantization, writing) give the same bits, records and reservoir
// with the vector kernels on and off.
TEST(QuantizeKernels, VectorAndPortableChannelCodingAgree) {
  build_band_table();
  psy_init();
  std::mt19937 rng(test_seed() + 71);
  const double levels[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03, 1e-30};
  std::vector<float> x(BLOCK_LENGTH);
  std::vector<uint8_t> bytes[2];
  std::vector<int32_t> records[2];
  RateControl end_state[2];
  for (int simd = 0; simd < 2; ++simd) {
    set_simd_kernels(simd == 1);
    rng.seed(test_seed() + 71);
    rate_control_init();
    static uint8_t buf[PAYLOAD_CAPACITY];
    for (int k = 0; k < 60; ++k) {
      random_model(&rng, 0);
      random_spectrum(&rng, levels[k % 6], x.data());
      if (k % 7 == 3) x[rng() % BLOCK_LENGTH] = k % 2 ? NAN : INFINITY;
      BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
      ChannelCoding record;
      encode_channel_spectrum(&w, x.data(), 0, &record);
      bitwriter_flush(&w);
      bytes[simd].insert(bytes[simd].end(), buf, buf + w.byte_count);
      records[simd].insert(records[simd].end(), record.magnitude, record.magnitude + BLOCK_LENGTH);
      records[simd].insert(records[simd].end(), record.sign, record.sign + BLOCK_LENGTH);
      records[simd].insert(records[simd].end(), record.scalefactor, record.scalefactor + BAND_COUNT);
    }
    end_state[simd] = rate_control;
  }
  set_simd_kernels(true);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(records[0], records[1]);
  EXPECT_EQ(end_state[0].reservoir, end_state[1].reservoir);
}

}  // namespace

namespace {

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

}  // namespace

// Spectra whose bands of codebooks 1..5 hold only their longest (or only
// their shortest) code words at gain 0, searched from min_gain 0 with
// budgets just below, at and above the count there: the search steers by
// that first count exactly as a search that counts every gain in full.
TEST(BitCount, SearchSteersByExtremeCodeLengths) {
  build_band_table();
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
      int g = 0, step = FIRST_GAIN_STEP, expected = 0;
      for (;;) {
        expected = count_channel_bits(w.data(), g, precision);
        step /= 2;
        if (step == 0) {
          if (expected <= budget) break;
          step = 1;
          g += 1;
        } else {
          g = expected > budget ? g + step : g - step;
        }
      }
      for (bool simd : {true, false}) {
        set_simd_kernels(simd);
        int bits = -1;
        EXPECT_EQ(search_global_gain(w.data(), precision, 0, budget, &bits), std::max(g, 0))
            << "trial " << trial << " budget " << budget << " simd " << simd;
        EXPECT_EQ(bits, expected) << "trial " << trial << " budget " << budget;
      }
      set_simd_kernels(true);
    }
  }
}

namespace {

// encode_channel_spectrum as first written, from the public steps: every
// weighted magnitude before the search, the whole spectrum quantized after.
void reference_channel_coding(BitWriter* w, const float* x, int channel, RateControl* rc, ChannelCoding* record) {
  std::vector<float> c(BLOCK_LENGTH), weighted(BLOCK_LENGTH);
  float peak = 0.0f;
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    c[i] = std::isnan(x[i]) ? 0.0f : std::max(-FLT_MAX, std::min(FLT_MAX, x[i]));
    peak = std::max(peak, std::fabs(c[i]));
  }
  int32_t precision[BAND_COUNT];
  const int demand = compute_band_precision(channel, c.data(), precision);
  const int maxp = *std::max_element(precision, precision + BAND_COUNT);
  rc->demand_total += demand;
  rc->demand_count += 1;
  const int min_gain = compute_min_gain(peak, maxp);
  const int budget = compute_bit_budget(demand, rc->demand_total / rc->demand_count, rc->reservoir);
  int gain = min_gain;
  int bits = 0;
  if (peak > 0.0f) {
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      weighted[i] = weighted_magnitude(std::fabs(static_cast<double>(c[i])),
                                       std::pow(2.0, 0.1875 * precision[band_of_bin[i]]));
    }
    gain = search_global_gain(weighted.data(), precision, min_gain, budget, &bits);
  }
  rc->reservoir += BITS_PER_CHANNEL_BLOCK - bits;
  gain = std::clamp(gain, -100 + precision[0], 155 + precision[0]);
  int32_t offsets[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    offsets[b] = precision[b] - gain;
    record->scalefactor[b] = gain - precision[b];
  }
  quantize_spectrum(c.data(), offsets, record->magnitude, record->sign, record->codebook);
  encode_side_info(w, record->scalefactor, record->codebook);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (record->codebook[b] >= 1) {
      encode_band_values(w, record->codebook[b], record->magnitude + first_bin(b), record->sign + first_bin(b),
                         end_bin(b) - first_bin(b));
    }
  }
}

}  // namespace

// Whole channel spectra against the first-written steps, with the vector
// kernels on and off: spectra of every level, with silent bands, bands only
// a few bins of which carry anything (quantizing to nothing at most gains),
// single loud bins, NaN and infinities; the same bits, record and rate
// control state, channel after channel.
TEST(ChannelCoding, EqualsFirstWrittenSteps) {
  build_band_table();
  psy_init();
  for (int simd = 0; simd < 2; ++simd) {
    set_simd_kernels(simd == 1);
    std::mt19937 rng(test_seed() + 72);
    rate_control_init();
    RateControl reference_state = rate_control;
    std::vector<float> x(BLOCK_LENGTH);
    static uint8_t buf[PAYLOAD_CAPACITY], ref[PAYLOAD_CAPACITY];
    const double levels[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03, 1e-30, 1e30};
    for (int k = 0; k < 150; ++k) {
      random_model(&rng, 0);
      random_spectrum(&rng, levels[k % 7], x.data());
      for (int b = 0; b < BAND_COUNT; ++b) {
        const uint32_t kind = rng() % 4;
        for (int i = first_bin(b); i < end_bin(b); ++i) {
          if (kind == 0) x[i] = 0.0f;                                // silent band
          if (kind == 1 && rng() % 8 != 0) x[i] *= 1e-4f;            // a few bins carry the band
        }
      }
      if (k % 5 == 1) x[rng() % BLOCK_LENGTH] = static_cast<float>(levels[rng() % 7] * 100.0);
      if (k % 11 == 3) x[rng() % BLOCK_LENGTH] = k % 2 ? NAN : -INFINITY;
      BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
      BitWriter v = bitwriter_create(ref, PAYLOAD_CAPACITY);
      ChannelCoding record, expected;
      encode_channel_spectrum(&w, x.data(), 0, &record);
      reference_channel_coding(&v, x.data(), 0, &reference_state, &expected);
      ASSERT_EQ(w.bit_count, v.bit_count) << "spectrum " << k << " simd " << simd;
      ASSERT_EQ(0, std::memcmp(buf, ref, w.byte_count)) << "spectrum " << k << " simd " << simd;
      ASSERT_EQ(w.accumulator, v.accumulator) << "spectrum " << k;
      ASSERT_EQ(0, std::memcmp(record.magnitude, expected.magnitude, sizeof record.magnitude)) << "spectrum " << k;
      ASSERT_EQ(0, std::memcmp(record.sign, expected.sign, sizeof record.sign)) << "spectrum " << k;
      ASSERT_EQ(0, std::memcmp(record.codebook, expected.codebook, sizeof record.codebook)) << "spectrum " << k;
      ASSERT_EQ(0, std::memcmp(record.scalefactor, expected.scalefactor, sizeof record.scalefactor)) << "spectrum " << k;
      ASSERT_EQ(rate_control.reservoir, reference_state.reservoir) << "spectrum " << k;
      ASSERT_EQ(rate_control.demand_total, reference_state.demand_total) << "spectrum " << k;
    }
  }
  set_simd_kernels(true);
}

// A band whose largest |x| lands next to the quantizer's first step at the
// final gain (the step lies between 0.4999 and 0.5001 times 2^(-o/4)):
// coded as the first-written steps code it, for values just below, at and
// just above the step.
TEST(ChannelCoding, LargestValueAtTheFirstStep) {
  build_band_table();
  psy_init();
  ASSERT_EQ(quantized_magnitude(0.4999), 0);
  ASSERT_EQ(quantized_magnitude(0.5001), 1);
  std::mt19937 rng(test_seed() + 73);
  std::vector<float> x(BLOCK_LENGTH);
  static uint8_t buf[PAYLOAD_CAPACITY], ref[PAYLOAD_CAPACITY];
  int near_step = 0;
  for (int trial = 0; trial < 40; ++trial) {
    random_model(&rng, 0);
    random_spectrum(&rng, 3000.0, x.data());
    const int b = 8 + static_cast<int>(rng() % 16);
    for (int i = first_bin(b); i < end_bin(b); ++i) x[i] *= 1e-6f;
    const RateControl start = rate_control;
    for (int round = 0; round < 4; ++round) {
      // The gain this spectrum ends at, then the band's peak moved onto the
      // step for it (which may move the gain; hence a few rounds).
      rate_control = start;
      BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
      ChannelCoding record;
      encode_channel_spectrum(&w, x.data(), 0, &record);
      const double scale = std::pow(2.0, -0.25 * record.scalefactor[b]);
      const float target = static_cast<float>(0.499995 / scale * (1.0 + (round - 1.5) * 2e-5));
      x[first_bin(b) + static_cast<int>(rng() % (end_bin(b) - first_bin(b)))] = rng() % 2 ? target : -target;
      for (bool simd : {true, false}) {
        set_simd_kernels(simd);
        rate_control = start;
        RateControl reference_state = start;
        BitWriter v = bitwriter_create(ref, PAYLOAD_CAPACITY);
        w = bitwriter_create(buf, PAYLOAD_CAPACITY);
        ChannelCoding expected;
        encode_channel_spectrum(&w, x.data(), 0, &record);
        reference_channel_coding(&v, x.data(), 0, &reference_state, &expected);
        ASSERT_EQ(w.bit_count, v.bit_count) << "trial " << trial << " round " << round;
        ASSERT_EQ(0, std::memcmp(buf, ref, w.byte_count)) << "trial " << trial << " round " << round;
        ASSERT_EQ(0, std::memcmp(record.magnitude, expected.magnitude, sizeof record.magnitude));
        ASSERT_EQ(rate_control.reservoir, reference_state.reservoir);
        const double v_peak = std::pow(2.0, -0.25 * record.scalefactor[b]) * std::fabs(static_cast<double>(target));
        if (v_peak > 0.4999 && v_peak < 0.5001) ++near_step;
      }
      set_simd_kernels(true);
    }
  }
  EXPECT_GT(near_step, 40);
}

// Bands of codebook 1 whose weighted magnitudes sit on the quantizer's
// first step at the counted gain (the smallest float that reaches 1 and
// its neighbours below and above), with NaN among them: counted as the
// first-written count counts them, at gains across the search's range.
TEST(BitCount, ValuesOnTheFirstStep) {
  build_band_table();
  std::mt19937 rng(test_seed() + 53);
  int32_t precision[BAND_COUNT] = {};
  std::vector<float> w(BLOCK_LENGTH);
  for (int trial = 0; trial < 300; ++trial) {
    const int g = static_cast<int>(rng() % 400) - 150;
    const double s = std::pow(2.0, -0.1875 * g);
    auto reaches = [s](float v) { return reference_count_value(static_cast<double>(v) * s + static_cast<double>(QUANT_ROUNDING)) >= 1; };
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
    const int expected = reference_count_channel_bits(w.data(), g, precision);
    for (bool simd : {true, false}) {
      set_simd_kernels(simd);
      ASSERT_EQ(count_channel_bits(w.data(), g, precision), expected) << "trial " << trial << " gain " << g;
    }
    set_simd_kernels(true);
  }
}
