#include "encoder/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/stream_format.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "encoder/bit_count.h"
#include "encoder/entropy_encoder.h"
#include "encoder/psy_model.h"
#include "encoder/quantizer.h"
#include "encoder/quantizer_reference.h"
#include "encoder/rate_control_reference.h"
#include "encoder/stream_encoder.h"
#include "tests/test_support.h"
#include "tools/demo_signal.h"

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
  const auto reading = std::make_unique<ReconstructState>();
  decode_channel_spectrum(reading.get(), &r, &spectrum, coefficients);
  EXPECT_EQ(r.bits_consumed, w.bit_count) << "trailing or missing bits";
  return spectrum;
}

// Quantization of one finite coefficient at scalefactor sf, evaluated
// directly.
int64_t quantized(float x, int32_t sf) {
  return quantized_magnitude_reference(std::pow(2.0, -0.25 * sf) * std::fabs(static_cast<double>(x)));
}

// What a stream codes its channel spectra with: the channels' model
// states, the rate control and its work arrays, as at the stream start.
struct Coder {
  PsyState model[MAX_CHANNELS] = {};
  RateControl rate_control;
  SpectrumWork work = {};
  // encode_channel_spectrum of a spectrum of `channel`.
  void encode(BitWriter* w, const float* x, int channel, ChannelCoding* record = nullptr) {
    encode_channel_spectrum(&rate_control, &work, w, x, model[channel], record);
  }
};

// Thresholds and band energies of the model state of `channel`.
void set_model(Coder& coder, int channel, const float threshold[BAND_COUNT], const float energy[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    coder.model[channel].threshold[b] = threshold[b];
    coder.model[channel].band_energy[b] = energy[b];
  }
}

// Masking ratio m in every band (energy 1, threshold m).
void set_uniform_ratio(Coder& coder, int channel, float m) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    t[b] = m;
    e[b] = 1.0f;
  }
  set_model(coder, channel, t, e);
}

// Precisions the model of `channel` gives.
std::vector<int32_t> precisions(const Coder& coder, int channel) {
  std::vector<int32_t> p(BAND_COUNT);
  static float unused[BLOCK_LENGTH];
  compute_band_precision(coder.model[channel], unused, p.data());
  return p;
}

class RateControlTest : public ::testing::Test {
 protected:
  void SetUp() override { psy_init(); }
  std::unique_ptr<Coder> coder = std::make_unique<Coder>();
  RateControl& rate_control = coder->rate_control;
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
    set_model(*coder, 3, t, e);
    int32_t p[BAND_COUNT];
    float x[BLOCK_LENGTH] = {};
    const int demand = compute_band_precision(coder->model[3], x, p);
    for (int b = 0; b < BAND_COUNT; ++b) ASSERT_EQ(p[b], c.precision) << c.threshold << "/" << c.energy;
    EXPECT_EQ(demand, c.demand_per_bin * BLOCK_LENGTH) << c.threshold << "/" << c.energy;
  }
}

// compute_band_precision against its definition (a pow call for every
// band) over masking ratios from 1e-5 to 1e3 in fine steps, denser around
// 0.009 and 1.2, and with zero, infinite, NaN and negative powers.
TEST_F(RateControlTest, BandPrecisionEqualsItsDefinition) {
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
    set_model(*coder, 2, t, e);
    int32_t expected[BAND_COUNT], p[BAND_COUNT];
    const int expected_demand = compute_band_precision_reference(t, e, expected);
    EXPECT_EQ(compute_band_precision(coder->model[2], nullptr, p), expected_demand) << "ratios from " << start;
    for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(p[b], expected[b]) << t[b] << "/" << e[b];
  }
}

TEST_F(RateControlTest, DemandCountsTheBinsOfDemandingBandsOnly) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = b % 3 == 0 ? 0.01f : 2.0f;  // 5 bits per bin, or none
  }
  set_model(*coder, 0, t, e);
  int expected = 0;
  for (int b = 0; b < BAND_COUNT; b += 3) expected += 5 * band_bin_count(b);
  int32_t p[BAND_COUNT];
  EXPECT_EQ(compute_band_precision(coder->model[0], nullptr, p), expected);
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

