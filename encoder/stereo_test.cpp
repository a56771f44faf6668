#include "encoder/stereo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "encoder/psy_model.h"
#include "tests/test_support.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The model's states of eight channels and the stereo work space of two
// pairs, as at the start of a stream.
struct Model {
  PsyState lr[MAX_CHANNELS] = {};
  StereoWork work[2] = {};
};

class StereoTest : public ::testing::Test {
 protected:
  void SetUp() override { psy_init(); }
  // psy_stereo of the pair starting at channel c, in work space w.
  void stereo(int c, int32_t flags[BAND_COUNT], int w = 0) {
    psy_stereo(&model->lr[c], &model->lr[c + 1], &model->work[w], flags);
  }
  // Loads two blocks of the signal into a channel and runs its thresholds
  // (the second frame has no start-up step).
  void analyse(int channel, const std::vector<int16_t>& block) {
    psy_load_frame(&model->lr[channel], block.data(), BLOCK_LENGTH);
    psy_load_frame(&model->lr[channel], block.data(), BLOCK_LENGTH);
    psy_channel_threshold(&model->lr[channel]);
  }
  std::unique_ptr<Model> model = std::make_unique<Model>();
  PsyState* const lr = model->lr;
};

TEST(BinauralFactor, PublishedTable) {
  const double FACTORS[15] = {
      0.00320932, 0.00360849, 0.00454011, 0.00633217, 0.00965756, 0.015831,  0.0273328, 0.0486058,
      0.086953,   0.152803,   0.257754,   0.408516,   0.596972,   0.791949,  0.942784,
  };
  for (int b = 0; b < 15; ++b) EXPECT_NEAR(binaural_factor(b), FACTORS[b], 5e-6 * FACTORS[b]) << b;
  for (int b = 15; b < BAND_COUNT; ++b) EXPECT_EQ(binaural_factor(b), 1.0) << b;
}

TEST_F(StereoTest, IdenticalChannelsAreMidSideEverywhere) {
  // Noise plus a tone, so the bands span a wide range of levels.
  std::vector<int16_t> block(BLOCK_LENGTH);
  uint32_t lcg = 99u;
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    lcg = lcg * 1103515245u + 12345u;
    const double tone = 8000.0 * std::sin(2.0 * PI * 40.3 * i / 2048.0);
    block[i] = static_cast<int16_t>(static_cast<int>(tone) + static_cast<int16_t>(lcg >> 16) / 64);
  }
  analyse(0, block);
  analyse(1, block);
  float lt[BAND_COUNT], energy[BAND_COUNT];
  std::copy(std::begin(lr[0].threshold), std::end(lr[0].threshold), lt);
  std::copy(std::begin(lr[0].band_energy), std::end(lr[0].band_energy), energy);

  int32_t flags[BAND_COUNT];
  stereo(0, flags);
  const PsyState& mid = model->work[0].mid;
  const PsyState& side = model->work[0].side;
  int lowered = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    EXPECT_EQ(flags[b], 1) << b;
    // The mid signal is the left one; the side signal is silent.
    EXPECT_EQ(mid.threshold[b], lt[b]) << b;
    EXPECT_EQ(side.threshold[b], quiet_threshold(b)) << b;
    EXPECT_EQ(side.spread_energy[b], 0.0f) << b;

    EXPECT_EQ(lr[0].threshold[b], lt[b]) << b;
    const double side_masked = binaural_factor(b) * static_cast<double>(mid.spread_energy[b]);
    const double expected = std::min<double>(
        lt[b], std::max<double>(quiet_threshold(b), std::min<double>(mid.threshold[b], side_masked)));
    EXPECT_EQ(lr[1].threshold[b], static_cast<float>(expected)) << b;
    if (lr[1].threshold[b] < lt[b]) ++lowered;

    EXPECT_EQ(lr[0].band_energy[b], energy[b]) << b;
    EXPECT_EQ(lr[1].band_energy[b], 0.0f) << b;
  }
  EXPECT_GT(lowered, 0);  // the binaural factor below 1 takes effect
}

