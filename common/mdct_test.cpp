#include "common/mdct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/cpu_features.h"
#include "common/mdct_reference.h"
#include "tests/test_support.h"

namespace {

// The transform history of the stream under test.
MdctHistory test_history;

constexpr double PI = 3.14159265358979323846;

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(20240611u);
  return seed;
}

// Uniform in [-1, 1), the same on every platform (unlike the std distributions).
double uniform(std::mt19937* rng) { return (*rng)() / 2147483648.0 - 1.0; }

double snr_db(const std::vector<double>& reference, const float* actual) {
  double signal = 0.0, noise = 0.0;
  for (size_t i = 0; i < reference.size(); ++i) {
    signal += reference[i] * reference[i];
    noise += (actual[i] - reference[i]) * (actual[i] - reference[i]);
  }
  return 10.0 * std::log10(signal / noise);
}

uint64_t fnv1a(const float* values, size_t count, uint64_t hash = 14695981039346656037ull) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (int b = 0; b < 32; b += 8) {
      hash ^= (bits >> b) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

// Integer-only test material (no libm), so the pinned hashes below do not
// depend on the platform's sin.
std::vector<int16_t> integer_signal(int length, uint32_t state) {
  std::vector<int16_t> out(length);
  for (int i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    const int noise = static_cast<int>(state >> 20) - 2048;       // +-2048
    const int triangle = std::abs((i * 37) % 4000 - 2000) * 12 - 12000;  // +-12000
    out[i] = static_cast<int16_t>(triangle + noise);
  }
  return out;
}

class MdctTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mdct_init(); }
  void SetUp() override { test_history = MdctHistory{}; }
};

// ---- Window and Bessel function ----

// I0 by its power series in long double, summed until the terms vanish.
long double series_i0(long double x) {
  long double term = 1.0L, sum = 1.0L;
  for (int k = 1; k < 200; ++k) {
    term *= (x * x / 4.0L) / (static_cast<long double>(k) * k);
    sum += term;
  }
  return sum;
}

TEST(BesselI0, KnownValues) {
  EXPECT_EQ(bessel_i0(0.0), 1.0);
  EXPECT_NEAR(bessel_i0(1.0) / 1.2660658777520082, 1.0, 1e-12);
  EXPECT_NEAR(bessel_i0(10.0) / 2815.7166284662544, 1.0, 1e-12);
  for (double x : {0.25, 3.0, 7.5, 12.0, 15.707963267948966}) {
    EXPECT_NEAR(bessel_i0(x) / static_cast<double>(series_i0(x)), 1.0, 1e-12) << "x " << x;
  }
}

TEST_F(MdctTest, WindowSymmetricAndPowerComplementary) {
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    ASSERT_EQ(codec_window[n], codec_window[FRAME_LENGTH - 1 - n]) << "n " << n;
  }
  for (int n = 0; n < BLOCK_LENGTH; ++n) {
    const double a = codec_window[n], b = codec_window[n + BLOCK_LENGTH];
    ASSERT_NEAR(a * a + b * b, 1.0, FLT_EPSILON) << "n " << n;  // one float step at 1
    // Rising, and saturating at exactly 1 towards the middle.
    if (n > 0) {
      ASSERT_GE(codec_window[n], codec_window[n - 1]) << "n " << n;
    }
  }
}

// Known single-precision window values, compared exactly: nine
// significant digits name one float, and with the summation and rounding
// fixed (double sum, float cumulative values, one rounding of the square
// root) the window reproduces them bit for bit, so any difference means a
// changed rule rather than noise.
TEST_F(MdctTest, WindowReferenceValues) {
  struct Case {
    int n;
    float value;
  };
  const Case CASES[] = {
      {0, 6.79961086e-05f}, {1, 0.000102121056f}, {100, 0.0123633258f},
      {256, 0.139308542f},  {511, 0.706005096f},  {512, 0.708206773f},
      {767, 0.990249038f},  {1000, 0.999999583f}, {1023, 1.0f},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(codec_window[c.n], c.value) << "n " << c.n;
  }
}

// ---- FFT ----

class FftTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(FftTest, MatchesDirectDft) {
  const int32_t frame_length = GetParam();
  const MdctPlan plan = mdct_plan_create(frame_length);
  const int n = plan.fft_length;
  ASSERT_EQ(n, frame_length / 4);