// All-zero coefficients: no search, gain -100, codebooks 0, scalefactor
// -100 - precision, the full credit kept. Band 0 is given precision 0.
TEST_F(RateControlTest, SilentChannel) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = b == 0 ? 0.0f : 1.0f;
    t[b] = b == 0 ? 1.0f : 0.05f * static_cast<float>(b % 9);
  }
  set_model(*coder, 1, t, e);
  const std::vector<int32_t> p = precisions(*coder, 1);
  ASSERT_EQ(p[0], 0);
  ASSERT_GT(p[2], 0);
  rate_control.reservoir = 5000;
  const float x[BLOCK_LENGTH] = {};
  uint8_t buf[64];
  BitWriter w = bitwriter_create(buf, sizeof buf);
  coder->encode(&w, x, 1);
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
ChannelRun code_and_check(Coder& coder, const float* x, int channel) {
  const RateControl& rate_control = coder.rate_control;
  const std::vector<int32_t> p = precisions(coder, channel);
  int32_t unused[BAND_COUNT];
  const int demand = compute_band_precision(coder.model[channel], x, unused);
  const RateControl before = rate_control;
  const int64_t average = (before.demand_total + demand) / (before.demand_count + 1);
  ChannelRun run{};
  run.budget = compute_bit_budget(demand, average, before.reservoir);
  static uint8_t buf[PAYLOAD_CAPACITY];
  BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
  coder.encode(&w, x, channel);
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

void random_model(Coder& coder, std::mt19937* rng, int channel) {
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = static_cast<float>((*rng)() % 1500) / 1000.0f;
  }
  set_model(coder, channel, t, e);
}

// A run of channel spectra at mixed levels: each parses back to exactly the
// quantization at its scalefactors, stays within its budget, and the
// reservoir never goes negative.
TEST_F(RateControlTest, ChannelsParseBackToWhatWasQuantized) {
  std::mt19937 rng(test_seed() + 2);
  const double levels[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03};
  float x[BLOCK_LENGTH];
  for (int k = 0; k < 40; ++k) {
    random_model(*coder, &rng, k % 2);
    random_spectrum(&rng, levels[k % 5], x);
    code_and_check(*coder, x, k % 2);
    ASSERT_GE(rate_control.reservoir, 0);
    if (HasFailure()) return;
  }
}

// One strong coefficient: every gain below min_gain fits the budget, the
// search ends 127 below it and the gain is raised to min_gain, where the
// peak just fits 9 bits.
TEST_F(RateControlTest, IsolatedPeakEndsAtMinGain) {
  set_uniform_ratio(*coder, 0, 0.3f);
  float x[BLOCK_LENGTH] = {};
  x[2] = -1000.0f;
  const ChannelRun run = code_and_check(*coder, x, 0);
  EXPECT_EQ(run.global_gain, run.min_gain);
  EXPECT_EQ(run.parsed.codebook[0], 9);
  // The reservoir pays the last count, taken 127 below min_gain.
  float w[BLOCK_LENGTH] = {};
  w[2] = static_cast<float>(std::pow(1000.0, 0.75) * std::pow(2.0, 0.1875 * 3));
  const std::vector<int32_t> p = precisions(*coder, 0);
  ASSERT_EQ(p[0], 3);
  EXPECT_EQ(run.debited, count_channel_bits(w, run.min_gain - 127, p.data()));
  EXPECT_GT(run.debited, count_channel_bits(w, run.min_gain, p.data()));
}

// Nearly silent (a few micro-units in band 0) with band 0 at precision 6:
// min_gain is clamped at -100 and every lower gain fits the budget, so
// scalefactor[0] would be -106; the gain moves to -94.
TEST_F(RateControlTest, NearlySilentChannelKeepsScalefactor0InRange) {
  set_uniform_ratio(*coder, 0, 0.05f);
  ASSERT_EQ(precisions(*coder, 0)[0], 6);
  float x[BLOCK_LENGTH] = {};
  for (int i = 0; i < band_bin_count(0); ++i) x[i] = static_cast<float>(i - 2) * 3.0e-6f;
  ASSERT_EQ(compute_min_gain(6.0e-6f, 6), -100);
  const ChannelRun run = code_and_check(*coder, x, 0);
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
  set_model(*coder, 0, t, e);
  ASSERT_EQ(precisions(*coder, 0)[0], 0);
  ASSERT_EQ(precisions(*coder, 0)[1], 7);
  const float level = 1.0e14f;
  float x[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) x[i] = i % 2 ? level : -level;
  const int min_gain = compute_min_gain(level, 7);
  ASSERT_LT(min_gain, 155);
  rate_control.reservoir = 400000;  // budget 8250
  const ChannelRun run = code_and_check(*coder, x, 0);
  EXPECT_EQ(run.budget, BUDGET_MAX);
  EXPECT_EQ(run.parsed.scalefactor[0], 155);
  EXPECT_EQ(run.global_gain, 155);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_LE(run.parsed.codebook[b], 9);
}

