#include "encoder/psy_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "encoder/psy_model_reference.h"
#include "tests/test_support.h"

namespace {

constexpr double PI = 3.14159265358979323846;

class PsyModelTest : public ::testing::Test {
 protected:
  void SetUp() override { psy_init(); }
  // Eight channels' states and eight more to work in, zero as at the start
  // of a stream, and the work space of the side-by-side sums.
  std::unique_ptr<PsyState[]> states = std::make_unique<PsyState[]>(2 * MAX_CHANNELS);
  PsyState* const lr = states.get();
  PsyState* const ms = lr + MAX_CHANNELS;
  std::unique_ptr<PsyQuadWork> quad_work = std::make_unique<PsyQuadWork>();
};

// A state whose spectrum holds `value` (real) in every bin of band b and
// zero elsewhere.
void fill_band(PsyState* s, int b, float value) {
  for (float& x : s->spectrum) x = 0.0f;
  const int first = band_first_bin(b);
  for (int k = first; k < first + band_bin_count(b); ++k) s->spectrum[2 * k] = value;
}

// Deterministic integer test signal: a 32-bit LCG for noise plus a
// triangle wave of period 37.
std::vector<int16_t> test_block(uint32_t* lcg, int start) {
  std::vector<int16_t> block(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    *lcg = *lcg * 1103515245u + 12345u;
    const int noise = static_cast<int16_t>(*lcg >> 16) / 4;
    const int triangle = ((start + i) % 37) * 600 - 10800;
    block[i] = static_cast<int16_t>(noise + triangle);
  }
  return block;
}

TEST_F(PsyModelTest, HannWindowIsPeriodicAndSymmetric) {
  EXPECT_EQ(hann_window[0], 0.0f);
  EXPECT_EQ(hann_window[1024], 1.0f);
  EXPECT_NEAR(hann_window[512], 0.5f, 1e-6f);
  for (int n = 1; n < FRAME_LENGTH; ++n) {
    ASSERT_EQ(hann_window[n], hann_window[FRAME_LENGTH - n]) << n;
    ASSERT_NEAR(hann_window[n], 0.5 - 0.5 * std::cos(2.0 * PI * n / 2048.0), 1e-7) << n;
  }
}

TEST(SpreadingWeight, PublishedValuesAndCutoff) {
  struct Case {
    int d;
    double weight;
  };
  const Case CASES[] = {
      {0, 0.99999998},       {1, 0.00724902665},    {-1, 0.0201551186},   {2, 9.39246329e-06},
      {-2, 8.55744095e-06},  {3, 1.03522931e-08},   {-3, 2.00472159e-09},
  };
  for (const Case& c : CASES) {
    EXPECT_NEAR(spreading_weight(c.d), c.weight, 1.5e-7 * c.weight) << "d = " << c.d;
  }
  for (int d = 4; d <= 24; ++d) {
    EXPECT_EQ(spreading_weight(d), 0.0f) << d;
    EXPECT_EQ(spreading_weight(-d), 0.0f) << -d;
  }
}

TEST_F(PsyModelTest, NormalisingSums) {
  EXPECT_NEAR(spreading_norm_sum(0), 1.02016, 5e-6);
  EXPECT_NEAR(spreading_norm_sum(1), 1.02741, 5e-6);
  for (int b = 2; b <= 22; ++b) EXPECT_NEAR(spreading_norm_sum(b), 1.02742, 5e-6) << b;
  EXPECT_NEAR(spreading_norm_sum(23), 1.02741, 5e-6);
  EXPECT_NEAR(spreading_norm_sum(24), 1.00726, 5e-6);
}

TEST_F(PsyModelTest, LoadFrameCarriesHistoryAndZeroPads) {
  std::vector<int16_t> first(BLOCK_LENGTH), second(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    first[i] = static_cast<int16_t>(i * 31 - 16000);
    second[i] = static_cast<int16_t>(7000 - i * 13);
  }
  const PsyState& s = lr[3];

  // First block: the history is zero, only the second half carries signal.
  psy_load_frame(&lr[3], first.data(), BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(s.frame[i], 0.0f) << i;
    ASSERT_EQ(s.frame[1024 + i], first[i] * hann_window[1024 + i]) << i;
    ASSERT_EQ(s.history[i], static_cast<float>(first[i])) << i;
  }

  // Short block: missing samples are zero, in the frame and in the history.
  const int count = 300;
  psy_load_frame(&lr[3], second.data(), count);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(s.frame[i], first[i] * hann_window[i]) << i;
    const float expected = i < count ? second[i] * hann_window[1024 + i] : 0.0f;
    ASSERT_EQ(s.frame[1024 + i], expected) << i;
    ASSERT_EQ(s.history[i], i < count ? static_cast<float>(second[i]) : 0.0f) << i;
  }