  std::mt19937 rng(test_seed());
  std::vector<float> data(2 * n);
  for (float& v : data) v = static_cast<float>(20000.0 * uniform(&rng));
  const std::vector<float> input = data;

  fft_permute(plan, data.data());
  fft_butterflies(plan, data.data());

  std::vector<double> expected(2 * n);
  dft_reference(input.data(), n, expected.data());
  double error = 0.0, energy = 0.0;
  for (int i = 0; i < 2 * n; ++i) {
    error += (data[i] - expected[i]) * (data[i] - expected[i]);
    energy += expected[i] * expected[i];
  }
  EXPECT_LT(std::sqrt(error / energy), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(PlanSizes, FftTest, ::testing::Values(2048, 8192));

// Random values of every kind a frame can hold: ordinary, tiny, huge,
// subnormal, signed zeros, infinities and NaN.
float awkward_float(std::mt19937* rng) {
  switch ((*rng)() % 16) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return std::ldexp(static_cast<float>(uniform(rng)), -140);  // subnormal
    case 3: return std::ldexp(static_cast<float>(uniform(rng)), 120);
    case 4: return (*rng)() % 64 == 0 ? INFINITY : static_cast<float>(uniform(rng));
    case 5: return (*rng)() % 64 == 0 ? ((*rng)() % 2 ? -NAN : NAN) : static_cast<float>(uniform(rng) * 1e-20);
    default: return static_cast<float>(30000.0 * uniform(rng));
  }
}

// Equal bit for bit, except that any two NaNs count as equal: which NaN
// operand an addition passes on (and so the sign and payload of a NaN
// result) follows the compiler's operand order, in portable code too, and
// no output of either program depends on it.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// Both kernel paths give exactly the first-written butterflies' bits, for
// every plan size and all kinds of values.
TEST(FftKernels, VectorAndPortableButterfliesEqualTheReference) {
  std::mt19937 rng(test_seed() + 7);
  for (int32_t frame_length = 4; frame_length <= 8192; frame_length *= 2) {
    const MdctPlan plan = mdct_plan_create(frame_length);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> data(2 * static_cast<size_t>(plan.fft_length));
      for (float& v : data) v = trial < 10 ? static_cast<float>(30000.0 * uniform(&rng)) : awkward_float(&rng);
      std::vector<float> expected = data;
      fft_butterflies_reference(plan, expected.data());
      for (SimdLevel level : simd_levels_available()) {
        ScopedKernelLevel guard(level);
        std::vector<float> got = data;
        fft_butterflies(plan, got.data());
        EXPECT_TRUE(same_bits(got, expected))
            << "frame length " << frame_length << " level " << simd_level_name(level);
      }
    }
  }
}

// ---- DCT-IV core ----

TEST_F(MdctTest, Dct4MatchesDirectSum) {
  std::mt19937 rng(test_seed() + 1);
  std::vector<float> data(BLOCK_LENGTH);
  float* u = data.data();
  std::vector<double> input(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    u[i] = static_cast<float>(30000.0 * uniform(&rng));
    input[i] = u[i];
  }
  dct4_core(codec_plan, u);

  std::vector<double> reference(BLOCK_LENGTH);
  dct4_reference(input.data(), reference.data());
  EXPECT_GT(snr_db(reference, u), 120.0);
}

// ---- Forward MDCT ----