// Float extremes, infinities and NaN: defined behaviour, a parseable
// spectrum, magnitudes saturated at 511, codebooks within 0..9.
TEST_F(RateControlTest, NonFiniteAndExtremeCoefficients) {
  set_uniform_ratio(*coder, 0, 0.0f);
  float x[BLOCK_LENGTH];
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    const float values[] = {FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, 1.0f, 0.0f};
    x[i] = values[i % 7];
  }
  const ChannelRun run = code_and_check(*coder, x, 0);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(run.parsed.codebook[b], 9) << b;
}

// Counters beyond the 32-bit range stay exact and the budgets sane.
TEST_F(RateControlTest, ReservoirAndDemandBeyond32Bits) {
  const int64_t start = (int64_t{1} << 31) - 100;
  rate_control.demand_total = start;
  rate_control.demand_count = 1;
  rate_control.reservoir = start;
  std::mt19937 rng(test_seed() + 3);
  random_model(*coder, &rng, 0);
  float x[BLOCK_LENGTH];
  random_spectrum(&rng, 30000.0, x);
  int32_t p[BAND_COUNT];
  const int demand = compute_band_precision(coder->model[0], x, p);
  ASSERT_GT(demand, 100);
  const ChannelRun run = code_and_check(*coder, x, 0);
  EXPECT_EQ(rate_control.demand_total, start + demand);
  EXPECT_GT(rate_control.demand_total, int64_t{INT32_MAX});
  EXPECT_EQ(run.budget, BUDGET_MAX);  // the reservoir spills
  EXPECT_GT(run.debited, BUDGET_MIN);

  // A silent channel credits the full 1486 across the 32-bit limit.
  rate_control.reservoir = INT32_MAX - 100;
  const float silent[BLOCK_LENGTH] = {};
  uint8_t buf[64];
  BitWriter w = bitwriter_create(buf, sizeof buf);
  coder->encode(&w, silent, 0);
  EXPECT_EQ(rate_control.reservoir, int64_t{INT32_MAX} - 100 + BITS_PER_CHANNEL_BLOCK);
}

// Whole channel spectra through the rate control (weighted magnitudes, gain
// search, quantization, writing) give the same bits, records and reservoir
// at every kernel level as with the portable kernels.
TEST(ChannelCoding, EveryKernelLevelCodesAsThePortableCode) {
  psy_init();
  auto coder = std::make_unique<Coder>();
  RateControl& rate_control = coder->rate_control;
  const std::vector<SimdLevel> levels = simd_levels_available();
  std::vector<std::vector<uint8_t>> bytes(levels.size());
  std::vector<std::vector<int32_t>> records(levels.size());
  std::vector<RateControl> end_state(levels.size());
  for (size_t l = 0; l < levels.size(); ++l) {
    ScopedKernelLevel guard(levels[l]);
    std::mt19937 rng(test_seed() + 71);
    const double loudness[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03, 1e-30};
    std::vector<float> x(BLOCK_LENGTH);
    rate_control = RateControl{};
    static uint8_t buf[PAYLOAD_CAPACITY];
    for (int k = 0; k < 60; ++k) {
      random_model(*coder, &rng, 0);
      random_spectrum(&rng, loudness[k % 6], x.data());
      if (k % 7 == 3) x[rng() % BLOCK_LENGTH] = k % 2 ? NAN : INFINITY;
      BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
      ChannelCoding record;
      coder->encode(&w, x.data(), 0, &record);
      bitwriter_flush(&w);
      bytes[l].insert(bytes[l].end(), buf, buf + w.byte_count);
      records[l].insert(records[l].end(), record.magnitude, record.magnitude + BLOCK_LENGTH);
      records[l].insert(records[l].end(), record.sign, record.sign + BLOCK_LENGTH);
      records[l].insert(records[l].end(), record.scalefactor, record.scalefactor + BAND_COUNT);
    }
    end_state[l] = rate_control;
  }
  for (size_t l = 1; l < levels.size(); ++l) {
    EXPECT_EQ(bytes[l], bytes[0]) << simd_level_name(levels[l]);
    EXPECT_EQ(records[l], records[0]) << simd_level_name(levels[l]);
    EXPECT_EQ(end_state[l].reservoir, end_state[0].reservoir) << simd_level_name(levels[l]);
  }
}

