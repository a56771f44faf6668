#include "decoder/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/mdct.h"
#include "common/mdct_reference.h"
#include "tests/test_support.h"

namespace {

// The transform history of the stream under test.
MdctHistory test_history;

TEST(RoundToPcm16, RoundsHalfAwayFromZeroAndClips) {
  struct Case {
    double value;
    int16_t expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case CASES[] = {
      {0.0, 0},
      {0.5, 1},
      {-0.5, -1},
      {static_cast<double>(0.49999997f), 0},
      {-0.49999997, 0},
      {1.5, 2},
      {-1.5, -2},
      {2.4999, 2},
      {32766.4, 32766},
      {32766.5, 32767},
      {40000.0, 32767},
      {-40000.0, -32767},
      {-32767.4, -32767},
      {-32768.0, -32767},
      {-32766.5, -32767},
      {inf, 32767},
      {-inf, -32767},
      {std::numeric_limits<double>::quiet_NaN(), -32767},
      {1e300, 32767},
      {-1e300, -32767},
      {4294967296.0, 32767},  // beyond the 32-bit integer range
      {-4294967296.0, -32767},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(round_to_pcm16(c.value), c.expected) << "value " << c.value;
  }
}

// The inverse transform by its defining sum, unwindowed.
std::vector<double> direct_imdct(const std::vector<float>& x) {
  std::vector<double> y(FRAME_LENGTH);
  imdct_reference(x.data(), y.data());
  return y;
}

std::vector<float> random_spectrum(std::mt19937* rng, float amplitude) {
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(BLOCK_LENGTH);
  for (float& v : x) v = dist(*rng);
  return x;
}

class Synthesis : public ::testing::Test {
 protected:
  void SetUp() override { mdct_init(); }

  // Runs synthesize_pair on copies of the two spectra.
  void synthesize(int p, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> fa(FRAME_LENGTH, 0.0f), fb(FRAME_LENGTH, 0.0f);
    std::copy(a.begin(), a.end(), fa.begin());
    std::copy(b.begin(), b.end(), fb.begin());
    synthesize_pair(&store_, p, fa.data(), fb.data(), out_a, out_b);
  }

  OverlapStore store_{};  // the stream under test's, silent at the start
  int16_t out_a[BLOCK_LENGTH];
  int16_t out_b[BLOCK_LENGTH];
};

TEST_F(Synthesis, ZeroSpectraGiveSilence) {
  const std::vector<float> zero(BLOCK_LENGTH, 0.0f);
  synthesize(0, zero, zero);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    ASSERT_EQ(out_a[j], 0);
    ASSERT_EQ(out_b[j], 0);
  }
}

// Two frames in sequence: the second block is the first frame's windowed
// second half plus the second frame's windowed first half, checked against
// the direct transform (rounding may differ by one step near a half).
TEST_F(Synthesis, OverlapAddsWithThePreviousFrameOfTheSameChannel) {
  std::mt19937 rng(7);
  const std::vector<float> a1 = random_spectrum(&rng, 3000), b1 = random_spectrum(&rng, 3000);
  const std::vector<float> a2 = random_spectrum(&rng, 3000), b2 = random_spectrum(&rng, 3000);
  const auto ya1 = direct_imdct(a1), yb1 = direct_imdct(b1), ya2 = direct_imdct(a2), yb2 = direct_imdct(b2);

  synthesize(2, a1, b1);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    ASSERT_NEAR(out_a[j], ya1[j] * codec_window[j], 1.0) << j;
    ASSERT_NEAR(out_b[j], yb1[j] * codec_window[j], 1.0) << j;
  }
  synthesize(2, a2, b2);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    const double wa = ya1[BLOCK_LENGTH + j] * codec_window[BLOCK_LENGTH + j] + ya2[j] * codec_window[j];
    const double wb = yb1[BLOCK_LENGTH + j] * codec_window[BLOCK_LENGTH + j] + yb2[j] * codec_window[j];
    ASSERT_NEAR(out_a[j], wa, 1.0) << j;
    ASSERT_NEAR(out_b[j], wb, 1.0) << j;
  }
  // Other channels' entries are untouched.
  for (int c : {0, 1, 4, 5, 6, 7}) {
    for (int j = 0; j < BLOCK_LENGTH; ++j) ASSERT_EQ(store_.samples[c][j], 0.0f) << c;
  }
}

// The last pair (p = 6) updates entry 7 for its B channel even when the
// driver drops that channel: the next frame's B output carries it.
TEST_F(Synthesis, LastPairUpdatesTheEntryOfItsSecondChannel) {
  std::mt19937 rng(11);
  const std::vector<float> zero(BLOCK_LENGTH, 0.0f);
  const std::vector<float> b = random_spectrum(&rng, 2000);
  synthesize(6, zero, b);
  const auto yb = direct_imdct(b);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    ASSERT_NEAR(store_.samples[7][j], yb[BLOCK_LENGTH + j] * codec_window[BLOCK_LENGTH + j], 0.05);
    ASSERT_EQ(store_.samples[6][j], 0.0f);
  }
  synthesize(6, zero, zero);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    ASSERT_NEAR(out_b[j], yb[BLOCK_LENGTH + j] * codec_window[BLOCK_LENGTH + j], 1.0);
  }
}