  // count 0: the history of the short block appears, then silence.
  psy_load_frame(&lr[3], nullptr, 0);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(s.frame[i], i < count ? second[i] * hann_window[i] : 0.0f) << i;
    ASSERT_EQ(s.frame[1024 + i], 0.0f) << i;
    ASSERT_EQ(s.history[i], 0.0f) << i;
  }

  // Other slots are untouched.
  for (int i = 0; i < BLOCK_LENGTH; ++i) ASSERT_EQ(lr[2].history[i], 0.0f);
}

TEST_F(PsyModelTest, SpectrumMatchesDirectDft) {
  uint32_t lcg = 12345u;
  const std::vector<int16_t> a = test_block(&lcg, 0);
  const std::vector<int16_t> b = test_block(&lcg, BLOCK_LENGTH);
  psy_load_frame(&lr[0], a.data(), BLOCK_LENGTH);
  psy_load_frame(&lr[0], b.data(), BLOCK_LENGTH);
  PsyState* s = &lr[0];
  psy_channel_threshold(s);

  std::vector<double> cos_table(FRAME_LENGTH), sin_table(FRAME_LENGTH);
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    cos_table[n] = std::cos(2.0 * PI * n / FRAME_LENGTH);
    sin_table[n] = std::sin(2.0 * PI * n / FRAME_LENGTH);
  }
  std::vector<double> power(BLOCK_LENGTH);
  double peak = 0.0, worst = 0.0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    double re = 0.0, im = 0.0;
    for (int n = 0; n < FRAME_LENGTH; ++n) {
      const int p = (n * k) % FRAME_LENGTH;
      re += s->frame[n] * cos_table[p];
      im -= s->frame[n] * sin_table[p];
    }
    power[k] = re * re + im * im;
    peak = std::max(peak, std::hypot(re, im));
    worst = std::max(worst, std::hypot(s->spectrum[2 * k] - re, s->spectrum[2 * k + 1] - im));
  }
  EXPECT_LT(worst, 1e-5 * peak);

  for (int band = 0; band < BAND_COUNT; ++band) {
    double sum = 0.0;
    const int first = band_first_bin(band);
    for (int k = first; k < first + band_bin_count(band); ++k) sum += power[k];
    EXPECT_NEAR(s->band_energy[band], sum, 1e-4 * sum) << band;
    EXPECT_GE(s->threshold[band], quiet_threshold(band)) << band;
  }
}

TEST_F(PsyModelTest, DigitalSilenceGivesQuietThreshold) {
  const std::vector<int16_t> zeros(BLOCK_LENGTH, 0);
  for (int block = 0; block < 2; ++block) {
    psy_load_frame(&lr[1], zeros.data(), BLOCK_LENGTH);
    psy_channel_threshold(&lr[1]);
    for (int b = 0; b < BAND_COUNT; ++b) {
      EXPECT_EQ(lr[1].band_energy[b], 0.0f) << b;
      EXPECT_EQ(lr[1].spread_energy[b], 0.0f) << b;
      EXPECT_EQ(lr[1].threshold[b], quiet_threshold(b)) << b;
    }
  }
}