// Whole channel spectra against the first-written steps, at every kernel
// level: spectra of every loudness, with silent bands, bands only a few
// bins of which carry anything (quantizing to nothing at most gains),
// single loud bins, NaN and infinities; the same bits, record and rate
// control state, channel after channel.
TEST(ChannelCoding, EqualsFirstWrittenSteps) {
  psy_init();
  auto coder = std::make_unique<Coder>();
  RateControl& rate_control = coder->rate_control;
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    const char* name = simd_level_name(level);
    std::mt19937 rng(test_seed() + 72);
    rate_control = RateControl{};
    RateControl reference_state = rate_control;
    std::vector<float> x(BLOCK_LENGTH);
    static uint8_t buf[PAYLOAD_CAPACITY], ref[PAYLOAD_CAPACITY];
    const double levels[] = {30000.0, 300.0, 3.0, 3000000.0, 0.03, 1e-30, 1e30};
    for (int k = 0; k < 150; ++k) {
      random_model(*coder, &rng, 0);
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
      coder->encode(&w, x.data(), 0, &record);
      encode_channel_spectrum_reference(&v, x.data(), coder->model[0], &reference_state, &expected);
      ASSERT_EQ(w.bit_count, v.bit_count) << "spectrum " << k << " " << name;
      ASSERT_EQ(0, std::memcmp(buf, ref, w.byte_count)) << "spectrum " << k << " " << name;
      ASSERT_EQ(w.accumulator, v.accumulator) << "spectrum " << k << " " << name;
      ASSERT_EQ(0, std::memcmp(record.magnitude, expected.magnitude, sizeof record.magnitude)) << "spectrum " << k << " " << name;
      ASSERT_EQ(0, std::memcmp(record.sign, expected.sign, sizeof record.sign)) << "spectrum " << k << " " << name;
      ASSERT_EQ(0, std::memcmp(record.codebook, expected.codebook, sizeof record.codebook)) << "spectrum " << k << " " << name;
      ASSERT_EQ(0, std::memcmp(record.scalefactor, expected.scalefactor, sizeof record.scalefactor)) << "spectrum " << k << " " << name;
      ASSERT_EQ(rate_control.reservoir, reference_state.reservoir) << "spectrum " << k << " " << name;
      ASSERT_EQ(rate_control.demand_total, reference_state.demand_total) << "spectrum " << k << " " << name;
    }
  }
}

// A band whose largest |x| lands next to the quantizer's first step at the
// final gain (the step lies between 0.4999 and 0.5001 times 2^(-o/4)):
// coded as the first-written steps code it, at every kernel level, for
// values just below, at and just above the step.
TEST(ChannelCoding, LargestValueAtTheFirstStep) {
  psy_init();
  auto coder = std::make_unique<Coder>();
  RateControl& rate_control = coder->rate_control;
  ASSERT_EQ(quantized_magnitude(0.4999), 0);
  ASSERT_EQ(quantized_magnitude(0.5001), 1);
  std::mt19937 rng(test_seed() + 73);
  std::vector<float> x(BLOCK_LENGTH);
  static uint8_t buf[PAYLOAD_CAPACITY], ref[PAYLOAD_CAPACITY];
  int near_step = 0;
  for (int trial = 0; trial < 40; ++trial) {
    random_model(*coder, &rng, 0);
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
      coder->encode(&w, x.data(), 0, &record);
      const double scale = std::pow(2.0, -0.25 * record.scalefactor[b]);
      const float target = static_cast<float>(0.499995 / scale * (1.0 + (round - 1.5) * 2e-5));
      x[first_bin(b) + static_cast<int>(rng() % (end_bin(b) - first_bin(b)))] = rng() % 2 ? target : -target;
      for (SimdLevel level : simd_levels_available()) {
        ScopedKernelLevel guard(level);
        const char* name = simd_level_name(level);
        rate_control = start;
        RateControl reference_state = start;
        BitWriter v = bitwriter_create(ref, PAYLOAD_CAPACITY);
        w = bitwriter_create(buf, PAYLOAD_CAPACITY);
        ChannelCoding expected;
        coder->encode(&w, x.data(), 0, &record);
        encode_channel_spectrum_reference(&v, x.data(), coder->model[0], &reference_state, &expected);
        ASSERT_EQ(w.bit_count, v.bit_count) << "trial " << trial << " round " << round << " " << name;
        ASSERT_EQ(0, std::memcmp(buf, ref, w.byte_count)) << "trial " << trial << " round " << round << " " << name;
        ASSERT_EQ(0, std::memcmp(record.magnitude, expected.magnitude, sizeof record.magnitude)) << name;
        ASSERT_EQ(rate_control.reservoir, reference_state.reservoir) << name;
      }
      const double v_peak = std::pow(2.0, -0.25 * record.scalefactor[b]) * std::fabs(static_cast<double>(target));
      if (v_peak > 0.4999 && v_peak < 0.5001) ++near_step;
    }
  }
  EXPECT_GT(near_step, 20);
}