// The encoder's forward transform followed by this synthesis returns any
// 16-bit signal exactly, one block late.
TEST_F(Synthesis, ForwardTransformThenSynthesisReturnsTheInputOneBlockLate) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(-32767, 32767);
  constexpr int BLOCKS = 4;
  std::vector<int16_t> input[2];
  for (auto& channel : input) {
    channel.resize(BLOCKS * BLOCK_LENGTH);
    for (int16_t& s : channel) s = static_cast<int16_t>(sample(rng));
  }
  test_history = MdctHistory{};
  float frame_a[FRAME_LENGTH], frame_b[FRAME_LENGTH];
  for (int t = 0; t < BLOCKS; ++t) {
    mdct_forward(&test_history, 0, frame_a, input[0].data() + t * BLOCK_LENGTH, BLOCK_LENGTH);
    mdct_forward(&test_history, 1, frame_b, input[1].data() + t * BLOCK_LENGTH, BLOCK_LENGTH);
    synthesize_pair(&store_, 0, frame_a, frame_b, out_a, out_b);
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      const int16_t expected_a = t == 0 ? 0 : input[0][(t - 1) * BLOCK_LENGTH + j];
      const int16_t expected_b = t == 0 ? 0 : input[1][(t - 1) * BLOCK_LENGTH + j];
      ASSERT_EQ(out_a[j], expected_a) << "block " << t << " sample " << j;
      ASSERT_EQ(out_b[j], expected_b) << "block " << t << " sample " << j;
    }
  }
}

// Equal bit for bit, except that any two NaNs count as equal: which NaN
// operand an addition passes on (and so the sign and payload of a NaN
// result) follows the compiler's operand order, in portable code too, and
// no output sample depends on it.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// Every kernel level gives the portable synthesis's samples, store and
// frames bit for bit (NaN aside), over several consecutive frames of
// coefficients of every kind: half-integers and their neighbours, values
// around the clipping points and far beyond them, zeros of both signs,
// infinities and NaN. (The rounding steps of the sums themselves are
// checked by the next test.)
TEST(SynthesisKernels, VectorAndPortableOverlapAddAgree) {
  mdct_init();
  const auto store = std::make_unique<OverlapStore>();
  std::mt19937 rng(77);
  auto pick = [&rng]() -> float {
    const double u = static_cast<double>(rng()) / 4294967296.0;
    switch (rng() % 12) {
      case 0: return static_cast<float>(std::floor(u * 70000.0 - 35000.0) + 0.5);
      case 1: return std::nextafter(static_cast<float>(std::floor(u * 200.0 - 100.0) + 0.5), 0.0f);
      case 2: return static_cast<float>(32767.0 + (u - 0.5) * 4.0);
      case 3: return static_cast<float>(-32767.0 + (u - 0.5) * 4.0);
      case 4: return rng() % 2 ? 0.0f : -0.0f;
      case 5: return rng() % 64 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                    : (rng() % 2 ? std::numeric_limits<float>::infinity() : 1e30f);
      default: return static_cast<float>((u - 0.5) * 80000.0);
    }
  };
  struct Run {
    std::vector<int16_t> out;
    std::vector<float> frames;
    std::vector<float> store;
  };
  const std::vector<SimdLevel> levels = simd_levels_available();
  std::vector<Run> runs;
  for (SimdLevel level : levels) {
    ScopedKernelLevel guard(level);
    runs.emplace_back();
    Run& run = runs.back();
    rng.seed(77);
    overlap_store_clear(store.get());
    for (int block = 0; block < 12; ++block) {
      std::vector<float> a(FRAME_LENGTH), b(FRAME_LENGTH);
      for (int i = 0; i < BLOCK_LENGTH; ++i) {
        a[i] = pick();
        b[i] = pick() * 1e-3f;
      }
      std::vector<int16_t> out_a(BLOCK_LENGTH), out_b(BLOCK_LENGTH);
      synthesize_pair(store.get(), 2, a.data(), b.data(), out_a.data(), out_b.data());
      run.out.insert(run.out.end(), out_a.begin(), out_a.end());
      run.out.insert(run.out.end(), out_b.begin(), out_b.end());
      run.frames.insert(run.frames.end(), a.begin(), a.end());
      run.frames.insert(run.frames.end(), b.begin(), b.end());
    }
    run.store.assign(&store->samples[0][0], &store->samples[0][0] + MAX_CHANNELS * BLOCK_LENGTH);
  }
  for (size_t level = 1; level < runs.size(); ++level) {
    const char* name = simd_level_name(levels[level]);
    EXPECT_EQ(runs[0].out, runs[level].out) << "level " << name;
    ASSERT_EQ(runs[0].frames.size(), runs[level].frames.size());
    EXPECT_TRUE(same_floats(runs[0].frames, runs[level].frames)) << "level " << name;
    EXPECT_TRUE(same_floats(runs[0].store, runs[level].store)) << "level " << name;
  }
}

// Samples straight through the overlap-add (a frame that is zero after the
// inverse transform except where the store carries values) round as
// round_to_pcm16 rounds.
TEST(SynthesisKernels, OverlapAddRoundsLikeRoundToPcm16) {
  mdct_init();
  const auto store = std::make_unique<OverlapStore>();
  std::mt19937 rng(78);
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    overlap_store_clear(store.get());
    std::vector<float> held(BLOCK_LENGTH);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      held[i] = static_cast<float>(std::floor(static_cast<double>(rng() % 80000) - 40000.0) + (i % 3) * 0.5);
      store->samples[0][i] = held[i];
    }
    std::vector<float> a(FRAME_LENGTH, 0.0f), b(FRAME_LENGTH, 0.0f);
    std::vector<int16_t> out_a(BLOCK_LENGTH), out_b(BLOCK_LENGTH);
    synthesize_pair(store.get(), 0, a.data(), b.data(), out_a.data(), out_b.data());
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      ASSERT_EQ(out_a[i], round_to_pcm16(static_cast<double>(held[i])))
          << "level " << simd_level_name(level) << " sample " << i;
    }
  }
}

}  // namespace