TEST(PsyTonality, FlatnessToTonality) {
  struct Case {
    double flatness_db;
    double tonality;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case CASES[] = {
      {0.0, 0.0},
      {-30.0, 0.5},
      {-59.9, 0.99833},
      {-60.0, 1.0},  // -60 * -0.016666668 is just above 1: capped
      {-80.0, 1.0},
      {-inf, 1.0},
      {std::nan(""), 1.0},
      {0.06, -0.001},  // no lower clamp
  };
  for (const Case& c : CASES) {
    EXPECT_NEAR(psy_tonality(c.flatness_db), c.tonality, 1e-5) << c.flatness_db;
  }
  EXPECT_EQ(psy_tonality(-60.0), 1.0);
  EXPECT_EQ(psy_tonality(-inf), 1.0);
  EXPECT_EQ(psy_tonality(std::nan("")), 1.0);
}

TEST_F(PsyModelTest, BandFlatness) {
  PsyState* s = &ms[0];
  // Unit power: the log sum is exactly 0, so the flatness is exactly 0 dB.
  fill_band(s, 7, 1.0f);
  psy_band_threshold(s);
  EXPECT_EQ(psy_band_flatness_db(s, 7), 0.0);
  EXPECT_EQ(psy_tonality(psy_band_flatness_db(s, 7)), 0.0);
  // Other powers are flat up to the rounding of the float log sum.
  fill_band(s, 20, 1234.5f);
  psy_band_threshold(s);
  EXPECT_NEAR(psy_band_flatness_db(s, 20), 0.0, 1e-4);
  // One zero bin: geometric mean 0.
  s->spectrum[2 * (band_first_bin(20) + 3)] = 0.0f;
  psy_band_threshold(s);
  EXPECT_EQ(psy_band_flatness_db(s, 20), -std::numeric_limits<double>::infinity());
  // A silent band: 0/0.
  EXPECT_TRUE(std::isnan(psy_band_flatness_db(s, 3)));
}

// Threshold of band b for energy only in band b, before the quiet floor.
double own_band_threshold(double energy, double offset_db, int b) {
  return spreading_weight(0) * energy * std::pow(10.0, -0.1 * offset_db) / spreading_norm_sum(b);
}

class PsyBandTest : public PsyModelTest, public ::testing::WithParamInterface<int> {};

TEST_P(PsyBandTest, FlatBandTakesNoiseOffset) {
  const int b = GetParam();
  PsyState* s = &ms[1];
  fill_band(s, b, 1048576.0f);  // power 2^40 per bin, far above the quiet floor
  psy_band_threshold(s);
  const double energy = std::ldexp(1.0, 40) * band_bin_count(b);
  EXPECT_EQ(s->band_energy[b], energy);
  const double expected = own_band_threshold(energy, 6.56 - 0.11769230769230771 * b, b);
  ASSERT_GT(expected, quiet_threshold(b));
  // The float log sum leaves the tonality a few 1e-6 off zero.
  EXPECT_NEAR(s->threshold[b], expected, 1e-4 * expected);
}

TEST_P(PsyBandTest, ZeroBinMakesBandTonal) {
  const int b = GetParam();
  PsyState* s = &ms[1];
  fill_band(s, b, 1048576.0f);
  s->spectrum[2 * (band_first_bin(b) + 1)] = 0.0f;
  psy_band_threshold(s);
  const double energy = std::ldexp(1.0, 40) * (band_bin_count(b) - 1);
  const double expected = own_band_threshold(energy, 19.5 + 0.6923076923076923 * b, b);
  ASSERT_GT(expected, quiet_threshold(b));
  EXPECT_NEAR(s->threshold[b], expected, 1e-5 * expected);
}

TEST_P(PsyBandTest, IsolatedMaskerSpreadsThreeBandsEachWay) {
  const int j = GetParam();
  PsyState* s = &ms[1];
  fill_band(s, j, 3e4f);
  psy_band_threshold(s);
  const double energy = s->band_energy[j];
  for (int i = 0; i < BAND_COUNT; ++i) {
    if (std::abs(i - j) <= 3) {
      const double w = spreading_weight(i - j);
      EXPECT_NEAR(s->spread_energy[i], w * energy, 1e-6 * w * energy) << i;
    } else {
      EXPECT_EQ(s->spread_energy[i], 0.0f) << i;
      EXPECT_EQ(s->threshold[i], quiet_threshold(i)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bands, PsyBandTest, ::testing::Values(0, 1, 3, 12, 16, 23, 24));

// Pins the current exact output (threshold and band_energy bit patterns of
// two blocks, the second one short); update only for an intended change.
TEST_F(PsyModelTest, GoldenOutputHash) {
  uint32_t lcg = 2024u;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&hash](const float* values) {
    for (int b = 0; b < BAND_COUNT; ++b) {
      const uint32_t bits = std::bit_cast<uint32_t>(values[b]);
      for (int byte = 0; byte < 4; ++byte) {
        hash ^= (bits >> (8 * byte)) & 0xffu;
        hash *= 1099511628211ull;
      }
    }
  };
  const int counts[2] = {BLOCK_LENGTH, 700};
  for (int block = 0; block < 2; ++block) {
    const std::vector<int16_t> samples = test_block(&lcg, block * BLOCK_LENGTH);
    psy_load_frame(&lr[5], samples.data(), counts[block]);
    psy_channel_threshold(&lr[5]);
    mix(lr[5].threshold);
    mix(lr[5].band_energy);
  }
  EXPECT_EQ(hash, 3534111213851921834ull);
}

// ---- The band threshold against its first-written form ----

// Bit for bit, except that any two NaNs count as equal: the first-written
// sums need not give an infinite band's NaN the fast code's sign.
bool same_or_both_nan(float p, float q) { return same_float(p, q) || (p != p && q != q); }

bool same_floats(const float* a, const float* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (!same_or_both_nan(a[i], b[i])) return false;
  }
  return true;
}

// A spectrum for the band tests, of the kind chosen by the trial number.
void random_spectrum(std::mt19937& rng, int trial, PsyState* s) {
  auto uniform = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  for (int k = 0; k < FRAME_LENGTH; ++k) {
    const int b = k < BLOCK_LENGTH ? band_of_bin[k] : 0;
    double re = (uniform() * 2 - 1) * std::pow(10.0, 10.0 * uniform() - 3.0 + (trial % 5) * b * 0.1);
    double im = (uniform() * 2 - 1) * std::pow(10.0, 10.0 * uniform() - 3.0);
    switch ((trial + b) % 8) {
      case 0: re = 1.0 + (uniform() - 0.5) * 1e-6; im = 0.0; break;           // power near 1
      case 1: re = 1000.0; im = 0.0; break;                                       // a flat band
      case 2: if (rng() % 8 == 0) { re = 0.0; im = 0.0; } break;                   // a zero bin
      case 3: re = 0.0; im = 0.0; break;                                          // a silent band
      case 4: re = std::ldexp(1.0, static_cast<int>(rng() % 60) - 30); im = 0.0; break;
      case 5: {  // powers (2^j m)^2 then (2^-j / m)^2: the log sum keeps returning near 0
        const int j = 1 + (k / 2 + trial) % 40;
        const double m = 1.0 + ((k / 2) * 7919 % 1000) / 1000.0;
        re = k % 2 ? std::ldexp(1.0 / m, -j) : std::ldexp(m, j);
        im = 0.0;
        break;
      }
      default: break;
    }
    s->spectrum[2 * k] = static_cast<float>(re);
    s->spectrum[2 * k + 1] = static_cast<float>(im);
  }
  if (trial % 50 == 9) s->spectrum[2 * (rng() % BLOCK_LENGTH)] = std::numeric_limits<float>::infinity();
}

// Spectra over a 200 dB range, bands of equal bins, bands with a zero bin,
// silent bands, bins of power near 1 (whose logarithms are tiny, so that a
// band's log sum has tiny float steps and only log's own value settles it),
// exact powers of two, and the odd infinity: with the vector kernels on and
// off, every field equals the first-written computation bit for bit.
TEST_F(PsyModelTest, BandThresholdEqualsFirstWrittenComputation) {
  std::mt19937 rng(1234);
  PsyState* fast = &ms[0];
  PsyState* reference = &ms[1];
  for (int trial = 0; trial < 400; ++trial) {
    random_spectrum(rng, trial, fast);
    std::copy(std::begin(fast->spectrum), std::end(fast->spectrum), std::begin(reference->spectrum));
    psy_band_threshold_reference(reference);
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      const std::string where = "trial " + std::to_string(trial) + " level " + simd_level_name(level);
      psy_band_threshold(fast);
      ASSERT_TRUE(same_floats(fast->power, reference->power, BLOCK_LENGTH)) << where;
      ASSERT_TRUE(same_floats(fast->band_energy, reference->band_energy, BAND_COUNT)) << where;
      ASSERT_TRUE(same_floats(fast->spread_energy, reference->spread_energy, BAND_COUNT)) << where;
      ASSERT_TRUE(same_floats(fast->threshold, reference->threshold, BAND_COUNT)) << where;
      // The sums themselves, against the first-written loops.
      float power_sum[BAND_COUNT], log_sum[BAND_COUNT], expected_power[BAND_COUNT], expected_log[BAND_COUNT];
      psy_band_sums(fast->power, power_sum, log_sum);
      psy_band_sums_reference(fast->power, expected_power, expected_log);
      ASSERT_TRUE(same_floats(power_sum, expected_power, BAND_COUNT)) << where;
      ASSERT_TRUE(same_floats(log_sum, expected_log, BAND_COUNT)) << where;
    }
  }
}

// Bands whose threshold lands near the quiet floor: the model may take the
// floor without the band's tonality only where no tonality could lift the
// threshold above it. One band at a time carries energy, in shapes of every
// tonality (flat, noise, a single peak, a zero bin), swept in steps of
// 2^(1/8) over a factor of 2^10 either side of the level where its noise-
// like threshold meets the floor; every field equals the first-written
// computation, with the vector kernels on and off.
TEST_F(PsyModelTest, BandsNearTheQuietFloorEqualFirstWrittenComputation) {
  PsyState* fast = &ms[0];
  PsyState* reference = &ms[1];
  std::mt19937 rng(77);
  int floored = 0;
  int above = 0;
  for (int shape = 0; shape < 4; ++shape) {
    for (int b = 0; b < BAND_COUNT; ++b) {
      const int first = band_first_bin(b);
      const int n = band_bin_count(b);
      // Unit-mean powers of the band's bins in this shape.
      std::vector<double> unit(n, 1.0);
      if (shape == 1) {
        for (double& p : unit) p = 2.0 * static_cast<double>(rng()) / 4294967296.0;
      } else if (shape == 2) {
        for (double& p : unit) p = 1e-6;
        unit[n / 2] = n;
      } else if (shape == 3) {
        unit[1] = 0.0;
      }
      const double noise_gain = std::pow(10.0, -0.1 * (6.56 - 0.11769230769230771 * b));
      const double crossing = quiet_threshold(b) * spreading_norm_sum(b) / (noise_gain * n);
      for (int step = -80; step <= 80; ++step) {
        const double level = crossing * std::exp2(step / 8.0);
        for (float& x : fast->spectrum) x = 0.0f;
        for (int i = 0; i < n; ++i) fast->spectrum[2 * (first + i)] = static_cast<float>(std::sqrt(unit[i] * level));
        std::copy(std::begin(fast->spectrum), std::end(fast->spectrum), std::begin(reference->spectrum));
        psy_band_threshold_reference(reference);
        for (SimdLevel level : simd_levels_available()) {
          ScopedKernelLevel guard(level);
          psy_band_threshold(fast);
          ASSERT_TRUE(same_floats(fast->spread_energy, reference->spread_energy, BAND_COUNT))
              << "shape " << shape << " band " << b << " step " << step << " level " << simd_level_name(level);
          ASSERT_TRUE(same_floats(fast->threshold, reference->threshold, BAND_COUNT))
              << "shape " << shape << " band " << b << " step " << step << " level " << simd_level_name(level);
        }
        (reference->threshold[b] == quiet_threshold(b) ? floored : above) += 1;
      }
    }
  }
  // The sweeps cross the floor.
  EXPECT_GT(floored, 1000);
  EXPECT_GT(above, 1000);
}

// The threshold before normalisation against float(spread * pow(10, y)):
// random offsets over the model's range and beyond, spreads of every size
// and the special values, and products placed within 2^-50 of the midpoint
// between two floats, which only pow's own value can round.
TEST_F(PsyModelTest, MaskedThresholdEqualsPowDefinition) {
  std::mt19937 rng(99);
  auto uniform = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };
  auto expect_same = [](double spread, double y) {
    const float want = static_cast<float>(spread * std::pow(10.0, y));
    const float got = psy_masked_threshold(spread, y);
    ASSERT_TRUE(same_or_both_nan(want, got)) << "spread " << spread << " y " << y;
  };
  int near_midpoint = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    const double y = trial % 100 == 0 ? (uniform() - 0.5) * 40.0 : -0.3 - 4.0 * uniform();
    const double spread = std::ldexp(1.0 + uniform(), static_cast<int>(rng() % 160) - 40);
    expect_same(spread, y);
    // A spread whose product lands next to a float midpoint.
    const double g = std::pow(10.0, y);
    const float f = static_cast<float>(spread * g);
    if (!std::isfinite(f) || f == 0.0f) continue;
    const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    const double placed = midpoint / g * (1.0 + (uniform() - 0.5) * 0x1p-50);
    expect_same(placed, y);
    ++near_midpoint;
  }
  EXPECT_GT(near_midpoint, 100000);
  const double inf = std::numeric_limits<double>::infinity();
  for (double spread : {0.0, -0.0, inf, -inf, std::nan(""), 1e300, 1e-300, -5.0}) {
    for (double y : {-3.0, -0.37, 0.0, 7.9, 8.0, 8.5, -9.0, inf, -inf, std::nan("")}) expect_same(spread, y);
  }
}