// ---- Chosen rates ----

// The settings of a target: the credit is the stream's bits per block per
// channel; the budget rule's numbers of bits keep the built-in ones'
// proportion to the credit (so at the built-in credit, 128 kbit/s stereo
// or 64 mono at 44.1 kHz, they are the built-in ones), and the reservoir
// spills above a few credits. Two channels at the highest budget fit a
// payload.
TEST(RateSettings, ScaleFromTheTarget) {
  const struct {
    int kbps, channels;
    uint32_t rate;
    int credit;
  } CASES[] = {
      {128, 2, 44100, 1486},  // 2972.2 bits per block
      {64, 1, 44100, 1486},
      {64, 1, 48000, 1365},  // 1365.3
      {16, 1, 48000, 341},
      {320, 2, 44100, 3715},
      {96, 3, 32000, 1024},
      {705, 2, 44100, 8185},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s, " << c.channels << " channels at " << c.rate << " Hz");
    RateSettings s;
    ASSERT_TRUE(rate_settings_for_target(c.kbps, c.channels, c.rate, &s));
    EXPECT_EQ(s.channel_credit, c.credit);
    EXPECT_TRUE(s.whole_records);
    const double scale = c.credit / static_cast<double>(BITS_PER_CHANNEL_BLOCK);
    EXPECT_NEAR(s.reservoir_bias, RESERVOIR_BIAS * scale, 0.5);
    EXPECT_NEAR(s.budget_min, BUDGET_MIN * scale, 0.5);
    EXPECT_NEAR(s.budget_max, BUDGET_MAX * scale, 0.5);
    EXPECT_NEAR(s.demand_margin, BUDGET_MIN * scale, 0.5);
    EXPECT_NEAR(s.demand_scale, scale, 1e-12);
    EXPECT_EQ(s.reservoir_spill, int64_t{RATE_SPILL_CREDITS} * c.credit);
    EXPECT_LT(2 * s.budget_max, 8 * PAYLOAD_CAPACITY);
  }
}

// Targets past the accepted range, and streams the settings cannot be made
// for, are refused and leave the settings alone; the range's ends give
// credits within the bounds.
TEST(RateSettings, RefusedOutsideTheRange) {
  for (const auto& [channels, rate] : {std::pair{1, 48000u}, std::pair{2, 44100u}, std::pair{8, 8000u}}) {
    SCOPED_TRACE(testing::Message() << channels << " channels at " << rate << " Hz");
    int low = 0, high = 0;
    ASSERT_TRUE(rate_target_range(channels, rate, &low, &high));
    RateSettings s;
    s.channel_credit = -7;
    EXPECT_FALSE(rate_settings_for_target(low - 1, channels, rate, &s));
    EXPECT_FALSE(rate_settings_for_target(high + 1, channels, rate, &s));
    EXPECT_EQ(s.channel_credit, -7);
    ASSERT_TRUE(rate_settings_for_target(low, channels, rate, &s));
    EXPECT_GE(s.channel_credit, RATE_MIN_CHANNEL_BITS);
    ASSERT_TRUE(rate_settings_for_target(high, channels, rate, &s));
    EXPECT_LE(s.channel_credit, RATE_MAX_CHANNEL_BITS);
  }
  RateSettings s;
  s.channel_credit = -7;
  EXPECT_FALSE(rate_settings_for_target(64, 0, 44100, &s));
  EXPECT_FALSE(rate_settings_for_target(64, MAX_CHANNELS + 1, 44100, &s));
  EXPECT_FALSE(rate_settings_for_target(64, 2, 0, &s));
  EXPECT_EQ(s.channel_credit, -7);
}