TEST_F(StereoTest, RatioLimitBoundary) {
  // 1.5849 * 10000 rounds to exactly 15849 in double.
  ASSERT_EQ(MS_RATIO_LIMIT * 10000.0, 15849.0);
  const float below = std::nextafter(15849.0f, 0.0f);
  struct Case {
    float lt;
    float rt;
    int32_t flag;
  };
  const Case CASES[] = {
      {10000.0f, 15849.0f, 0}, {10000.0f, below, 1},    {15849.0f, 10000.0f, 0},
      {below, 10000.0f, 1},    {10000.0f, 10000.0f, 1}, {10000.0f, 4e9f, 0},
  };
  for (const Case& c : CASES) {
    *model = Model{};
    for (int b = 0; b < BAND_COUNT; ++b) {
      // Scaling by a power of two keeps the products exact.
      lr[4].threshold[b] = std::ldexp(c.lt, b % 5);
      lr[5].threshold[b] = std::ldexp(c.rt, b % 5);
    }
    int32_t flags[BAND_COUNT];
    stereo(4, flags);
    for (int b = 0; b < BAND_COUNT; ++b) {
      EXPECT_EQ(flags[b], c.flag) << "Lt " << c.lt << " Rt " << c.rt << " band " << b;
      // The quiet floor applies whatever the flag.
      EXPECT_GE(lr[4].threshold[b], quiet_threshold(b));
      EXPECT_GE(lr[5].threshold[b], quiet_threshold(b));
    }
  }
}

TEST_F(StereoTest, MonoWithSilentPartner) {
  // A pure tone: bands near it are loud, far bands stay at the quiet floor.
  std::vector<int16_t> tone(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    tone[i] = static_cast<int16_t>(std::lround(3000.0 * std::sin(2.0 * PI * 100.0 * i / 2048.0)));
  }
  analyse(6, tone);
  analyse(7, std::vector<int16_t>(BLOCK_LENGTH, 0));
  float lt[BAND_COUNT];
  std::copy(std::begin(lr[6].threshold), std::end(lr[6].threshold), lt);
  float l_energy[BAND_COUNT];
  std::copy(std::begin(lr[6].band_energy), std::end(lr[6].band_energy), l_energy);

  int32_t flags[BAND_COUNT];
  stereo(6, flags);
  int mid_side = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const float quiet = quiet_threshold(b);
    EXPECT_EQ(flags[b], lt[b] < MS_RATIO_LIMIT * quiet ? 1 : 0) << b;
    if (flags[b]) {
      ++mid_side;
      // Mid and side are both half the left signal.
      EXPECT_EQ(lr[6].threshold[b], quiet) << b;
      EXPECT_EQ(lr[7].threshold[b], quiet) << b;
      EXPECT_EQ(lr[6].band_energy[b], lr[7].band_energy[b]) << b;
      EXPECT_NEAR(lr[6].band_energy[b], 0.25 * l_energy[b], 1e-4 * l_energy[b]) << b;
    } else {
      EXPECT_EQ(lr[6].threshold[b], lt[b]) << b;
      EXPECT_EQ(lr[7].threshold[b], quiet) << b;
      EXPECT_EQ(lr[6].band_energy[b], l_energy[b]) << b;
      EXPECT_EQ(lr[7].band_energy[b], 0.0f) << b;
    }
  }
  EXPECT_GT(mid_side, 0);
  EXPECT_LT(mid_side, BAND_COUNT);
}