// Four states at once against one at a time: lanes of every kind of
// spectrum side by side (each needing the tonality of different bands, some
// with unsettled log steps), and a lane holding one band near the quiet
// floor; every field bit for bit, with the vector kernels on and off.
TEST_F(PsyModelTest, QuadBandThresholdEqualsOneAtATime) {
  std::mt19937 rng(4321);
  PsyState* quad[4] = {&lr[0], &lr[1], &lr[2], &lr[3]};
  for (int trial = 0; trial < 200; ++trial) {
    for (int q = 0; q < 3; ++q) random_spectrum(rng, 3 * trial + q, quad[q]);
    const int b = static_cast<int>(rng() % BAND_COUNT);
    const double level = quiet_threshold(b) * spreading_norm_sum(b) / band_bin_count(b) *
                         std::exp2(static_cast<int>(rng() % 81) / 8.0 - 5.0);
    for (float& x : quad[3]->spectrum) x = 0.0f;
    for (int k = band_first_bin(b); k < band_first_bin(b) + band_bin_count(b); ++k) {
      quad[3]->spectrum[2 * k] = static_cast<float>(std::sqrt(level * (trial % 2 ? 1.0 : 2.0 * (rng() % 1000) / 1000.0)));
    }
    for (int q = 0; q < 4; ++q) {
      std::copy(std::begin(quad[q]->spectrum), std::end(quad[q]->spectrum), std::begin(lr[4 + q].spectrum));
      psy_band_threshold(&lr[4 + q]);
    }
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      psy_band_threshold_quad(quad, quad_work.get());
      for (int q = 0; q < 4; ++q) {
        const PsyState& want = lr[4 + q];
        const std::string where =
            "trial " + std::to_string(trial) + " lane " + std::to_string(q) + " level " + simd_level_name(level);
        ASSERT_TRUE(same_floats(quad[q]->power, want.power, BLOCK_LENGTH)) << where;
        ASSERT_TRUE(same_floats(quad[q]->band_energy, want.band_energy, BAND_COUNT)) << where;
        ASSERT_TRUE(same_floats(quad[q]->spread_energy, want.spread_energy, BAND_COUNT)) << where;
        ASSERT_TRUE(same_floats(quad[q]->threshold, want.threshold, BAND_COUNT)) << where;
        // The flatness kept for other strategies is the band's own.
        for (int band = 0; band < BAND_COUNT; ++band) {
          ASSERT_EQ(quad[q]->flatness_known[band], want.flatness_known[band]) << where << " band " << band;
          if (!want.flatness_known[band]) continue;
          const double flatness = psy_band_flatness_db(quad[q], band);
          if (std::isnan(flatness)) {
            ASSERT_TRUE(std::isnan(quad[q]->flatness_db[band])) << where << " band " << band;
          } else {
            ASSERT_EQ(quad[q]->flatness_db[band], flatness) << where << " band " << band;
          }
        }
      }
    }
  }
}

// The model's spectrum is the permuted and transformed frame, bit for bit,
// with the vector kernels on and off.
TEST_F(PsyModelTest, SpectrumIsTheTransformOfTheFrame) {
  uint32_t lcg = 5;
  for (int block = 0; block < 4; ++block) {
    const std::vector<int16_t> samples = test_block(&lcg, block * BLOCK_LENGTH);
    psy_load_frame(&lr[3], samples.data(), BLOCK_LENGTH);
    std::vector<float> expected(2 * FRAME_LENGTH);
    for (int n = 0; n < FRAME_LENGTH; ++n) {
      expected[2 * n] = lr[3].frame[n];
      expected[2 * n + 1] = 0.0f;
    }
    fft_permute(model_plan, expected.data());
    fft_butterflies(model_plan, expected.data());
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      std::fill(std::begin(lr[3].spectrum), std::end(lr[3].spectrum), NAN);
      psy_channel_threshold(&lr[3]);
      ASSERT_EQ(0, std::memcmp(expected.data(), lr[3].spectrum, expected.size() * sizeof(float)))
          << "block " << block << " level " << simd_level_name(level);
    }
  }
}

}  // namespace