// The lowest target's lowest budget lies below the count of a channel whose
// precisions jump between 0 and 7 even with every value 0: the budget is
// raised to that count, so the search ends, at all zeros.
TEST_F(RateControlTest, LowestChosenBudgetStillEndsTheSearch) {
  int low = 0, high = 0;
  ASSERT_TRUE(rate_target_range(1, 48000, &low, &high));
  ASSERT_TRUE(rate_settings_for_target(low, 1, 48000, &rate_control.settings));
  float t[BAND_COUNT], e[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    e[b] = 1.0f;
    t[b] = b % 2 == 0 ? 0.001f : 2.0f;
  }
  set_model(*coder, 0, t, e);
  const std::vector<int32_t> p = precisions(*coder, 0);
  const int silent = silent_channel_bits(p.data());
  rate_control.reservoir = -1000000;
  int32_t unused[BAND_COUNT];
  const int demand = compute_band_precision(coder->model[0], nullptr, unused);
  ASSERT_LT(compute_bit_budget(demand, DEMAND_PRIOR + demand, rate_control.reservoir, rate_control.settings), silent);

  std::mt19937 rng(test_seed() + 9);
  std::normal_distribution<float> normal(0.0f, 3000.0f);
  float x[BLOCK_LENGTH];
  for (float& v : x) v = normal(rng);
  static uint8_t buf[PAYLOAD_CAPACITY];
  BitWriter w = bitwriter_create(buf, PAYLOAD_CAPACITY);
  coder->encode(&w, x, 0);
  EXPECT_EQ(rate_control.reservoir, -1000000 + rate_control.settings.channel_credit - silent);
  const ChannelSpectrum& parsed = parse_spectrum(w);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(parsed.codebook[b], 0) << b;
}

// Music-like material: the demo signal (chords, bass, kick drum, hi-hat)
// over a noise floor of each channel's own and a click every 0.3 s.
std::vector<int16_t> music_like(int channels, uint32_t rate, double seconds) {
  std::vector<int16_t> s = make_demo_signal(channels, rate, seconds);
  std::mt19937 rng(test_seed() + 11);
  std::normal_distribution<double> noise(0.0, 300.0);
  const size_t period = rate * 3 / 10;
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t t = (i / channels) % period;
    double v = s[i] + noise(rng);
    if (t < 64) v += (t % 2 == 0 ? 6000.0 : -6000.0) * std::exp(-static_cast<double>(t) / 12.0);
    s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return s;
}

// Whole streams of music-like material coded at a target come out within
// 3% of it: header, record lengths and payloads over the input's duration,
// counting the real channels (an odd channel's silent partner earns
// nothing), at both common sample rates.
TEST(ChosenRate, WholeStreamsComeOutAtTheTarget) {
  const struct {
    int channels;
    uint32_t rate;
    int kbps;
  } CASES[] = {
      {2, 44100, 32}, {2, 44100, 128}, {2, 44100, 256}, {2, 48000, 64}, {2, 48000, 192},
      {1, 44100, 16}, {1, 44100, 96},  {1, 48000, 32},  {1, 48000, 160}, {3, 44100, 144},
  };
  const double seconds = 10.0;
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz, " << c.kbps << " kbit/s");
    const std::vector<int16_t> samples = music_like(c.channels, c.rate, seconds);
    StreamHeader header;
    header.channels = static_cast<uint8_t>(c.channels);
    header.sample_rate = c.rate;
    header.sample_count = static_cast<uint32_t>(samples.size());
    std::unique_ptr<StreamEncoder, void (*)(StreamEncoder*)> encoder(stream_encoder_create(header),
                                                                      stream_encoder_destroy);
    RateSettings settings;
    ASSERT_TRUE(rate_settings_for_target(c.kbps, c.channels, c.rate, &settings));
    ASSERT_TRUE(stream_encoder_set_rate(encoder.get(), settings));
    std::vector<uint8_t> out(STREAM_BLOCK_MAX_BYTES);
    size_t bytes = STREAM_HEADER_BYTES;
    const size_t frames = samples.size() / c.channels;
    for (size_t f = 0; f < frames; f += BLOCK_LENGTH) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(BLOCK_LENGTH, frames - f));
      bytes += stream_encoder_code_block(encoder.get(), samples.data() + f * c.channels, n, out.data(), nullptr);
    }
    EXPECT_FALSE(stream_encoder_set_rate(encoder.get(), RateSettings{}));
    const double kbps = static_cast<double>(bytes) * 8.0 / seconds / 1000.0;
    EXPECT_NEAR(kbps, c.kbps, 0.03 * c.kbps);
  }
}

}  // namespace