// psy_pair against psy_channel_threshold twice and psy_stereo, on the same
// frames in two pairs of slots with work spaces of their own: every field
// of the four states and the flags, bit for bit, at every kernel level
// against the portable kernels.
// The pairs cover
// correlated and independent channels, identical channels, a silent
// partner, silence, full-scale square waves and a short last block, over
// several blocks each (so that the history is carried).
TEST_F(StereoTest, PairEqualsChannelThresholdsThenStereo) {
  auto same = [](const float* a, const float* b, int n) { return std::equal(a, a + n, b, same_float); };
  for (SimdLevel level : simd_levels_available()) {
    for (int kind = 0; kind < 6; ++kind) {
      *model = Model{};
      uint32_t lcg = 11u + kind;
      for (int block = 0; block < 4; ++block) {
        std::vector<int16_t> left(BLOCK_LENGTH), right(BLOCK_LENGTH);
        for (int i = 0; i < BLOCK_LENGTH; ++i) {
          lcg = lcg * 1103515245u + 12345u;
          const int noise = static_cast<int16_t>(lcg >> 16);
          const int tone = static_cast<int>(9000.0 * std::sin(2.0 * PI * (31.7 + 40 * kind) * i / 2048.0));
          const int l = tone + noise / (8 << kind);
          lcg = lcg * 1103515245u + 12345u;
          const int r = tone / 2 - static_cast<int16_t>(lcg >> 16) / 16;
          switch (kind) {
            case 0: left[i] = static_cast<int16_t>(l); right[i] = static_cast<int16_t>(r); break;
            case 1: left[i] = right[i] = static_cast<int16_t>(l); break;
            case 2: left[i] = static_cast<int16_t>(l); right[i] = 0; break;
            case 3: left[i] = right[i] = 0; break;
            case 4: left[i] = (i / 7) % 2 ? 32767 : -32768; right[i] = (i / 5) % 2 ? -32768 : 32767; break;
            default: left[i] = static_cast<int16_t>(noise / 4); right[i] = static_cast<int16_t>(r); break;
          }
        }
        const int count = kind == 5 && block == 3 ? 300 : BLOCK_LENGTH;
        for (int c : {0, 2}) {
          psy_load_frame(&lr[c], left.data(), count);
          psy_load_frame(&lr[c + 1], right.data(), count);
        }
        int32_t expected[BAND_COUNT], flags[BAND_COUNT];
        {
          // The reference takes the portable kernels throughout.
          ScopedKernelLevel portable(SimdLevel::portable);
          psy_channel_threshold(&lr[0]);
          psy_channel_threshold(&lr[1]);
          stereo(0, expected, 0);
        }
        {
          ScopedKernelLevel guard(level);
          psy_pair(&lr[2], &lr[3], &model->work[1], flags);
        }
        ASSERT_EQ(0, std::memcmp(expected, flags, sizeof flags))
            << "kind " << kind << " block " << block << " level " << simd_level_name(level);
        const StereoWork& want_work = model->work[0];
        const StereoWork& got_work = model->work[1];
        for (int k = 0; k < 2; ++k) {
          for (bool channel : {true, false}) {
            const PsyState& want = channel ? lr[k] : (k == 0 ? want_work.mid : want_work.side);
            const PsyState& got = channel ? lr[2 + k] : (k == 0 ? got_work.mid : got_work.side);
            const std::string where = "kind " + std::to_string(kind) + " block " + std::to_string(block) +
                                      " state " + std::to_string(k) + (channel ? " lr" : " ms") +
                                      " level " + simd_level_name(level);
            ASSERT_TRUE(same(want.spectrum, got.spectrum, 2 * BLOCK_LENGTH)) << where;
            ASSERT_TRUE(same(want.power, got.power, BLOCK_LENGTH)) << where;
            ASSERT_TRUE(same(want.band_energy, got.band_energy, BAND_COUNT)) << where;
            ASSERT_TRUE(same(want.spread_energy, got.spread_energy, BAND_COUNT)) << where;
            ASSERT_TRUE(same(want.threshold, got.threshold, BAND_COUNT)) << where;
          }
        }
      }
    }
  }
}

// Pins the current exact output of a pair with correlated channels over two
// blocks (flags, thresholds and band energies of both channel states);
// update only for an intended change.
TEST_F(StereoTest, GoldenOutputHash) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&hash](uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (value >> (8 * byte)) & 0xffu;
      hash *= 1099511628211ull;
    }
  };
  uint32_t lcg = 7u;
  int mid_side = 0;
  for (int block = 0; block < 2; ++block) {
    std::vector<int16_t> left(BLOCK_LENGTH), right(BLOCK_LENGTH);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      lcg = lcg * 1103515245u + 12345u;
      const int common = static_cast<int16_t>(lcg >> 16) / 4 + ((block * BLOCK_LENGTH + i) % 53) * 300;
      lcg = lcg * 1103515245u + 12345u;
      const int own = static_cast<int16_t>(lcg >> 16) / 32;
      left[i] = static_cast<int16_t>(common + own);
      right[i] = static_cast<int16_t>(common * 7 / 8 - own);
    }
    psy_load_frame(&lr[2], left.data(), BLOCK_LENGTH);
    psy_load_frame(&lr[3], right.data(), BLOCK_LENGTH);
    psy_channel_threshold(&lr[2]);
    psy_channel_threshold(&lr[3]);
    int32_t flags[BAND_COUNT];
    stereo(2, flags);
    for (int b = 0; b < BAND_COUNT; ++b) {
      mid_side += flags[b];
      mix(static_cast<uint32_t>(flags[b]));
      for (int c = 2; c < 4; ++c) {
        mix(std::bit_cast<uint32_t>(lr[c].threshold[b]));
        mix(std::bit_cast<uint32_t>(lr[c].band_energy[b]));
      }
    }
  }
  EXPECT_GT(mid_side, 0);
  EXPECT_LT(mid_side, 2 * BAND_COUNT);
  EXPECT_EQ(hash, 10207668015472231536ull);
}

}  // namespace
