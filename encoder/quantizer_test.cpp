#include "encoder/quantizer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "encoder/entropy_encoder.h"
#include "encoder/quantizer_reference.h"
#include "encoder/rate_control.h"
#include "tests/test_support.h"

namespace {

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(7411u);
  return seed;
}

int first_bin(int b) { return band_first_bin(b); }

bool same_float_bits(float p, float q) { return std::memcmp(&p, &q, sizeof p) == 0 || (p != p && q != q); }

TEST(QuantizeSpectrum, PowerLawWithTheRoundingOffset) {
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

// ---- The 0.75 power law against pow ----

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
      ASSERT_TRUE(same_float_bits(weighted_magnitude(f, factor), weighted_magnitude_reference(f, factor)))
          << "magnitude " << f << " precision " << p;
    }
    for (int n = 0; n < 20000; ++n) {
      // A float w and its successor; their midpoint is exact in double.
      const float w = static_cast<float>(std::ldexp(1.0 + (rng() % (1u << 23)) / 8388608.0, static_cast<int>(rng() % 80) - 40));
      const double midpoint = (static_cast<double>(w) + static_cast<double>(std::nextafter(w, INFINITY))) / 2.0;
      const double magnitude = static_cast<double>(std::pow(static_cast<long double>(midpoint) / factor, 4.0L / 3.0L));
      for (double m : {magnitude, std::nextafter(magnitude, 0.0), std::nextafter(magnitude, INFINITY)}) {
        ASSERT_TRUE(same_float_bits(weighted_magnitude(m, factor), weighted_magnitude_reference(m, factor)))
            << "magnitude " << m << " precision " << p;
      }
    }
  }
  for (double m : {0.0, static_cast<double>(INFINITY), static_cast<double>(FLT_MAX), static_cast<double>(FLT_TRUE_MIN)}) {
    EXPECT_TRUE(same_float_bits(weighted_magnitude(m, 1.0), weighted_magnitude_reference(m, 1.0))) << m;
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
        ASSERT_EQ(quantized_magnitude(x), quantized_magnitude_reference(x)) << "v " << x << " near " << m;
      }
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, INFINITY);
    }
  }
  for (int n = 0; n < 200000; ++n) {
    const double v = std::ldexp(static_cast<double>(rng()) / 4294967296.0, static_cast<int>(rng() % 40) - 20);
    ASSERT_EQ(quantized_magnitude(v), quantized_magnitude_reference(v)) << "v " << v;
  }
  for (double v : {0.0, -0.0, 1e300, static_cast<double>(INFINITY), static_cast<double>(FLT_MAX) * 1e8}) {
    EXPECT_EQ(quantized_magnitude(v), quantized_magnitude_reference(v)) << v;
  }
  EXPECT_EQ(quantized_magnitude(NAN), 0);
  EXPECT_EQ(quantized_magnitude(-1.0), 0);
}

// ---- Every kernel level against the definition ----

// quantize_spectrum at every kernel level against quantized_magnitude bin
// by bin, the sign rule and the codebook rule: spectra of every level with
// zeros of both signs, NaN, infinities and the largest floats, at offsets
// from -160 to 60.
TEST(QuantizeKernels, EveryLevelQuantizesAsDefined) {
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
    int32_t expected[BLOCK_LENGTH], largest[BAND_COUNT] = {};
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      const double scale = std::pow(2.0, 0.25 * offsets[band_of_bin[i]]);
      expected[i] = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])));
      largest[band_of_bin[i]] = std::max(largest[band_of_bin[i]], expected[i]);
    }
    for (SimdLevel kernel : simd_levels_available()) {
      ScopedKernelLevel guard(kernel);
      const char* name = simd_level_name(kernel);
      int32_t magnitude[BLOCK_LENGTH], sign[BLOCK_LENGTH], codebook[BAND_COUNT];
      quantize_spectrum(x.data(), offsets, magnitude, sign, codebook);
      for (int i = 0; i < BLOCK_LENGTH; ++i) {
        ASSERT_EQ(magnitude[i], expected[i]) << "trial " << trial << " bin " << i << " x " << x[i] << " " << name;
        ASSERT_EQ(sign[i], x[i] >= 0.0f ? 1 : -1) << "trial " << trial << " bin " << i << " x " << x[i] << " " << name;
      }
      for (int b = 0; b < BAND_COUNT; ++b) ASSERT_EQ(codebook[b], codebook_for_magnitude(largest[b])) << b << " " << name;
    }
  }
}

}  // namespace