TEST_F(MdctTest, ForwardMatchesDirectSumOverConsecutiveBlocks) {
  constexpr int CHANNEL = 3;
  std::mt19937 rng(test_seed() + 2);
  std::vector<int16_t> blocks(2 * BLOCK_LENGTH);
  for (int i = 0; i < 2 * BLOCK_LENGTH; ++i) {
    const double tone = 12000.0 * std::sin(2.0 * PI * 0.0123 * i) + 4000.0 * std::sin(2.0 * PI * 0.31 * i);
    blocks[i] = static_cast<int16_t>(std::lround(tone + 3000.0 * uniform(&rng)));
  }

  std::vector<double> frame_values(FRAME_LENGTH, 0.0);  // the first frame starts with silence
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < BLOCK_LENGTH; ++i) frame_values[BLOCK_LENGTH + i] = blocks[t * BLOCK_LENGTH + i];

    std::vector<float> frame(FRAME_LENGTH, NAN);  // the caller's contents must not matter
    mdct_forward(&test_history, CHANNEL, frame.data(), &blocks[t * BLOCK_LENGTH], BLOCK_LENGTH);
    std::vector<double> expected(BLOCK_LENGTH);
    mdct_reference(frame_values.data(), expected.data());
    EXPECT_GT(snr_db(expected, frame.data()), 120.0) << "block " << t;

    // Another channel in between must leave this channel's history alone.
    std::vector<float> other(FRAME_LENGTH);
    const std::vector<int16_t> loud(BLOCK_LENGTH, 30000);
    mdct_forward(&test_history, CHANNEL + 1, other.data(), loud.data(), BLOCK_LENGTH);

    for (int i = 0; i < BLOCK_LENGTH; ++i) frame_values[i] = frame_values[BLOCK_LENGTH + i];
  }
}

TEST_F(MdctTest, SilentFrameGivesExactZeros) {
  const std::vector<int16_t> silence(BLOCK_LENGTH, 0);
  std::vector<float> frame(FRAME_LENGTH, 123.0f);
  mdct_forward(&test_history, 0, frame.data(), silence.data(), BLOCK_LENGTH);
  // The fold negates, so the zeros may carry a minus sign; they compare equal to 0.
  for (int k = 0; k < BLOCK_LENGTH; ++k) ASSERT_EQ(frame[k], 0.0f) << "k " << k;
}

// A short block reads only its first count samples: the frame and the new
// history see zeros beyond count. Out-of-range counts are clamped.
struct CountCase {
  int count;
  int valid;  // samples actually taken
};

class MdctCountTest : public ::testing::TestWithParam<CountCase> {
 protected:
  static void SetUpTestSuite() { mdct_init(); }
};

TEST_P(MdctCountTest, SamplesBeyondCountAreZero) {
  const CountCase c = GetParam();
  const std::vector<int16_t> previous = integer_signal(BLOCK_LENGTH, 7);
  const std::vector<int16_t> block = integer_signal(BLOCK_LENGTH, 99);  // nonzero everywhere
  std::vector<int16_t> padded(BLOCK_LENGTH, 0);
  std::copy(block.begin(), block.begin() + c.valid, padded.begin());

  test_history = MdctHistory{};
  std::vector<float> frame(FRAME_LENGTH), expected(FRAME_LENGTH);
  mdct_forward(&test_history, 1, frame.data(), previous.data(), BLOCK_LENGTH);
  mdct_forward(&test_history, 2, expected.data(), previous.data(), BLOCK_LENGTH);

  mdct_forward(&test_history, 1, frame.data(), block.data(), c.count);
  mdct_forward(&test_history, 2, expected.data(), padded.data(), BLOCK_LENGTH);
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    ASSERT_EQ(std::bit_cast<uint32_t>(frame[k]), std::bit_cast<uint32_t>(expected[k])) << "k " << k;
  }
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(test_history.block[1][i], static_cast<float>(padded[i])) << "i " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, MdctCountTest,
                         ::testing::Values(CountCase{0, 0}, CountCase{1, 1}, CountCase{680, 680},
                                           CountCase{1023, 1023}, CountCase{1024, 1024},
                                           CountCase{-5, 0}, CountCase{5000, 1024}));

// ---- Inverse MDCT ----

TEST_F(MdctTest, SingleCoefficientGivesCosine) {
  for (int k : {0, 1, 37, 511, 512, 1023}) {
    std::vector<float> buffer(FRAME_LENGTH, NAN);  // the second half is output only
    std::fill(buffer.begin(), buffer.begin() + BLOCK_LENGTH, 0.0f);
    buffer[k] = 1.0f;
    imdct(buffer.data());
    double worst = 0.0;
    for (int n = 0; n < FRAME_LENGTH; ++n) {
      worst = std::max(worst, std::abs(buffer[n] - mdct_kernel_reference(n, k) / 512.0));
    }
    EXPECT_LT(worst, 4e-9) << "k " << k;  // amplitude 1/512 ~ 2e-3: 2e-6 relative
  }
}

// ---- Forward, inverse, window and overlap-add ----

TEST_F(MdctTest, OverlapAddReconstructsInputDelayedByOneBlock) {
  constexpr int BLOCKS = 10;
  constexpr int CHANNEL = 6;
  std::mt19937 rng(test_seed() + 3);
  std::vector<int16_t> input(BLOCKS * BLOCK_LENGTH);
  for (int i = 0; i < BLOCKS * BLOCK_LENGTH; ++i) {
    const int block = i / BLOCK_LENGTH;
    double v = 0.0;
    if (block == 3) {
      v = (i / 50) % 2 ? 32767.0 : -32768.0;  // full-scale square wave
    } else if (block == 4) {
      v = i % 2 ? 32767.0 : -32768.0;  // full scale at Nyquist
    } else if (block == 5) {
      v = 32767.0 * uniform(&rng);  // full-scale noise
    } else if (block == 6) {
      v = 0.0;
    } else if (block == 7) {
      v = i % 300 == 0 ? 32767.0 : 0.0;  // clicks
    } else {
      v = 9000.0 * std::sin(2.0 * PI * 0.01 * i) + 5000.0 * std::sin(2.0 * PI * 0.2371 * i) +
          2000.0 * uniform(&rng);
    }
    input[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }

  std::vector<float> overlap(BLOCK_LENGTH, 0.0f);
  std::vector<float> frame(FRAME_LENGTH);
  double worst = 0.0;
  for (int t = 0; t < BLOCKS; ++t) {
    mdct_forward(&test_history, CHANNEL, frame.data(), &input[t * BLOCK_LENGTH], BLOCK_LENGTH);
    imdct(frame.data());
    for (int n = 0; n < FRAME_LENGTH; ++n) frame[n] = frame[n] * codec_window[n];
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      // Output block t is input block t - 1; block 0 reconstructs silence.
      const double out = static_cast<double>(overlap[j]) + frame[j];
      const double want = t == 0 ? 0.0 : input[(t - 1) * BLOCK_LENGTH + j];
      worst = std::max(worst, std::abs(out - want));
      ASSERT_LT(std::abs(out - want), 0.05) << "block " << t << " sample " << j;
      ASSERT_EQ(std::lround(out), std::lround(want)) << "block " << t << " sample " << j;
      overlap[j] = frame[BLOCK_LENGTH + j];
    }
  }
  std::printf("max reconstruction error %.6g\n", worst);
}

// ---- Golden output ----

// Pins the current exact output bits of the window, the two FFT plans, the
// forward MDCT over two blocks and the inverse MDCT, so that a rewrite or an
// optimisation cannot silently change a single bit. The inputs are integer
// generated, so the hashes do not depend on the platform's libm for inputs.
TEST_F(MdctTest, GoldenOutputBits) {
  const std::vector<int16_t> signal = integer_signal(2 * BLOCK_LENGTH, 12345);
  std::vector<float> frame(FRAME_LENGTH);
  mdct_forward(&test_history, 4, frame.data(), &signal[0], BLOCK_LENGTH);
  uint64_t forward = fnv1a(frame.data(), BLOCK_LENGTH);
  mdct_forward(&test_history, 4, frame.data(), &signal[BLOCK_LENGTH], BLOCK_LENGTH);
  forward = fnv1a(frame.data(), BLOCK_LENGTH, forward);
  imdct(frame.data());
  const uint64_t inverse = fnv1a(frame.data(), FRAME_LENGTH);

  const MdctPlan model_plan = mdct_plan_create(8192);
  const std::vector<int16_t> fft_input = integer_signal(2 * model_plan.fft_length, 777);
  std::vector<float> fft_data(fft_input.begin(), fft_input.end());
  fft_permute(model_plan, fft_data.data());
  fft_butterflies(model_plan, fft_data.data());
  const uint64_t fft = fnv1a(fft_data.data(), fft_data.size());

  struct Case {
    const char* name;
    uint64_t actual;
    uint64_t pinned;
  };
  const Case CASES[] = {
      {"codec_window", fnv1a(codec_window, FRAME_LENGTH), 0x6ea9f2f99024fd01ull},
      {"mdct_forward", forward, 0xbd911efa852e486aull},
      {"imdct", inverse, 0xa9901301f772be1dull},
      {"fft 2048", fft, 0xf7d044ea069d06d3ull},
  };
  for (const Case& c : CASES) EXPECT_EQ(c.actual, c.pinned) << c.name << std::hex << " 0x" << c.actual;
}

// ---- Vector and portable rotations ----

// Inputs for the rotations of point m: ordinary values, awkward ones, or a
// pair (x, y) with x * c + y * s or y * c - x * s cancelling to about 2^-24
// of its terms, so that the double estimate cannot settle the float and the
// exact long double path must decide.
void rotation_inputs(std::mt19937* rng, int m, float* x, float* y) {
  const double angle = 2.0 * PI * (m + 0.125) / 2048.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  *x = static_cast<float>(30000.0 * uniform(rng));
  switch ((*rng)() % 6) {
    case 0: *y = static_cast<float>(-*x * c / s); break;  // x c + y s ~ 0
    case 1: *y = static_cast<float>(*x * s / c); break;   // y c - x s ~ 0
    case 2:
      *x = awkward_float(rng);
      *y = awkward_float(rng);
      break;
    default: *y = static_cast<float>(30000.0 * uniform(rng)); break;
  }
}

// The vector rotations give the portable (long double) rotations' bits on
// every point, including the cancelling pairs and awkward values, and so
// does the whole DCT-IV core.
TEST_F(MdctTest, VectorRotationsEqualPortableRotations) {
  std::mt19937 rng(test_seed() + 11);
  std::vector<float> data(BLOCK_LENGTH), z(BLOCK_LENGTH);
  for (int trial = 0; trial < 200; ++trial) {
    for (int m = 0; m < 512; ++m) rotation_inputs(&rng, m, &data[2 * m], &data[BLOCK_LENGTH - 1 - 2 * m]);
    for (int m = 0; m < 512; ++m) rotation_inputs(&rng, m, &z[2 * m], &z[2 * m + 1]);
    std::vector<float> pre_vector(BLOCK_LENGTH), pre_portable(BLOCK_LENGTH);
    std::vector<float> post_vector(BLOCK_LENGTH), post_portable(BLOCK_LENGTH);
    // The whole core too, whose vector paths fuse the pre-rotation with the
    // FFT's first stage.
    std::vector<float> core_vector(BLOCK_LENGTH), core_portable = data;
    {
      ScopedKernelLevel guard(SimdLevel::portable);
      dct4_pre_rotation(data.data(), pre_portable.data());
      dct4_post_rotation(z.data(), post_portable.data());
      dct4_core(codec_plan, core_portable.data());
    }
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      dct4_pre_rotation(data.data(), pre_vector.data());
      dct4_post_rotation(z.data(), post_vector.data());
      core_vector = data;
      dct4_core(codec_plan, core_vector.data());
      ASSERT_TRUE(same_bits(pre_vector, pre_portable)) << "trial " << trial << " level " << simd_level_name(level);
      ASSERT_TRUE(same_bits(post_vector, post_portable)) << "trial " << trial << " level " << simd_level_name(level);
      ASSERT_TRUE(same_bits(core_vector, core_portable)) << "trial " << trial << " level " << simd_level_name(level);
    }
  }
}

// The whole transform, forward over consecutive blocks and inverse, gives
// the same bits on every kernel level.
TEST_F(MdctTest, VectorAndPortableTransformsAgree) {
  const std::vector<int16_t> signal = integer_signal(8 * BLOCK_LENGTH, 4242);
  const std::vector<SimdLevel> levels = simd_levels_available();
  std::vector<std::vector<std::vector<float>>> results;
  for (SimdLevel level : levels) {
    ScopedKernelLevel guard(level);
    test_history = MdctHistory{};
    results.emplace_back();
    for (int b = 0; b < 8; ++b) {
      std::vector<float> frame(FRAME_LENGTH);
      mdct_forward(&test_history, 2, frame.data(), &signal[b * BLOCK_LENGTH], BLOCK_LENGTH);
      results.back().emplace_back(frame.begin(), frame.begin() + BLOCK_LENGTH);
      imdct(frame.data());
      results.back().push_back(frame);
    }
  }
  for (size_t level = 1; level < results.size(); ++level) {
    for (size_t i = 0; i < results[0].size(); ++i) {
      EXPECT_TRUE(same_bits(results[0][i], results[level][i]))
          << "level " << simd_level_name(levels[level]) << " result " << i;
    }
  }
}

}  // namespace
